#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "protocol/core_control.h"
#include "service/service_session.h"
#include "service/service_status.h"

namespace brimlox {

// The service logic: reports the service's states, starts the pipe server and
// answers control requests until a stop or shutdown. It knows nothing of the
// Windows service host: it takes controls from the session and reports the
// service's states to it.
class TunService {
public:
    // The pipe server as the service drives it. start returns at once;
    // stop returns once the pipe is free (connections closed, threads
    // joined), within kStopPendingWaitHint.
    struct PipeServerControl {
        std::function<void()> start;
        std::function<void()> stop;
    };

    TunService(LogSink& log, CoreControl& core, PipeServerControl pipeServer)
        : log_(log), core_(core), pipeServer_(std::move(pipeServer)) {}

    // Runs the service from its start to its stop. Always returns {false, 0}.
    ServiceOutcome run(ServiceSession& session);

private:
    ServiceOutcome stop(ServiceSession& session);
    void reportUnexpected(const ControlRequest& request);

    LogSink& log_;
    CoreControl& core_;
    PipeServerControl pipeServer_;
};

// How long the service manager is told to wait after stop pending: the pipe
// server's stop, which waits at most 5 s for the connections' operations to
// end, then for its threads, which wait for nothing, with room to spare.
inline constexpr std::uint32_t kStopPendingWaitHint = 15000;

// The reports run() sends, each with all other fields 0 (but the wait hint
// of stop pending).
StatusReport startPendingReport();
StatusReport runningReport();
StatusReport stopPendingReport();

}  // namespace brimlox
