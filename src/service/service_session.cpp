#include "service/service_session.h"

#include <exception>
#include <thread>

namespace brimlox {
namespace {

// Reported when the service logic ended by an exception instead of returning.
constexpr std::uint32_t kExceptionInService = 1064;

}  // namespace

void ServiceSession::deliver(std::uint32_t code, std::uint32_t eventType, std::uintptr_t eventData) {
    {
        std::lock_guard lock(mutex_);
        controls_.push_back(Control{code, eventType, eventData});
    }
    changed_.notify_all();
}

ControlRequest ServiceSession::take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !controls_.empty(); });
    const Control control = controls_.front();
    controls_.pop_front();
    return ControlRequest{control.code, control.eventType, control.eventData, current_, kControlContext};
}

void ServiceSession::send(const StatusReport& report) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pending_.has_value(); });
    pending_ = report;
    const std::uint64_t ticket = ++reportsSent_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return reportsPassed_ >= ticket; });
}

StatusReport ServiceSession::asPassedOn(const StatusReport& report) {
    StatusReport passed = report;
    passed.win32ExitCode = 0;
    passed.serviceExitCode = 0;
    return passed;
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

void ServiceSession::finishLogic(const ServiceOutcome& result) {
    {
        std::lock_guard lock(mutex_);
        logicDone_ = true;
        result_ = result;
    }
    changed_.notify_all();
}

void ServiceSession::run(const Logic& logic, const PassToManager& pass) {
    std::thread logicThread([&] {
        // Nothing may escape the thread: an exception ends the service with a
        // failure code instead of ending the process.
        ServiceOutcome result;
        try {
            result = logic(*this, *this);
        } catch (...) {
            result = ServiceOutcome{false, kExceptionInService};
        }
        finishLogic(result);
    });

    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return pending_.has_value() || logicDone_; });
        if (!pending_) break;
        const StatusReport report = asPassedOn(*pending_);
        // The service manager is called without the lock, so the control
        // handler can queue controls meanwhile.
        lock.unlock();
        pass(report);
        lock.lock();
        current_ = report;
        pending_.reset();
        ++reportsPassed_;
        changed_.notify_all();
    }
    const StatusReport stopped = stoppedReport(result_);
    lock.unlock();

    logicThread.join();
    pass(stopped);
    std::lock_guard relock(mutex_);
    current_ = stopped;
}

StatusReport ServiceSession::currentStatus() const {
    std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace brimlox
