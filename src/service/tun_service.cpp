#include "service/tun_service.h"

#include "base/constants.h"

namespace brimlox {

StatusReport startPendingReport() {
    StatusReport report;
    report.state = kStateStartPending;
    return report;
}

StatusReport runningReport() {
    StatusReport report;
    report.state = kStateRunning;
    report.acceptedControls = kAcceptStop | kAcceptShutdown;
    return report;
}

StatusReport stopPendingReport() {
    StatusReport report;
    report.state = kStateStopPending;
    report.waitHint = kStopPendingWaitHint;
    return report;
}

ServiceOutcome TunService::run(ServiceSession& session) {
    session.report(startPendingReport());
    // Running is reported straight away, without waiting for the pipe to
    // exist: a pipe that cannot be created is the pipe server's to log, and
    // the service must still answer the service manager and be stoppable.
    pipeServer_.start();
    session.report(runningReport());

    for (;;) {
        const ControlRequest request = session.nextControl();
        switch (request.code) {
        case kControlStop:
        case kControlShutdown: return stop(session);
        case kControlInterrogate: session.report(request.currentStatus); break;
        default: reportUnexpected(request); break;
        }
    }
}

// The service's whole stop, in its order. What follows the return is fixed
// too: the session reports stopped as run returns (ServiceSession::run), and
// only then does the service's host log its last line and close the event
// log (runServiceWithLog), whose pipe server is already stopped.
ServiceOutcome TunService::stop(ServiceSession& session) {
    log_.info("Stopping service...");
    // The service manager keeps seeing "running" until the core is down:
    // stop pending is reported only after the core's stop has returned. From
    // here on no start that has not begun runs, so no core is left behind
    // when the process ends.
    core_.shutDown();
    session.report(stopPendingReport());
    // Stopped means gone: the service manager takes a stopped service for
    // ended, and a start right after it (an upgrade) launches a new process,
    // whose pipe must find the name free. So the pipe server stops before
    // run returns.
    pipeServer_.stop();
    return ServiceOutcome{};
}

void TunService::reportUnexpected(const ControlRequest& request) {
    // This text, with the whole request in braces, is the log's format, not
    // an accident of how the request is printed: administrators and their
    // tools read these lines, so it stays as it is.
    log_.error("Unexpected control request #" + formatControlRequest(request));
}

}  // namespace brimlox
