#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "service/service_status.h"

namespace brimlox {

// The hand-over between the service host and the service logic, kept apart
// from the Win32 calls so it can be tested without a service manager.
//
// Three threads meet here: the control handler (the dispatcher's thread) calls
// deliver(); the service logic runs on a thread of its own and calls take() and
// send(); the host's thread sits in run() and passes every report on to the
// service manager. Controls queue up while the logic is busy and are handed
// over one at a time, in the order received. A report is handed over only
// when the previous one has been passed on, and send() returns only after its
// own report has been, so the final stopped report always comes last.
class ServiceSession final : public ControlRequests, public StatusReports {
public:
    using Logic = std::function<ServiceOutcome(ControlRequests&, StatusReports&)>;
    using PassToManager = std::function<void(const StatusReport&)>;

    // Control handler side: queues the control and returns without waiting.
    void deliver(std::uint32_t code, std::uint32_t eventType, std::uintptr_t eventData);

    // Service logic side.
    ControlRequest take() override;
    void send(const StatusReport& report) override;

    // Host side: runs `logic` on a thread of its own, passes each report it
    // sends to `pass` in order, and when it has returned passes the stopped
    // report built from its result. Returns after that last report.
    void run(const Logic& logic, const PassToManager& pass);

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

    // Reports carry only what the service manager takes from them here: the
    // exit codes are those of a running service.
    static StatusReport asPassedOn(const StatusReport& report);

    void finishLogic(const ServiceOutcome& result);

    mutable std::mutex mutex_;
    std::condition_variable changed_;      // any field below changed
    std::deque<Control> controls_;         // guarded by mutex_
    std::optional<StatusReport> pending_;  // guarded by mutex_; the report waiting for the host
    std::uint64_t reportsSent_ = 0;        // guarded by mutex_
    std::uint64_t reportsPassed_ = 0;      // guarded by mutex_
    bool logicDone_ = false;               // guarded by mutex_
    ServiceOutcome result_;                // guarded by mutex_; valid once logicDone_
    StatusReport current_;                 // guarded by mutex_
};

}  // namespace brimlox
