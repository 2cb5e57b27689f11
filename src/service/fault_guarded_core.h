#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log_sink.h"
#include "protocol/core_control.h"

namespace brimlox {

// The core manager as the service's pipe server calls it. A command that
// throws (a fault in the manager or below it) would otherwise end the
// connection with no answer and leave the service serving in a state nobody
// knows: here the client is answered with an internal-error refusal, the
// fault's text is logged, and the service is told, so that it stops with a
// failure that the service manager's recovery actions see.
class FaultGuardedCore final : public CoreControl {
public:
    FaultGuardedCore(CoreControl& inner, LogSink& log, std::function<void()> onFault)
        : inner_(inner), log_(log), onFault_(std::move(onFault)) {}

    StatusResult status() override;
    std::optional<StatusResult> statusWithoutWaiting() override;
    StatusResult start(const std::string& binaryPath, const std::string& configDir, const std::string& configPath,
                       const std::string& requesterSid) override;
    StopResult stop() override;
    StopResult shutDown() override;

private:
    template <typename Command>
    auto guarded(std::string_view refusal, Command command) -> decltype(command());
    void faulted(std::string_view refusal, std::string_view what) noexcept;

    CoreControl& inner_;
    LogSink& log_;
    const std::function<void()> onFault_;
};

inline constexpr std::string_view kStatusInternalError = "Failed to get status: internal error";
inline constexpr std::string_view kStartInternalError = "Failed to start Clash: internal error";
inline constexpr std::string_view kStopInternalError = "Failed to stop Clash: internal error";

}  // namespace brimlox
