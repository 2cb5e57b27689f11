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
    // Starts the pipe server and returns at once; whoever gives this starter
    // owns the server and stops it once the service has stopped.
    using PipeServerStarter = std::function<void()>;

    TunService(LogSink& log, CoreControl& core, PipeServerStarter startPipeServer)
        : log_(log), core_(core), startPipeServer_(std::move(startPipeServer)) {}

    // Runs the service from its start to its stop. Always returns {false, 0}.
    ServiceOutcome run(ServiceSession& session);

private:
    void reportUnexpected(const ControlRequest& request);

    LogSink& log_;
    CoreControl& core_;
    PipeServerStarter startPipeServer_;
};

// The reports run() sends, each with all other fields 0.
StatusReport startPendingReport();
StatusReport runningReport();
StatusReport stopPendingReport();

}  // namespace brimlox
