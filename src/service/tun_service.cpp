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
    return report;
}

ServiceOutcome TunService::run(ControlRequests& requests, StatusReports& reports) {
    reports.send(startPendingReport());
    // Running is reported straight away, without waiting for the pipe to
    // exist: a pipe that cannot be created is the pipe server's to log, and
    // the service must still answer the service manager and be stoppable.
    startPipeServer_();
    reports.send(runningReport());

    for (;;) {
        const ControlRequest request = requests.take();
        switch (request.code) {
        case kControlStop:
        case kControlShutdown:
            log_.info("Stopping service...");
            // The service manager keeps seeing "running" until the core is
            // down: stop pending is reported only after Stop has returned.
            core_.stop();
            reports.send(stopPendingReport());
            return ServiceOutcome{};
        case kControlInterrogate: reports.send(request.currentStatus); break;
        default: reportUnexpected(request); break;
        }
    }
}

void TunService::reportUnexpected(const ControlRequest& request) {
    log_.error("Unexpected control request #" + formatControlRequest(request));
}

}  // namespace brimlox
