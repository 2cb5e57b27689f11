#include "pipe/pipe_server_win.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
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
// queue again. Deadlines armed on the command thread are 30 seconds ahead, so
// they are seen in good time without a wake for each of them.
constexpr std::chrono::milliseconds kLongestIoWait{5000};

std::size_t ioThreadsFor(unsigned processors) {
    return std::clamp<std::size_t>(processors, 1, PipeServer::kMostIoThreads);
}

void logAcceptFailure(LogSink& log, const Error& failure) noexcept {
    try {
        log.warning("Failed to accept connection: " + failure.message());
    } catch (...) {
        // Out of memory even for the line: the next client may fare better.
    }
}

}  // namespace

Result<std::unique_ptr<PipeServer>> PipeServer::start(std::string_view pipePath, LogSink& log, CoreControl& core,
                                                      PipeInstanceFactory makeInstance) {
    const std::size_t ioThreads = ioThreadsFor(std::thread::hardware_concurrency());
    UniqueHandle port(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(ioThreads)));
    if (!port) {
        Error failure = lastSystemError();
        log.error("Failed to create named pipe: " + failure.message());
        return failure;
    }
    auto server = std::make_unique<PipeServer>(StartKey{}, std::move(port), log, core);
    Result<std::unique_ptr<PipeListener>> listener =
        PipeListener::listen(pipePath, server->port_.get(), std::move(makeInstance));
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

PipeServer::PipeServer(StartKey, UniqueHandle port, LogSink& log, CoreControl& core)
    : port_(std::move(port)), log_(log), core_(core) {}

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
    const DWORD untilDue = due ? waitMillisecondsUntil(*due, std::chrono::steady_clock::now()) : INFINITE;
    return std::min<DWORD>(untilDue, kLongestIoWait.count());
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
            else if (done && key == kStopKey)
                return;
            deadlines_.expire(clock_.monotonicNow());
            replaceInstances();
        } catch (const std::exception& fault) {
            // Nothing may leave this thread; the connection at fault is lost
            // with its memory rather than the server with all of them.
            if (!stopping_) log_.warning(std::string("IPC server fault: ") + fault.what());
        } catch (...) {
            if (!stopping_) log_.warning("IPC server fault");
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
    auto& connection = *static_cast<PipeConnection*>(operation.owner);
    switch (connection.complete(Completion{operation.kind, bytes, code})) {
    case PipeConnection::Next::Continue: advance(connection, OnThread::Io); return;
    case PipeConnection::Next::Close: finish(connection); return;
    case PipeConnection::Next::Handed: return;
    }
}

void PipeServer::accepted(UniqueFileHandle pipe) {
    if (stopping_) return;
    std::unique_ptr<PipeConnection> connection;
    try {
        connection = std::make_unique<PipeConnection>(std::move(pipe), listener_->pipePath(),
                                                      ConnectionContext{log_, core_, clock_}, deadlines_, stopping_);
    } catch (const std::bad_alloc&) {
        // No memory for this client: its instance closes, and the next may fare better.
        logAcceptFailure(log_, Error::failure("Out of memory for a connection"));
        return;
    }
    enlist(*connection);
    advance(*connection.release(), OnThread::Io);  // owned by the list until finish()
}

void PipeServer::enlist(PipeConnection& connection) {
    std::lock_guard lock(connectionsMutex_);
    connection.next = connections_;
    if (connections_ != nullptr) connections_->previous = &connection;
    connections_ = &connection;
    ++connectionCount_;
}

void PipeServer::finish(PipeConnection& connection) noexcept {
    {
        std::lock_guard lock(connectionsMutex_);
        if (connection.previous != nullptr) connection.previous->next = connection.next;
        if (connection.next != nullptr) connection.next->previous = connection.previous;
        if (connections_ == &connection) connections_ = connection.next;
        --connectionCount_;
    }
    delete &connection;
    connectionsChanged_.notify_all();
}

// Moves a connection on until an operation is in flight, it waits for the
// command thread, or it is over. The caller owns it and gives it up here.
void PipeServer::advance(PipeConnection& connection, OnThread where) {
    for (;;) {
        if (stopping_) return finish(connection);
        if (connection.wantsConversation()) {
            if (where == OnThread::Io && connection.route() == RequestRoute::CoreCommand)
                return queueCommand(connection);
            switch (connection.converse()) {
            case PipeConnection::Next::Continue: continue;
            case PipeConnection::Next::Close: return finish(connection);
            case PipeConnection::Next::Handed: return;
            }
        }
        if (connection.takeNextLine()) continue;
        switch (connection.startRead()) {
        case PipeConnection::Started::InFlight: return;
        case PipeConnection::Started::Data: continue;
        case PipeConnection::Started::Stopping: return finish(connection);
        case PipeConnection::Started::Ended: continue;  // the conversation is told
        }
    }
}

void PipeServer::queueCommand(PipeConnection& connection) {
    {
        std::lock_guard lock(commandsMutex_);
        commands_.push_back(&connection);
    }
    ::WakeConditionVariable(&commandsChanged_);
}

void PipeServer::runCommands() noexcept {
    for (;;) {
        PipeConnection* connection = nullptr;
        {
            std::lock_guard lock(commandsMutex_);
            while (!commandsStopping_ && commands_.empty())
                ::SleepConditionVariableSRW(&commandsChanged_, commandsMutex_.native(), INFINITE, 0);
            // Queued connections are still taken while stopping: each is
            // closed at once, as the server no longer serves.
            if (commands_.empty()) return;
            connection = commands_.front();
            commands_.pop_front();
        }
        try {
            advance(*connection, OnThread::Command);
        } catch (const std::exception& fault) {
            if (!stopping_) log_.warning(std::string("IPC server fault: ") + fault.what());
        } catch (...) {
            if (!stopping_) log_.warning("IPC server fault");
        }
        // The deadline armed on this thread for the response's write or the
        // next line is 30 seconds away, and every I/O thread looks at the
        // queue again well before that (kLongestIoWait): no wake is posted,
        // which would cost every core command a trip through the port.
    }
}

bool PipeServer::drained() const { return connectionCount_ == 0 && (!listener_ || listener_->pendingConnects() == 0); }

void PipeServer::stop() noexcept {
    std::lock_guard stopLock(stopMutex_);
    if (stoppedFully_) return;
    stopping_ = true;
    if (listener_) listener_->close();
    {
        std::lock_guard lock(connectionsMutex_);
        for (PipeConnection* connection = connections_; connection != nullptr; connection = connection->next)
            connection->cancelForStop();
    }
    {
        std::lock_guard lock(commandsMutex_);
        commandsStopping_ = true;
    }
    ::WakeAllConditionVariable(&commandsChanged_);
    // The command in flight finishes; its response is not written.
    commandThread_.join();
    if (!ioThreads_.empty()) {
        // The cancelled operations end through the port, and only then may
        // their connections and instances go.
        // Looked at again now and then as well: a connect's end is counted
        // under the listener's lock, not this one, so its signal may come
        // just before this wait begins.
        std::unique_lock lock(connectionsMutex_);
        while (!drained()) connectionsChanged_.wait_for(lock, std::chrono::milliseconds(20));
    }
    for (std::size_t i = 0; i < ioThreads_.size(); ++i) ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr);
    for (OwnedThread& thread : ioThreads_) thread.join();
    // Connections nobody could move on any more (no I/O thread ever ran).
    while (connections_ != nullptr) finish(*connections_);
    stoppedFully_ = true;
    stopped_.notify_all();
}

void PipeServer::waitUntilStopped() {
    std::unique_lock lock(stopMutex_);
    stopped_.wait(lock, [&] { return stoppedFully_; });
}

void runPipeServer(std::string_view pipePath, LogSink& log, CoreControl& core) {
    Result<std::unique_ptr<PipeServer>> server = PipeServer::start(pipePath, log, core);
    if (server.failed()) return;  // logged by start
    (*server)->waitUntilStopped();
}

}  // namespace brimlox
