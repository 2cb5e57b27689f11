#include "pipe/pipe_server_win.h"

#include <memory>
#include <string>
#include <functional>
#include <utility>

#include "base/clock.h"
#include "base/constants.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "pipe/pipe_transport_win.h"
#include "protocol/connection.h"

namespace brimlox {

namespace {

// What a connection's task runs; owned by the task once it has started.
using ConnectionTask = std::function<void()>;

DWORD WINAPI runConnectionTask(void* parameter) noexcept {
    std::unique_ptr<ConnectionTask> task(static_cast<ConnectionTask*>(parameter));
    (*task)();
    return 0;
}

// Starts the task on a thread of its own that nobody joins. The thread is
// made with CreateThread rather than std::thread: under Wine, a std::thread
// started while another connection's thread was ending was seen not to run
// for as long as the client waited (the MinGW thread library starts its
// threads suspended and resumes them), leaving a connected client unserved.
Error startDetachedTask(ConnectionTask task) {
    auto owned = std::make_unique<ConnectionTask>(std::move(task));
    UniqueHandle thread(::CreateThread(nullptr, 0, runConnectionTask, owned.get(), 0, nullptr));
    if (!thread) return lastSystemError();
    owned.release();  // the thread owns it now
    return {};
}

// Runs one connection to its end on a task of its own. The task ends with its
// connection, or with the process. The log and the core are process-wide and
// outlive every connection.
void serveDetached(std::unique_ptr<PipeConnection> connection, LogSink& log, CoreControl& core) {
    std::shared_ptr<PipeConnection> shared = std::move(connection);
    Error failure = startDetachedTask([shared, &log, &core]() noexcept {
        // handleConnection catches its own faults and closes the stream.
        SystemClock clock;
        handleConnection(*shared, ConnectionContext{log, core, clock});
    });
    // No thread for this client: its instance closes with the task, and the
    // next client may fare better.
    if (failure) log.Warning(kEventId, "Failed to accept connection: " + failure.message());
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
