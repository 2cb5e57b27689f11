#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "base/owned_thread_win.h"
#include "base/slim_lock_win.h"
#include "base/unique_handle_win.h"
#include "pipe/pipe_connection_win.h"
#include "pipe/pipe_instance_win.h"
#include "pipe/pipe_listener_win.h"
#include "protocol/core_control.h"

namespace brimlox {

// The control pipe's server: one I/O completion port, a fixed set of threads
// it owns, and every connection a small state machine fed by completions.
//
// - I/O threads (one per processor, at most kMostIoThreads) take every
//   completion (connects, reads, writes), answer get_version and every
//   refusal themselves, cancel the operations whose deadline has passed
//   (one queue for all, served by the port's wait time-out) and replace the
//   waiting instances.
// - One command thread runs the requests that reach the core, one at a time
//   (the core manager serialises them anyway), so that a stop that takes
//   seconds never holds up another client's get_version, a deadline or an
//   accept.
//
// The log and the core outlive the server.
class PipeServer {
public:
    static constexpr std::size_t kMostIoThreads = 4;

    // Claims the pipe and starts serving; logs "IPC server listening on ..."
    // once it does. When the pipe cannot be created, logs that as an Error
    // line and returns the failure.
    static Result<std::unique_ptr<PipeServer>> start(std::string_view pipePath, LogSink& log, CoreControl& core,
                                                     PipeInstanceFactory makeInstance = createPipeInstance);
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    ~PipeServer() { stop(); }

    // Closes the waiting instances, cancels every connection's I/O, lets the
    // core command in flight finish (its client gets no response), and joins
    // every thread. Nothing is logged from then on. Safe to call more than once.
    void stop() noexcept;
    // Returns once stop() has been called and has finished.
    void waitUntilStopped();

    // Threads the server runs, for the record.
    std::size_t threadCount() const noexcept { return ioThreads_.size() + (commandThread_.joinable() ? 1 : 0); }

private:
    struct StartKey {
        explicit StartKey() = default;
    };

public:
    PipeServer(StartKey, UniqueHandle port, LogSink& log, CoreControl& core);

private:
    enum class OnThread { Io, Command };

    Error startThreads(std::size_t ioThreads);
    void runIo() noexcept;
    void runCommands() noexcept;
    DWORD waitMilliseconds() const;
    void replaceInstances();
    void dispatch(OVERLAPPED* overlapped, DWORD bytes, DWORD code);
    void accepted(UniqueFileHandle pipe);
    void advance(PipeConnection& connection, OnThread where);
    void finish(PipeConnection& connection) noexcept;
    void enlist(PipeConnection& connection);
    void queueCommand(PipeConnection& connection);
    bool drained() const;

    UniqueHandle port_;
    LogSink& log_;
    CoreControl& core_;
    SystemClock clock_;
    std::unique_ptr<PipeListener> listener_;
    OperationDeadlines deadlines_;
    std::atomic<bool> stopping_{false};

    // The live connections, so that stop() can reach each.
    mutable std::mutex connectionsMutex_;
    std::condition_variable connectionsChanged_;
    PipeConnection* connections_ = nullptr;  // a list through previous/next; guarded by connectionsMutex_
    std::size_t connectionCount_ = 0;        // guarded by connectionsMutex_

    // Connections whose next line runs on the command thread. The system's
    // own lock and condition variable: handing a line over costs a wake of
    // the command thread on every core command, and under Wine these wake it
    // without a round trip to the server process that the MinGW ones take.
    SlimLock commandsMutex_;
    CONDITION_VARIABLE commandsChanged_ = CONDITION_VARIABLE_INIT;
    std::deque<PipeConnection*> commands_;  // guarded by commandsMutex_
    bool commandsStopping_ = false;         // guarded by commandsMutex_

    std::mutex stopMutex_;  // one stop at a time
    std::condition_variable stopped_;
    bool stoppedFully_ = false;  // guarded by stopMutex_

    std::vector<OwnedThread> ioThreads_;
    OwnedThread commandThread_;
};

// Serves the pipe on a server that this call owns until the server is
// stopped, which in debug mode is never: the process ends with its console.
// Returns at once, having logged it as an Error line, when the pipe cannot be
// created.
void runPipeServer(std::string_view pipePath, LogSink& log, CoreControl& core);

}  // namespace brimlox
