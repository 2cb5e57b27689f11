#include "service/service_mode_win.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/constants.h"
#include "pipe/pipe_server_win.h"
#include "base/clock.h"
#include "service/core_line_budget.h"
#include "service/event_log_sink_win.h"
#include "service/service_host_win.h"
#include "service/tun_service.h"

namespace brimlox {
namespace {

// Starts the pipe server into server; a failure has been logged by start.
void startPipeServer(std::unique_ptr<PipeServer>& server, ServiceLog& log, CoreControl& core) {
    try {
        PipeServerOptions options;
        options.history = &log.history();
        Result<std::unique_ptr<PipeServer>> started = PipeServer::start(kPipeName, log, core, std::move(options));
        if (started.ok()) server = std::move(*started);
    } catch (const std::exception& e) {
        log.error(std::string("Failed to start IPC server: ") + e.what());
    }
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

    // Declared before the service, which starts it; stopped below once the
    // core has been stopped and before the sink closes, so no connection can
    // log into a closed sink.
    std::unique_ptr<PipeServer> server;
    TunService service(serviceLog, core, [&] { startPipeServer(server, serviceLog, core); });
    const Error failure = runServiceHost(kServiceName, [&](ServiceSession& session) { return service.run(session); });
    if (server) server->stop();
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
