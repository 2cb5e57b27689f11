#include "service/fault_guarded_core.h"

#include "base/fault_text.h"

namespace brimlox {

template <typename Command>
auto FaultGuardedCore::guarded(std::string_view refusal, Command command) -> decltype(command()) {
    try {
        return command();
    } catch (...) {
        faulted(refusal, currentFaultText());
    }
    // The command's own result (for a status that does not wait, one there
    // is), holding the refusal.
    return decltype(command())(Refusal(RefusalCode::InternalError, std::string(refusal)));
}

void FaultGuardedCore::faulted(std::string_view refusal, std::string_view what) noexcept {
    try {
        log_.error(std::string(refusal) + ": " + std::string(what) + "; stopping the service");
    } catch (...) {
        // No memory even for the line: the stop below still tells.
    }
    if (onFault_) onFault_();
}

StatusResult FaultGuardedCore::status() {
    return guarded(kStatusInternalError, [&] { return inner_.status(); });
}

std::optional<StatusResult> FaultGuardedCore::statusWithoutWaiting() {
    return guarded(kStatusInternalError, [&] { return inner_.statusWithoutWaiting(); });
}

StatusResult FaultGuardedCore::start(const std::string& binaryPath, const std::string& configDir,
                                     const std::string& configPath, const std::string& requesterSid) {
    return guarded(kStartInternalError, [&] { return inner_.start(binaryPath, configDir, configPath, requesterSid); });
}

StopResult FaultGuardedCore::stop() {
    return guarded(kStopInternalError, [&] { return inner_.stop(); });
}

// The service's own stop catches what its stop throws.
StopResult FaultGuardedCore::shutDown() { return inner_.shutDown(); }

}  // namespace brimlox
