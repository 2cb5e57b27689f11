#include "service/service_mode_win.h"

#include <string>

#include "base/constants.h"
#include "base/detached_thread_win.h"
#include "pipe/pipe_server_win.h"
#include "service/event_log_sink_win.h"
#include "service/service_host_win.h"
#include "service/tun_service.h"

namespace brimlox {
namespace {

// The pipe server lives as long as the process: it is started on a thread of
// its own that is never joined. Nothing thrown inside may leave that thread.
void startPipeServerTask(LogSink& log, CoreControl& core) {
    try {
        Error failure = startDetachedThread([&log, &core] {
            try {
                runPipeServer(kPipeName, log, core);
            } catch (...) {
                log.error("IPC server ended unexpectedly");
            }
        });
        if (failure.failed()) log.error("Failed to start IPC server: " + failure.message());
    } catch (const std::exception& e) {
        log.error(std::string("Failed to start IPC server: ") + e.what());
    }
}

}  // namespace

void runServiceWithLog(ServiceLog& serviceLog, LogSink& sink, CoreControl& core) {
    serviceLog.install(&sink);
    const std::string name(kServiceName);
    serviceLog.info("Starting " + name + " service");

    TunService service(serviceLog, core, [&] { startPipeServerTask(serviceLog, core); });
    const Error failure = runServiceHost(kServiceName, [&](ServiceSession& session) { return service.run(session); });
    if (failure.failed())
        serviceLog.error("Service failed: " + failure.message());
    else
        serviceLog.info(name + " service stopped");

    // Tasks that outlive the service (pipe connections, core relays) may
    // still log until the process ends: they find no sink instead of one
    // that is being closed.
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
