#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log_sink.h"
#include "base/service_limits.h"
#include "base/system_clock.h"
#include "protocol/core_control.h"
#include "service/service_session.h"
#include "service/service_status.h"

namespace brimlox {

// Service-specific exit codes of a service that stopped for a failure, so
// that the service manager's recovery actions apply.
// A service thread failed, or ended while the service was serving.
inline constexpr std::uint32_t kExitServiceThreadFault = 1;
// The stop could not stop the core: the core manager's lock stayed taken, or
// the core outlived its forced end. The job ends it with the process.
inline constexpr std::uint32_t kExitCoreNotStopped = 2;
// The process's own exit code when the stop did not end within its bound and
// the watchdog ended the process; no stopped report is made then.
inline constexpr std::uint32_t kExitStopTimedOut = 3;

// Requests the service logic makes of itself through the session's queue, so
// that it waits in one place. The service manager's own codes fit in a byte,
// so these never meet one.
// A service thread failed; the event type carries the service-specific exit code.
inline constexpr std::uint32_t kControlServiceFault = 0x10000;
// The stop's work reached a step; the event type carries the step.
inline constexpr std::uint32_t kControlStopProgress = 0x10001;

// The steps of the service's stop, in their order.
enum class StopStep : std::uint32_t { CoreStop = 0, PipeServerStop = 1, Done = 2 };

// What the service needs of the process it runs in. Either may be empty:
// the stop's work then runs on the service's own thread, without a
// watchdog, and a stop that outlives its bound ends nothing.
struct ServiceProcessControl {
    // Runs `work` on a thread of the caller's, which the caller joins
    // after run has returned (and before the service and its session
    // go). Fails when no thread can be had.
    std::function<Error(std::function<void()> work)> runInBackground;
    // Ends the process at once with `exitCode`, telling the service
    // manager nothing more. Returns only where a test stands in for it.
    std::function<void(std::uint32_t exitCode)> endProcess;
};

// The stop's bound, and how often a stop in progress reports that it
// is still going, both on the service's clock; tests shorten both.
struct ServiceStopTiming {
    std::chrono::milliseconds bound = kServiceStopBound;
    std::chrono::milliseconds progressInterval{1000};
};

// The service logic: reports the service's states, starts the pipe server and
// answers control requests until a stop, a pre-shutdown or a shutdown, or a
// fault of one of its threads. It knows nothing of the Windows service host:
// it takes controls from the session and reports the service's states to it.
//
// The stop is reported as stop pending before anything else is done. Its
// work (the core's stop, then the pipe server's) runs on a thread of its own,
// while the service's thread reports a growing checkpoint, answers
// interrogate and watches the whole stop's bound: past it, it logs what is
// still busy and ends the process without reporting stopped.
class TunService {
public:
    // The pipe server as the service drives it. start returns at once;
    // stop returns once the pipe is free (connections closed, threads
    // joined), within kPipeServerStopBound.
    struct PipeServerControl {
        std::function<void()> start;
        std::function<void()> stop;
    };

    // `clock` times the stop's watchdog.
    TunService(LogSink& log, CoreControl& core, PipeServerControl pipeServer, ServiceProcessControl process = {},
               ServiceStopTiming timing = {}, Clock& clock = systemClock())
        : log_(log),
          core_(core),
          pipeServer_(std::move(pipeServer)),
          process_(std::move(process)),
          timing_(timing),
          clock_(clock) {}
    TunService(const TunService&) = delete;
    TunService& operator=(const TunService&) = delete;

    // Runs the service from its start to its stop: {false, 0} after a stop
    // that did all it had to, a service-specific code after a fault.
    ServiceOutcome run(ServiceSession& session);

    // From any thread: a service thread failed or ended while the service
    // served (it has logged why). The service stops as on a stop control and
    // ends with `exitCode` as its service-specific exit code. Does nothing
    // outside run.
    void fail(std::uint32_t exitCode);

private:
    ServiceOutcome stop(ServiceSession& session, ServiceOutcome outcome);
    void doStopWork(const std::function<void(StopStep)>& reached) noexcept;
    void stopCore() noexcept;
    bool watchStop(ServiceSession& session, std::uint32_t& checkPoint, ServiceOutcome& outcome);
    void reportUnexpected(const ControlRequest& request);
    void attach(ServiceSession* session);

    LogSink& log_;
    CoreControl& core_;
    PipeServerControl pipeServer_;
    ServiceProcessControl process_;
    const ServiceStopTiming timing_;
    Clock& clock_;

    // Written by the stop's work before it reports Done; read after that.
    std::atomic<bool> coreNotStopped_{false};

    std::mutex sessionMutex_;
    ServiceSession* session_ = nullptr;  // guarded by sessionMutex_; set while run runs
};

// The reports run() sends, each with all other fields 0 (but the check point
// and wait hint of stop pending).
StatusReport startPendingReport();
StatusReport runningReport();
StatusReport stopPendingReport(std::uint32_t checkPoint, std::chrono::milliseconds waitHint);

}  // namespace brimlox
