#include "service/tun_service.h"

#include <algorithm>

#include "base/fault_text.h"
#include "base/constants.h"
#include "base/scope_exit.h"

namespace brimlox {
namespace {

using Milliseconds = std::chrono::milliseconds;

// A bound as the watchdog's line gives it.
std::string formatBound(Milliseconds bound) {
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " seconds";
    return std::to_string(bound.count()) + " ms";
}

}  // namespace

StatusReport startPendingReport() {
    StatusReport report;
    report.state = kStateStartPending;
    return report;
}

StatusReport runningReport() {
    StatusReport report;
    report.state = kStateRunning;
    report.acceptedControls = kAcceptStop | kAcceptShutdown | kAcceptPreshutdown;
    return report;
}

StatusReport stopPendingReport(std::uint32_t checkPoint, Milliseconds waitHint) {
    StatusReport report;
    report.state = kStateStopPending;
    report.checkPoint = checkPoint;
    report.waitHint = static_cast<std::uint32_t>(waitHint.count());
    return report;
}

namespace {

// How long the service manager is told to wait for the next report while a
// step runs: that step's own bound.
Milliseconds waitHintFor(StopStep step) {
    return step == StopStep::CoreStop ? Milliseconds(kCoreStopBound) : Milliseconds(kPipeServerStopBound);
}

// What the watchdog names as still busy.
const char* busyWith(StopStep step) {
    return step == StopStep::CoreStop ? "the core's stop (the core manager)" : "the pipe server's stop";
}

bool isStopRequest(std::uint32_t code) {
    return code == kControlStop || code == kControlPreshutdown || code == kControlShutdown;
}

}  // namespace

void TunService::attach(ServiceSession* session) {
    std::lock_guard lock(sessionMutex_);
    session_ = session;
}

void TunService::fail(std::uint32_t exitCode) {
    std::lock_guard lock(sessionMutex_);
    if (session_ != nullptr) session_->deliver(kControlServiceFault, exitCode, 0);
}

ServiceOutcome TunService::run(ServiceSession& session) {
    attach(&session);
    const ScopeExit detach([this] { attach(nullptr); });

    session.report(startPendingReport());
    // Running is reported straight away, without waiting for the pipe to
    // exist: a pipe that cannot be created is the pipe server's to log, and
    // the service must still answer the service manager and be stoppable.
    pipeServer_.start();
    session.report(runningReport());

    for (;;) {
        const ControlRequest request = session.nextControl();
        if (isStopRequest(request.code)) return stop(session, ServiceOutcome{});
        switch (request.code) {
        case kControlServiceFault: return stop(session, ServiceOutcome{true, request.eventType});
        case kControlInterrogate: session.report(request.currentStatus); break;
        default: reportUnexpected(request); break;
        }
    }
}

// The service's whole stop, in its order. Stop pending comes first, before
// anything is done: tools and installers that wait on the service manager
// see the stop under way at once, and a service that says running while it
// stops reads to them as a stop that failed. What follows the return is
// fixed too: the session reports stopped as run returns
// (ServiceSession::run), and only then does the service's host log its last
// line and close the event log (runServiceWithLog), whose pipe server is
// already stopped.
ServiceOutcome TunService::stop(ServiceSession& session, ServiceOutcome outcome) {
    std::uint32_t checkPoint = 1;
    session.report(stopPendingReport(checkPoint, waitHintFor(StopStep::CoreStop)));
    log_.info("Stopping service...");

    bool inBackground = false;
    if (process_.runInBackground) {
        const Error started = process_.runInBackground([this, &session] {
            doStopWork([&session](StopStep step) {
                session.deliver(kControlStopProgress, static_cast<std::uint32_t>(step), 0);
            });
        });
        inBackground = started.ok();
        if (!inBackground) log_.warning("Could not start the service's stop thread: " + started.message());
    }
    if (inBackground) {
        if (!watchStop(session, checkPoint, outcome)) {
            // Only a test's stand-in for endProcess comes back here.
            return ServiceOutcome{true, kExitStopTimedOut};
        }
    } else {
        // Without a thread of its own the work is the service thread's, and
        // the steps are reported as they begin.
        doStopWork([&](StopStep step) {
            if (step == StopStep::Done) return;
            session.report(stopPendingReport(++checkPoint, waitHintFor(step)));
        });
    }
    if (!outcome.serviceSpecific && coreNotStopped_) outcome = ServiceOutcome{true, kExitCoreNotStopped};
    return outcome;
}

// Waits for the stop's work to be done, reporting a growing checkpoint while
// it goes on and answering interrogate with the current state. Whether the
// work ended within the stop's bound; past it, logs what is still busy and
// ends the process.
bool TunService::watchStop(ServiceSession& session, std::uint32_t& checkPoint, ServiceOutcome& outcome) {
    const MonotonicTime deadline = clock_.monotonicNow() + timing_.bound;
    StopStep step = StopStep::CoreStop;
    for (;;) {
        const MonotonicTime now = clock_.monotonicNow();
        if (now >= deadline) break;
        const std::optional<ControlRequest> control =
            session.nextControlUntil(clock_, std::min(now + timing_.progressInterval, deadline));
        if (!control) {
            session.report(stopPendingReport(++checkPoint, waitHintFor(step)));
            continue;
        }
        if (control->code == kControlStopProgress) {
            // The stop's own thread tells each step it reaches as the event type.
            step = static_cast<StopStep>(control->eventType);
            if (step == StopStep::Done) return true;
            session.report(stopPendingReport(++checkPoint, waitHintFor(step)));
        } else if (control->code == kControlInterrogate) {
            session.report(control->currentStatus);
        } else if (control->code == kControlServiceFault) {
            if (!outcome.serviceSpecific) outcome = ServiceOutcome{true, control->eventType};
        } else if (!isStopRequest(control->code)) {
            reportUnexpected(*control);
        }
        // A second stop, or a shutdown during the stop, is this same stop.
    }
    log_.error("Failed to stop the service within " + formatBound(timing_.bound) + "; still busy: " + busyWith(step) +
               ". Ending the process");
    if (process_.endProcess) process_.endProcess(kExitStopTimedOut);
    return false;
}

// The core first: from its stop on, no start that has not begun runs, so no
// core is left behind when the process ends. Then the pipe server: stopped
// means gone, the service manager takes a stopped service for ended, and a
// start right after it (an upgrade) launches a new process, whose pipe must
// find the name free.
void TunService::doStopWork(const std::function<void(StopStep)>& reached) noexcept {
    stopCore();
    reached(StopStep::PipeServerStop);
    try {
        pipeServer_.stop();
    } catch (...) {
        log_.error(std::string("Failed to stop the IPC server: ") + currentFaultText());
    }
    reached(StopStep::Done);
}

void TunService::stopCore() noexcept {
    try {
        if (!core_.shutDown().success()) coreNotStopped_ = true;
    } catch (...) {
        coreNotStopped_ = true;
        log_.error(std::string("Failed to stop Clash: ") + currentFaultText());
    }
}

void TunService::reportUnexpected(const ControlRequest& request) {
    // This text, with the whole request in braces, is the log's format, not
    // an accident of how the request is printed: administrators and their
    // tools read these lines, so it stays as it is.
    log_.error("Unexpected control request #" + formatControlRequest(request));
}

}  // namespace brimlox
