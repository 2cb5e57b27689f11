#include "service/service_mode_win.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/fault_text.h"
#include "base/constants.h"
#include "base/owned_thread_win.h"
#include "base/system_clock.h"
#include "pipe/pipe_server_win.h"
#include "service/core_line_budget.h"
#include "service/event_log_sink_win.h"
#include "service/fault_guarded_core.h"
#include "service/first_instance_retry.h"
#include "service/service_host_win.h"
#include "service/tun_service.h"

namespace brimlox {
namespace {

// The service's pipe server. It is claimed on a thread of its own, so that
// running is reported at once whatever the pipe does, and it is stopped
// before the service reports stopped, so that a new process of this service
// finds the name free.
//
// A first instance refused because another process holds the name is tried
// again for a while: after a stop the service manager may start the next
// process while the last one is still ending. Each failure is logged by the
// pipe server's start.
//
// A claim or a server thread that ends by a fault calls onFault: the service
// then stops with a failure, so the service manager's recovery actions apply.
class ServicePipeServer {
public:
    ServicePipeServer(ServiceLog& log, CoreControl& core, std::function<void()> onFault)
        : log_(log), core_(core), onFault_(std::move(onFault)) {}
    ServicePipeServer(const ServicePipeServer&) = delete;
    ServicePipeServer& operator=(const ServicePipeServer&) = delete;
    ~ServicePipeServer() { stop(); }

    void start() {
        Result<OwnedThread> claimer = OwnedThread::start([this] { claim(); });
        if (claimer.ok()) {
            claimer_ = std::move(*claimer);
            return;
        }
        // Without a thread the pipe is claimed once, here, without retries.
        log_.warning("Could not start the IPC server's thread: " + claimer.error().message());
        (void)claimOnce();
    }

    // Safe to call more than once.
    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // Cannot hang: the claim waits only in its pauses, which the flag
        // ends, and a pipe server's start waits for nothing.
        claimer_.join();
        std::unique_ptr<PipeServer> server;
        {
            std::lock_guard lock(mutex_);
            server = std::move(server_);
        }
        if (server) server->stop();
    }

private:
    void claim() noexcept {
        try {
            (void)claimWithRetries(FirstInstanceAttempts{
                [this] { return claimOnce(); },
                [](const Error& failure) {
                    // The name is held by another process: its first instance
                    // is refused, or all of its instances are taken.
                    return failure.systemCode() == ERROR_ACCESS_DENIED || failure.systemCode() == ERROR_PIPE_BUSY;
                },
                [this](std::chrono::milliseconds pause) {
                    std::unique_lock lock(mutex_);
                    SystemClock& clock = systemClock();
                    return !clock.waitUntil(lock, changed_, clock.monotonicNow() + pause, [this] { return stopping_; });
                }});
        } catch (...) {
            logStartFault(currentFaultText());
            onFault_();
        }
    }

    // One try; the server's start logs its own failure.
    Error claimOnce() noexcept {
        try {
            PipeServerOptions options;
            options.history = &log_.history();  // get_log answers from the log's ring
            options.onThreadEnd = onFault_;
            Result<std::unique_ptr<PipeServer>> started = PipeServer::start(kPipeName, log_, core_, std::move(options));
            if (started.failed()) return started.error();
            std::lock_guard lock(mutex_);
            // A server claimed while the service stops is stopped by stop(),
            // which takes it from here after this thread has ended.
            server_ = std::move(*started);
            return {};
        } catch (const std::exception& e) {
            logStartFault(e.what());
            return Error::failure(e.what());
        }
    }

    void logStartFault(const char* what) noexcept {
        try {
            log_.error(std::string("Failed to start IPC server: ") + what);
        } catch (...) {
            // Out of memory even for the line.
        }
    }

    ServiceLog& log_;
    CoreControl& core_;
    const std::function<void()> onFault_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;               // guarded by mutex_
    std::unique_ptr<PipeServer> server_;  // guarded by mutex_
    OwnedThread claimer_;
};

// The service's stop runs on a thread of its own, which the caller joins; a
// stop past its bound ends the process, with a failure the service manager
// sees, and the job of the core ends the core with it.
ServiceProcessControl serviceProcessControl(OwnedThread& stopWork) {
    ServiceProcessControl control;
    control.runInBackground = [&stopWork](std::function<void()> work) -> Error {
        Result<OwnedThread> thread = OwnedThread::start(std::move(work));
        if (thread.failed()) return thread.error();
        stopWork = std::move(*thread);
        return {};
    };
    control.endProcess = [](std::uint32_t exitCode) { ::TerminateProcess(::GetCurrentProcess(), exitCode); };
    return control;
}

}  // namespace

void runServiceWithLog(ServiceLog& serviceLog, LogSink& sink, CoreControl& core) {
    // The core's lines reach the event log within their budget; the ring of
    // recent lines and get_log have them all.
    SystemClock clock;
    EventLogBudgetSink budgeted(sink, clock);
    serviceLog.install(&budgeted);
    const std::string name(kServiceName);
    serviceLog.info("Starting " + name + " service");

    // The service stops it in its own stop, before it reports stopped
    // (TunService::stop holds the whole order). The stop here is for a
    // service whose logic ended by an exception; either way it comes before
    // the sink closes, so no connection can log into a closed sink.
    std::optional<ServicePipeServer> server;
    OwnedThread stopWork;
    TunService service(serviceLog, core, {[&] { server->start(); }, [&] { server->stop(); }},
                       serviceProcessControl(stopWork));
    // The pipe's clients reach the core through the guard, so that a command
    // that fails by an exception is answered and stops the service.
    FaultGuardedCore guardedCore(core, serviceLog, [&] { service.fail(kExitServiceThreadFault); });
    server.emplace(serviceLog, guardedCore, [&] { service.fail(kExitServiceThreadFault); });
    const Error failure = runServiceHost(kServiceName, [&](ServiceSession& session) { return service.run(session); });
    // The stop's work has told the service it is done before run returned,
    // so this join does not wait; a stop past its bound never gets here.
    stopWork.join();
    server->stop();
    if (failure.failed())
        serviceLog.error("Service failed: " + failure.message());
    else
        serviceLog.info(name + " service stopped");

    // The core's relays and exit watcher have been joined by the service's
    // stop, and the pipe server's threads by its own; anything that still logs
    // is late. Withdrawing the sink waits for calls already inside it and
    // sends later ones nowhere, so the sink can be closed here and destroyed
    // by the caller.
    serviceLog.install(nullptr);
    sink.close();
}

void runService(ServiceLog& serviceLog, CoreControl& core) {
    EventLogSink eventLog;
    // Without the event log nothing could be logged; the service manager
    // sees the process end without the service having connected.
    if (eventLog.open(kServiceName).failed()) return;
    runServiceWithLog(serviceLog, eventLog, core);
}

}  // namespace brimlox
