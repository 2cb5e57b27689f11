#include "pipe/pipe_server_win.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/deadline.h"
#include "base/system_error_win.h"

namespace brimlox {

namespace {

// Completion keys of the packets the server posts to itself; every pipe
// operation completes with key 0 and is told apart by its IoOperation.
constexpr ULONG_PTR kStopKey = 1;  // one I/O thread ends
// An I/O thread waits at most this long before it looks at the deadline
// queue again. Deadlines armed on the command thread are a timeout ahead, so
// they are seen in good time without a wake for each of them: at most a
// sixth of the shortest timeout late.
constexpr std::chrono::milliseconds kLongestIoWait{5000};

std::size_t ioThreadsFor(unsigned processors) {
    return std::clamp<std::size_t>(processors, 1, PipeServer::kMostIoThreads);
}

std::chrono::milliseconds longestIoWaitFor(std::chrono::nanoseconds lineTimeout,
                                           std::chrono::nanoseconds responseTimeout) {
    const auto sixth =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(lineTimeout, responseTimeout) / 6);
    return std::clamp(sixth, std::chrono::milliseconds(1), kLongestIoWait);
}

void logAcceptFailure(LogSink& log, const Error& failure) noexcept {
    try {
        log.warning("Failed to accept connection: " + failure.message());
    } catch (...) {
        // Out of memory even for the line: the next client may fare better.
    }
}

void logFault(LogSink& log, std::string_view what) noexcept {
    try {
        log.warning("IPC server fault: " + std::string(what));
    } catch (...) {
        // Out of memory even for the line, or the sink itself at fault.
    }
}

}  // namespace

Result<std::unique_ptr<PipeServer>> PipeServer::start(std::string_view pipePath, LogSink& log, CoreControl& core,
                                                      PipeServerOptions options) {
    const std::size_t ioThreads = ioThreadsFor(std::thread::hardware_concurrency());
    UniqueHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(ioThreads)));
    if (!port) {
        Error failure = lastSystemError();
        log.error("Failed to create named pipe: " + failure.message());
        return failure;
    }
    auto server = std::make_unique<PipeServer>(StartKey{}, std::move(port), log, core, options);
    Result<std::unique_ptr<PipeListener>> listener =
        PipeListener::listen(pipePath, server->port_.get(), std::move(options.makeInstance));
    if (listener.failed()) {
        log.error("Failed to create named pipe: " + listener.error().message());
        return listener.error();
    }
    server->listener_ = std::move(*listener);
    log.info("IPC server listening on " + std::string(pipePath));
    Error started = server->startThreads(ioThreads);
    if (started.failed()) {
        log.error("Failed to start IPC server: " + started.message());
        return started;  // the server stops the threads it has started as it goes
    }
    return server;
}

PipeServer::PipeServer(StartKey, UniqueHandle port, LogSink& log, CoreControl& core, const PipeServerOptions& options)
    : port_(std::move(port)),
      log_(log),
      core_(core),
      clock_(options.clock != nullptr ? *options.clock : systemClock_),
      lineTimeout_(options.lineTimeout),
      responseTimeout_(options.responseTimeout),
      history_(options.history),
      drainLimit_(options.drainLimit),
      longestIoWait_(longestIoWaitFor(options.lineTimeout, options.responseTimeout)) {}

Error PipeServer::startThreads(std::size_t ioThreads) {
    Result<OwnedThread> commands = OwnedThread::start([this] { runCommands(); });
    if (commands.failed()) return commands.error();
    commandThread_ = std::move(*commands);
    for (std::size_t i = 0; i < ioThreads; ++i) {
        Result<OwnedThread> io = OwnedThread::start([this] { runIo(); });
        if (io.failed()) return io.error();
        ioThreads_.push_back(std::move(*io));
    }
    return {};
}

// How long an I/O thread may wait for the next completion: until the
// earliest deadline, or the next attempt to replace a missing instance.
DWORD PipeServer::waitMilliseconds() const {
    std::optional<MonotonicTime> due = deadlines_.earliest();
    if (listener_) {
        const std::optional<MonotonicTime> replacement = listener_->nextReplacement();
        if (replacement && (!due || *replacement < *due)) due = replacement;
    }
    const DWORD untilDue = due ? waitMillisecondsUntil(*due, clock_.monotonicNow()) : INFINITE;
    return std::min<DWORD>(untilDue, static_cast<DWORD>(longestIoWait_.count()));
}

void PipeServer::runIo() noexcept {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL done = ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, waitMilliseconds());
        const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
        try {
            if (overlapped != nullptr)
                dispatch(overlapped, bytes, code);
            else if ((done && key == kStopKey) || ioEnding_)
                return;
            // One slice per turn: the rest is due at once, so the next turn
            // comes without a wait, after one completion of whoever's is next.
            deadlines_.expire(clock_.monotonicNow());
            replaceInstances();
        } catch (const std::exception& fault) {
            // Nothing may leave this thread. A connection's own faults are
            // caught where the connection is known (takeCompletion,
            // advanceGuarded); what is left is the listener's and the
            // deadlines', which hold no connection.
            if (!stopping_) logFault(log_, fault.what());
        } catch (...) {
            if (!stopping_) logFault(log_, "unknown exception");
        }
    }
}

void PipeServer::replaceInstances() {
    std::vector<UniqueFileHandle> connected;
    Error failure = listener_->replaceMissing(connected);
    // Every failure is told; the listener paces the retries (at once, then
    // with a growing pause while failures go on), and existing connections
    // and the instances still waiting are served meanwhile.
    if (failure.failed() && !stopping_) logAcceptFailure(log_, failure);
    for (UniqueFileHandle& pipe : connected) accepted(std::move(pipe));
}

void PipeServer::dispatch(OVERLAPPED* overlapped, DWORD bytes, DWORD code) {
    IoOperation& operation = *IoOperation::from(overlapped);
    if (operation.kind == IoOperation::Kind::Connect) {
        Result<UniqueFileHandle> pipe = listener_->connectEnded(operation, code);
        if (pipe.failed()) {
            if (!stopping_) logAcceptFailure(log_, pipe.error());
        } else if (*pipe) {
            accepted(std::move(*pipe));
        }
        // stop() may be waiting for the last connect to end.
        connectionsChanged_.notify_all();
        return;
    }
    takeCompletion(*static_cast<PipeConnection*>(operation.owner), Completion{operation.kind, bytes, code},
                   OnThread::Io);
}

void PipeServer::takeCompletion(PipeConnection& connection, const Completion& completion, OnThread where) noexcept {
    try {
        follow(connection, connection.complete(completion, where));
    } catch (const std::exception& fault) {
        closeAfterFault(connection, fault.what());
    } catch (...) {
        closeAfterFault(connection, "unknown exception");
    }
}

void PipeServer::accepted(UniqueFileHandle pipe) {
    if (stopping_) return;
    std::unique_ptr<PipeConnection> connection;
    try {
        connection = std::make_unique<PipeConnection>(
            std::move(pipe), listener_->pipePath(),
            ConnectionContext{log_, core_, clock_, lineTimeout_, responseTimeout_, nullptr, history_}, deadlines_,
            stopping_);
    } catch (const std::bad_alloc&) {
        // No memory for this client: its instance closes, and the next may fare better.
        logAcceptFailure(log_, Error::failure("Out of memory for a connection"));
        return;
    }
    PipeConnection& enlisted = *connection;
    enlist(std::move(connection));
    advanceGuarded(enlisted, OnThread::Io);
}

void PipeServer::enlist(std::unique_ptr<PipeConnection> connection) {
    std::lock_guard lock(connectionsMutex_);
    PipeConnection& entered = *connection;
    connections_.push_front(std::move(connection));
    entered.place = connections_.begin();
}

// The only way a connection goes: out of the list, whose entry owned it.
// Its thread has the last word on it, with nothing in flight.
void PipeServer::closeAndFree(PipeConnection& connection) noexcept {
    std::unique_ptr<PipeConnection> owned;
    {
        std::lock_guard lock(connectionsMutex_);
        owned = std::move(*connection.place);
        connections_.erase(connection.place);
    }
    owned.reset();
    connectionsChanged_.notify_all();
}

// A fault while moving a connection on (no memory for a line or a log text,
// a sink that throws) ends that connection only, and it leaves the count:
// a stop waits for every counted connection.
void PipeServer::closeAfterFault(PipeConnection& connection, std::string_view what) noexcept {
    if (!stopping_) logFault(log_, what);
    if (connection.abandon()) return;  // its ended operation's completion frees it
    closeAndFree(connection);
}

void PipeServer::advanceGuarded(PipeConnection& connection, OnThread where) noexcept {
    try {
        follow(connection, connection.advance(where));
    } catch (const std::exception& fault) {
        closeAfterFault(connection, fault.what());
    } catch (...) {
        closeAfterFault(connection, "unknown exception");
    }
}

// Does what a connection's step left to its owner. The caller owned it and
// gives it up here.
void PipeServer::follow(PipeConnection& connection, PipeConnection::Next next) {
    switch (next) {
    case PipeConnection::Next::Handed: return;
    case PipeConnection::Next::ForCommandThread:
        // Refused once the command thread is leaving: nobody would take the
        // connection from the queue, and a stop would wait for it for ever.
        if (!commands_.push(&connection)) closeAndFree(connection);
        return;
    case PipeConnection::Next::Close: return closeAndFree(connection);
    }
}

void PipeServer::runCommands() noexcept {
    // Queued connections are still taken while stopping: each is closed at
    // once, as the server no longer serves.
    while (std::optional<PipeConnection*> connection = commands_.take()) {
        advanceGuarded(**connection, OnThread::Command);
        // The deadline armed on this thread for the response's write or the
        // next line is a timeout away, and every I/O thread looks at the
        // queue again well before that (longestIoWait_): no wake is posted,
        // which would cost every core command a trip through the port.
    }
}

bool PipeServer::drained() const { return connections_.empty() && (!listener_ || listener_->pendingConnects() == 0); }

// The ended operations come back through the port, and only then may their
// connections and instances go; a connection whose completion never comes
// (a fault nobody foresaw) is given up on after the drain limit rather than
// holding the stop for ever.
void PipeServer::waitForDrain() {
    const auto giveUpAt = std::chrono::steady_clock::now() + drainLimit_;
    std::size_t left = 0;
    {
        std::unique_lock lock(connectionsMutex_);
        // Looked at again now and then as well: a connect's end is counted
        // under the listener's lock, not this one, so its signal may come
        // just before this wait begins.
        while (!drained() && std::chrono::steady_clock::now() < giveUpAt)
            connectionsChanged_.wait_for(lock, std::chrono::milliseconds(20));
        left = connections_.size();
    }
    if (left > 0) {
        logFault(log_, "stop gave up waiting for " + std::to_string(left) +
                           " connection(s) whose cancelled operations did not end within " +
                           std::to_string(drainLimit_.count()) + " ms; closing them");
    }
}

// One packet per I/O thread ends it at once. A packet the port refuses (no
// memory for it) is tried again a few times; a thread whose packet never
// came still ends at its next wake, on ioEnding_.
void PipeServer::postStopPackets() noexcept {
    ioEnding_ = true;
    constexpr int kTries = 5;
    constexpr DWORD kPauseBetweenTries = 10;
    for (std::size_t i = 0; i < ioThreads_.size(); ++i) {
        for (int attempt = 0; attempt < kTries; ++attempt) {
            if (::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr)) break;
            ::Sleep(kPauseBetweenTries);
        }
    }
}

void PipeServer::stop() noexcept {
    std::lock_guard stopLock(stopMutex_);
    if (stoppedFully_) return;
    stopping_ = true;
    if (listener_) listener_->close();
    {
        std::lock_guard lock(connectionsMutex_);
        for (const std::unique_ptr<PipeConnection>& connection : connections_) connection->endForStop();
    }
    commands_.close();
    // The command in flight finishes; its response is not written. Cannot
    // hang: every core command's waits are bounded (a stop's by its grace
    // period and the bound after its forced end, a start's by the bound of
    // its step 1 and taskkill's time limit).
    commandThread_.join();
    if (!ioThreads_.empty()) {
        try {
            waitForDrain();
        } catch (...) {
            // Out of memory for the text: the stop goes on all the same.
        }
    }
    postStopPackets();
    // Cannot hang: every I/O thread wakes at least every longestIoWait_, by
    // its packet or its wait's time-out, and then sees ioEnding_. What it may
    // be doing meanwhile (a completion, a deadline, an accept) waits for
    // nothing.
    for (OwnedThread& thread : ioThreads_) thread.join();
    // Connections given up on above. Closing a pipe does not end its I/O
    // at once, and the system writes the operation's OVERLAPPED when it
    // completes, whenever that is: such a connection's pipe is closed, and
    // its memory stays allocated for the rest of the process's life (the
    // log line above counted them). Only the I/O threads accept, so without
    // any there is nothing here.
    {
        std::lock_guard lock(connectionsMutex_);
        for (std::unique_ptr<PipeConnection>& connection : connections_) connection.release()->endForGood();
        connections_.clear();
    }
    stoppedFully_ = true;
    stopped_.notify_all();
}

void PipeServer::waitUntilStopped() {
    std::unique_lock lock(stopMutex_);
    stopped_.wait(lock, [&] { return stoppedFully_; });
}

void runPipeServer(std::string_view pipePath, LogSink& log, CoreControl& core, const LogHistory* history) {
    PipeServerOptions options;
    options.history = history;
    Result<std::unique_ptr<PipeServer>> server = PipeServer::start(pipePath, log, core, std::move(options));
    if (server.failed()) return;  // logged by start
    (*server)->waitUntilStopped();
}

}  // namespace brimlox
