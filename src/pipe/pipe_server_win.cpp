#include "pipe/pipe_server_win.h"

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/constants.h"
#include "pipe/pipe_transport_win.h"
#include "protocol/connection.h"

namespace brimlox {

namespace {

// Runs one connection to its end on a task of its own. Nobody joins the task:
// it ends with its connection, or with the process. The log and the core are
// process-wide and outlive every connection.
void serveDetached(std::unique_ptr<PipeConnection> connection, LogSink& log, CoreControl& core) {
    try {
        std::thread([connection = std::move(connection), &log, &core]() noexcept {
            // handleConnection catches its own faults and closes the stream.
            SystemClock clock;
            handleConnection(*connection, ConnectionContext{log, core, clock});
        }).detach();
    } catch (const std::system_error& error) {
        // No thread could be made for this client; its instance is closed
        // with the lambda, and the next client may fare better.
        log.Warning(kEventId, std::string("Failed to accept connection: ") + error.what());
    }
}

}  // namespace

void runIPCServer(std::string_view pipePath, LogSink& log, CoreControl& core) {
    runIPCServerWith(pipePath, log, core, createPipeInstance);
}

void runIPCServerWith(std::string_view pipePath, LogSink& log, CoreControl& core, PipeInstanceFactory makeInstance) {
    Result<PipeListener> listener = PipeListener::listen(pipePath, std::move(makeInstance));
    if (!listener) {
        log.Error(kEventId, "Failed to create named pipe: " + listener.error().message());
        return;
    }
    log.Info(kEventId, "IPC server listening on " + std::string(pipePath));
    for (;;) {
        Result<std::unique_ptr<PipeConnection>> connection = listener->accept();
        if (!connection) {
            // Retried at once: the failure is usually a momentary shortage,
            // and existing connections keep being served meanwhile.
            log.Warning(kEventId, "Failed to accept connection: " + connection.error().message());
            continue;
        }
        serveDetached(std::move(*connection), log, core);
    }
}

}  // namespace brimlox
