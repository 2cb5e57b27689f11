#include "pipe/pipe_server_win.h"

#include <memory>
#include <string>
#include <functional>
#include <utility>

#include "base/clock.h"
#include "base/constants.h"
#include "base/detached_thread_win.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "pipe/pipe_listener_win.h"
#include "pipe/read_parker_win.h"
#include "protocol/connection.h"

namespace brimlox {

namespace {

// One client's connection and its conversation. Nobody tracks it: it is owned
// by whoever serves it at the moment, a thread while lines are handled, the
// connection's armed resumption while it is parked, and is destroyed when the
// conversation has ended. Exactly one thread is inside the session at a time.
class ConnectionTask {
public:
    // Without a parker every connection keeps its thread for its whole life.
    ConnectionTask(std::unique_ptr<PipeConnection> connection, LogSink& log, CoreControl& core, ReadParker* parker)
        : connection_(std::move(connection)),
          parker_(parker),
          session_(*connection_, ConnectionContext{log, core, clock_}) {
        // An idle connection gives up its thread after the linger and waits
        // as a registered wait, which costs a small fraction of a thread
        // (under Wine a thread holds about a megabyte of working set).
        connection_->enableParking(parker_ != nullptr);
    }

    // Serves on the calling thread until the session ends, or parks it and
    // returns once its resumption is armed.
    static void serve(const std::shared_ptr<ConnectionTask>& task) noexcept {
        for (;;) {
            if (task->session_.serveUntilParked() == ConnectionSession::Progress::Ended) return;
            // Armed only now that the session has returned: the resumption
            // may start its thread at once, and that thread must find nobody
            // else inside the session. After a successful arming this thread
            // touches nothing of the task.
            const MonotonicTime deadline = task->session_.lineDeadline().value_or(task->clock_.monotonicNow());
            Error armed = task->connection_->resumeWhenReadable(
                *task->parker_, [task](PipeConnection::Resumption how) { resume(task, how); }, deadline);
            if (armed.ok()) return;
            // No registered wait for this client: it keeps this thread rather
            // than be stranded.
            task->connection_->enableParking(false);
        }
    }

private:
    // Runs on a system thread that other parked connections share (the one
    // watching the registered wait, or the parker's when the read ended at
    // once): the conversation goes on on a thread of its own, so neither is
    // ever held by a core command or by a log line that waits for its
    // output. A client that left only needs its connection closed, silently,
    // which is done here: a crowd of parked clients that leave together then
    // costs no crowd of threads.
    static void resume(const std::shared_ptr<ConnectionTask>& task, PipeConnection::Resumption how) noexcept {
        if (how == PipeConnection::Resumption::ClientLeft) {
            serve(task);
            return;
        }
        try {
            Error started = startDetachedThread([task] { serve(task); });
            if (started.ok()) return;
        } catch (...) {
            // Out of memory for the thread's body: served below instead.
        }
        // No thread to be had: serve it here rather than strand the client,
        // though the connections that share this thread wait meanwhile.
        serve(task);
    }

    std::unique_ptr<PipeConnection> connection_;
    ReadParker* parker_;  // the server's, which outlives every connection; null when parking is off
    SystemClock clock_;
    ConnectionSession session_;  // refers to connection_ and clock_ above, so declared after them
};

// Runs one connection on a thread of its own. The log and the core are
// process-wide and outlive every connection.
void serveDetached(std::unique_ptr<PipeConnection> connection, LogSink& log, CoreControl& core, ReadParker* parker) {
    auto task = std::make_shared<ConnectionTask>(std::move(connection), log, core, parker);
    Error failure = startDetachedThread([task] { ConnectionTask::serve(task); });
    // No thread for this client: its instance closes with the task, and the
    // next client may fare better.
    if (failure.failed()) log.warning("Failed to accept connection: " + failure.message());
}

}  // namespace

void runPipeServer(std::string_view pipePath, LogSink& log, CoreControl& core) {
    runPipeServerWith(pipePath, log, core, createPipeInstance);
}

void runPipeServerWith(std::string_view pipePath, LogSink& log, CoreControl& core, PipeInstanceFactory makeInstance) {
    Result<PipeListener> listener = PipeListener::listen(pipePath, std::move(makeInstance));
    if (listener.failed()) {
        log.error("Failed to create named pipe: " + listener.error().message());
        return;
    }
    log.info("IPC server listening on " + std::string(pipePath));
    // Lives as long as the server, which is the rest of the process. Without
    // it idle connections simply keep their threads, so its failure is
    // nothing a client would notice.
    Result<std::unique_ptr<ReadParker>> parker = ReadParker::start();
    ReadParker* const parking = parker.ok() ? parker->get() : nullptr;
    for (;;) {
        Result<std::unique_ptr<PipeConnection>> connection = listener->accept();
        if (connection.failed()) {
            // Every failure is told; the listener paces the retries (at once,
            // then with a growing pause while failures go on), and existing
            // connections and the instances still waiting are served meanwhile.
            log.warning("Failed to accept connection: " + connection.error().message());
            continue;
        }
        serveDetached(std::move(*connection), log, core, parking);
    }
}

}  // namespace brimlox
