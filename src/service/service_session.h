#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "service/service_status.h"

namespace brimlox {

// The service's link to the service manager, kept apart from the Win32 calls
// so that the service logic can be tested without a service manager.
//
// Two threads meet here. The control handler, which the service manager calls
// on the dispatcher's thread, only queues the control (deliver) and returns at
// once. The service logic runs on the service's own thread (run): it takes the
// controls one at a time, in the order received (nextControl), and reports
// each state by calling the status reporter itself (report). A report has
// therefore reached the service manager when report() returns, and the
// stopped report, made on the same thread once the logic has returned, always
// comes last.
class ServiceSession {
public:
    // Passes one report on to the service manager (SetServiceStatus).
    using StatusReporter = std::function<void(const StatusReport&)>;
    using Logic = std::function<ServiceOutcome(ServiceSession&)>;

    explicit ServiceSession(StatusReporter reporter) : reporter_(std::move(reporter)) {}
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    // Control handler side: queues the control and returns without waiting.
    void deliver(std::uint32_t code, std::uint32_t eventType, std::uintptr_t eventData);

    // Service logic side. nextControl() waits until a control has been
    // delivered; it carries the status that is current when it is taken.
    ControlRequest nextControl();
    // As nextControl, waiting until `deadline` on `clock`; empty when
    // nothing came.
    std::optional<ControlRequest> nextControlUntil(Clock& clock, MonotonicTime deadline);
    void report(const StatusReport& report);

    // Runs `logic` on the calling thread, then reports stopped with its
    // result. Nothing the logic throws leaves: the service then stops with a
    // failure code.
    void run(const Logic& logic);

    // The last report passed on (stopped before the first one).
    StatusReport currentStatus() const;

    // The stopped report for the logic's result: a service-specific code is
    // announced through the Win32 code that points to it.
    static StatusReport stoppedReport(const ServiceOutcome& result);

private:
    struct Control {
        std::uint32_t code;
        std::uint32_t eventType;
        std::uintptr_t eventData;
    };

    void passOn(const StatusReport& report);
    // The oldest control, taken from the queue; with mutex_ held.
    ControlRequest takeFront();

    // Called only from the service's thread, never under mutex_: the service
    // manager may be waiting for the control handler meanwhile.
    const StatusReporter reporter_;

    mutable std::mutex mutex_;
    std::condition_variable controlArrived_;
    std::deque<Control> controls_;  // guarded by mutex_
    StatusReport current_;          // guarded by mutex_
};

}  // namespace brimlox
