#include "service/service_session.h"

namespace brimlox {
namespace {

// Reported when the service logic ended by an exception instead of returning.
constexpr std::uint32_t kExceptionInService = 1064;

// A running service has no exit code yet: the service manager is given 0 for
// both until the stopped report.
StatusReport withoutExitCodes(const StatusReport& report) {
    StatusReport passed = report;
    passed.win32ExitCode = 0;
    passed.serviceExitCode = 0;
    return passed;
}

}  // namespace

void ServiceSession::deliver(std::uint32_t code, std::uint32_t eventType, std::uintptr_t eventData) {
    {
        std::lock_guard lock(mutex_);
        controls_.push_back(Control{code, eventType, eventData});
    }
    controlArrived_.notify_one();
}

ControlRequest ServiceSession::nextControl() {
    std::unique_lock lock(mutex_);
    controlArrived_.wait(lock, [&] { return !controls_.empty(); });
    return takeFront();
}

std::optional<ControlRequest> ServiceSession::nextControlUntil(Clock& clock, MonotonicTime deadline) {
    std::unique_lock lock(mutex_);
    if (!clock.waitUntil(lock, controlArrived_, deadline, [&] { return !controls_.empty(); })) return std::nullopt;
    return takeFront();
}

ControlRequest ServiceSession::takeFront() {
    const Control control = controls_.front();
    controls_.pop_front();
    return ControlRequest{control.code, control.eventType, control.eventData, current_, kControlContext};
}

void ServiceSession::report(const StatusReport& report) { passOn(withoutExitCodes(report)); }

void ServiceSession::passOn(const StatusReport& report) {
    reporter_(report);
    std::lock_guard lock(mutex_);
    current_ = report;
}

StatusReport ServiceSession::stoppedReport(const ServiceOutcome& result) {
    StatusReport report;
    report.state = kStateStopped;
    if (result.serviceSpecific) {
        report.win32ExitCode = kServiceSpecificError;
        report.serviceExitCode = result.exitCode;
    } else {
        report.win32ExitCode = result.exitCode;
    }
    return report;
}

void ServiceSession::run(const Logic& logic) {
    ServiceOutcome result;
    try {
        result = logic(*this);
    } catch (...) {
        // The logic runs on the dispatcher's service thread, which must not
        // end by an exception: the service stops with a failure code instead.
        result = ServiceOutcome{false, kExceptionInService};
    }
    passOn(stoppedReport(result));
}

StatusReport ServiceSession::currentStatus() const {
    std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace brimlox
