#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.h"
#include "base/error.h"
#include "base/log_history.h"
#include "base/log_sink.h"
#include "base/owned_thread_win.h"
#include "base/slim_lock_win.h"
#include "base/system_clock.h"
#include "base/unique_handle_win.h"
#include "pipe/command_queue.h"
#include "pipe/pipe_connection_win.h"
#include "pipe/pipe_instance_win.h"
#include "pipe/pipe_listener_win.h"
#include "protocol/core_control.h"

namespace brimlox {

// What a server is made with besides its pipe, its log and its core. The
// defaults are the service's; tests shorten the times and drive the clock.
struct PipeServerOptions {
    // The clock for deadlines, freshness, the pacing of instances after
    // failures and the stop's drain limit; the system's when empty. It
    // outlives the server.
    Clock* clock = nullptr;
    std::chrono::nanoseconds lineTimeout = kRequestLineTimeout;
    std::chrono::nanoseconds responseTimeout = kRequestLineTimeout;
    // How long a stop waits for the connections' ended operations to
    // come back before it gives up on them (and says so in the log).
    std::chrono::milliseconds drainLimit{5000};
    PipeInstanceFactory makeInstance = createPipeInstance;
    // The lines get_log answers from (it outlives the server); none are kept
    // when empty.
    const LogHistory* history = nullptr;
    // Called, from the thread itself, when one of the server's threads ends
    // while the server serves (by a fault that reached its edge), after the
    // error line: the service then stops, as nothing would serve its part.
    std::function<void()> onThreadEnd = nullptr;
};

// The control pipe's server: one I/O completion port, a fixed set of threads
// it owns, and every connection a small state machine fed by completions.
//
// - I/O threads (one per processor, at most kMostIoThreads) take every
//   completion (connects, reads, writes), answer get_version and every
//   refusal themselves, end the operations whose deadline has passed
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
                                                     PipeServerOptions options = {});
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    ~PipeServer() { stop(); }

    // Closes the waiting instances, ends every connection's I/O, lets the
    // core command in flight finish (its client gets no response), and joins
    // every thread. Nothing is logged from then on, unless a connection's
    // ended operation has not come back within the drain limit: the stop
    // then says how many it gave up on, and closes them without waiting.
    // Safe to call more than once.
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
    PipeServer(StartKey, UniqueHandle port, LogSink& log, CoreControl& core, const PipeServerOptions& options);

private:
    using OnThread = PipeConnection::OnThread;

    Error startThreads(std::size_t ioThreads);
    void runThread(std::string_view role, void (PipeServer::*body)()) noexcept;
    void runIo();
    void runCommands();
    void wakeForEarlierDeadline(std::optional<MonotonicTime> earliestBefore) noexcept;
    DWORD waitMilliseconds() const;
    void replaceInstances();
    void dispatch(OVERLAPPED* overlapped, DWORD bytes, DWORD code);
    void accepted(UniqueFileHandle pipe);
    void follow(PipeConnection::Next next) noexcept;
    void queueForCommandThread(ConnectionTurn turn) noexcept;
    void closeAndFree(ConnectionTurn turn) noexcept;
    void enlist(std::unique_ptr<PipeConnection> connection);
    bool drained() const;
    void waitForDrain();
    void postStopPackets() noexcept;
    void releaseClosedPort() noexcept;

    UniqueHandle port_;
    LogSink& log_;
    CoreControl& core_;
    Clock& clock_;  // the system's unless the options named another
    const std::chrono::nanoseconds lineTimeout_;
    const std::chrono::nanoseconds responseTimeout_;
    const LogHistory* const history_;
    const std::chrono::milliseconds drainLimit_;
    const std::function<void()> onThreadEnd_;
    std::unique_ptr<PipeListener> listener_;
    PipeDeadlines deadlines_;
    std::atomic<bool> stopping_{false};
    // Set once the drain is over: every I/O thread ends at its next wake,
    // with or without its stop packet.
    std::atomic<bool> ioEnding_{false};
    bool portClosedForStop_ = false;  // the stopping thread's alone, read after the joins

    // The live connections, so that stop() can reach each; each is owned
    // here from its accept until the thread that moves it on last frees it.
    mutable std::mutex connectionsMutex_;
    std::condition_variable connectionsChanged_;
    ConnectionList connections_;  // guarded by connectionsMutex_

    // The turns of the connections whose next line runs on the command thread.
    CommandQueue<ConnectionTurn, SlimLock, SlimCondition> commands_;
    // Connections queued for the command thread or on it: while there are
    // none, a status is answered on the I/O thread that read it.
    std::atomic<std::size_t> coreCommandsUnderWay_{0};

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
void runPipeServer(std::string_view pipePath, LogSink& log, CoreControl& core, const LogHistory* history);

}  // namespace brimlox
