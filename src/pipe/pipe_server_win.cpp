#include "pipe/pipe_server_win.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "base/fault_text.h"
#include "base/deadline.h"
#include "base/system_error_win.h"

namespace brimlox {

namespace {

// Completion keys of the packets the server posts to itself; every pipe
// operation completes with key 0 and is told apart by its IoOperation.
constexpr ULONG_PTR kStopKey = 1;  // one I/O thread ends
constexpr ULONG_PTR kWakeKey = 2;  // one I/O thread looks at the deadlines again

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
        PipeListener::listen(pipePath, server->port_.get(), server->clock_, std::move(options.makeInstance));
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
      clock_(options.clock != nullptr ? *options.clock : systemClock()),
      lineTimeout_(options.lineTimeout),
      responseTimeout_(options.responseTimeout),
      history_(options.history),
      drainLimit_(options.drainLimit),
      onThreadEnd_(options.onThreadEnd) {}

Error PipeServer::startThreads(std::size_t ioThreads) {
    Result<OwnedThread> commands =
        OwnedThread::start([this] { runThread("command thread", &PipeServer::runCommands); });
    if (commands.failed()) return commands.error();
    commandThread_ = std::move(*commands);
    for (std::size_t i = 0; i < ioThreads; ++i) {
        Result<OwnedThread> io = OwnedThread::start([this] { runThread("I/O thread", &PipeServer::runIo); });
        if (io.failed()) return io.error();
        ioThreads_.push_back(std::move(*io));
    }
    return {};
}

// How long an I/O thread may wait for the next completion: until the
// earliest deadline, or the next attempt to replace a missing instance; with
// neither, until a completion comes. Both times are read on the server's
// clock, as is now.
DWORD PipeServer::waitMilliseconds() const {
    std::optional<MonotonicTime> due = deadlines_.earliest();
    if (listener_) {
        const std::optional<MonotonicTime> replacement = listener_->nextReplacement();
        if (replacement && (!due || *replacement < *due)) due = replacement;
    }
    return due ? waitMillisecondsUntil(*due, clock_.monotonicNow()) : INFINITE;
}

// The edge of every thread of the server. Each body catches its connections'
// and its own faults and goes on; one that still ends while the server
// serves leaves part of it unserved (no command runs, or fewer completions
// are taken), which is told, and passed on to whoever runs the server.
void PipeServer::runThread(std::string_view role, void (PipeServer::*body)()) noexcept {
    std::string why = "returned";
    try {
        (this->*body)();
    } catch (...) {
        why = currentFaultText();
    }
    if (stopping_) return;
    try {
        log_.error("IPC server: the " + std::string(role) + " ended while serving: " + why);
    } catch (...) {
        // Out of memory even for the line: the call below still tells.
    }
    if (onThreadEnd_) onThreadEnd_();
}

void PipeServer::runIo() {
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
            // Otherwise a wake (kWakeKey) or the wait's time-out: the
            // deadlines and the instances are looked at below.
            // One slice per turn: the rest is due at once, so the next turn
            // comes without a wait, after one completion of whoever's is next.
            deadlines_.expire(clock_.monotonicNow());
            replaceInstances();
        } catch (...) {
            // Nothing may leave this thread. A connection's own faults are
            // caught by the connection, which closes itself and says so
            // (PipeConnection::Faulted); what is left is the listener's and
            // the deadlines', which hold no connection.
            if (!stopping_) logFault(log_, currentFaultText());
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
        // stop() may be waiting for the last connect to end. Its count is
        // kept under the listener's lock, not this one: taking this one
        // before the signal means the stop is either still to look at the
        // count, or already waiting for the signal.
        { std::lock_guard lock(connectionsMutex_); }
        connectionsChanged_.notify_all();
        return;
    }
    follow(PipeConnection::complete(operation, Completion{operation.kind, bytes, code}, OnThread::Io));
}

void PipeServer::accepted(UniqueFileHandle pipe) {
    if (stopping_) return;
    std::optional<PipeConnection::Made> made;
    try {
        made.emplace(PipeConnection::make(std::move(pipe), listener_->pipePath(),
                                          ConnectionContext{log_, core_, clock_, lineTimeout_, responseTimeout_,
                                                            nullptr, history_, &coreCommandsUnderWay_},
                                          deadlines_, stopping_));
    } catch (const std::bad_alloc&) {
        // No memory for this client: its instance closes, and the next may fare better.
        logAcceptFailure(log_, Error::failure("Out of memory for a connection"));
        return;
    }
    enlist(std::move(made->connection));
    follow(PipeConnection::advance(std::move(made->turn), OnThread::Io));
}

void PipeServer::enlist(std::unique_ptr<PipeConnection> connection) {
    std::lock_guard lock(connectionsMutex_);
    const PipeConnection* key = connection.get();
    connections_.emplace(key, std::move(connection));
}

// The only way a connection goes: out of the list, whose entry owned it.
// The turn's holder has the last word on it, with nothing in flight.
void PipeServer::closeAndFree(ConnectionTurn turn) noexcept {
    const PipeConnection* const key = &*turn;
    std::unique_ptr<PipeConnection> owned;
    {
        std::lock_guard lock(connectionsMutex_);
        const auto entry = connections_.find(key);
        owned = std::move(entry->second);
        connections_.erase(entry);
    }
    owned.reset();
    connectionsChanged_.notify_all();
}

// Does what a connection's step left to the holder of its turn, which gives
// the turn up here. A fault (no memory for a line or a log text, a sink that
// throws) ends that connection only, and it leaves the count: a stop waits
// for every counted connection.
void PipeServer::follow(PipeConnection::Next next) noexcept {
    if (auto* queued = std::get_if<PipeConnection::ForCommandThread>(&next)) {
        queueForCommandThread(std::move(queued->turn));
    } else if (auto* finished = std::get_if<PipeConnection::Finished>(&next)) {
        closeAndFree(std::move(finished->turn));
    } else if (auto* fault = std::get_if<PipeConnection::Faulted>(&next)) {
        if (!stopping_ && !fault->what.empty()) logFault(log_, fault->what);
        if (fault->turn) closeAndFree(std::move(*fault->turn));
    }
    // Handed: the operation in flight holds the connection; nothing is left here.
}

// Refused once the command thread is leaving (nobody would take the
// connection from the queue, and a stop would wait for it for ever) or when
// the queue has no memory for it: the connection is then freed here. The
// queue closes only once the server is stopping, so a refusal before that
// was for memory, a fault like any other.
void PipeServer::queueForCommandThread(ConnectionTurn turn) noexcept {
    ++coreCommandsUnderWay_;
    if (std::optional<ConnectionTurn> refused = commands_.push(std::move(turn))) {
        --coreCommandsUnderWay_;
        if (!stopping_) logFault(log_, std::bad_alloc().what());
        closeAndFree(std::move(*refused));
    }
}

void PipeServer::runCommands() {
    // Queued connections are still taken while stopping: each is closed at
    // once, as the server no longer serves.
    while (std::optional<ConnectionTurn> turn = commands_.take()) {
        const std::optional<MonotonicTime> earliestBefore = deadlines_.earliest();
        follow(PipeConnection::advance(std::move(*turn), OnThread::Command));
        --coreCommandsUnderWay_;
        wakeForEarlierDeadline(earliestBefore);
    }
}

// The I/O threads wait until the earliest deadline they saw; one armed here
// (a response's write, the next line) they do not see. Nearly always it is a
// timeout away, later than one already armed, and then no wake is needed,
// which saves nearly every core command a trip through the port. Only one
// earlier than every other armed posts a wake, for one I/O thread to wait
// again with it in view.
void PipeServer::wakeForEarlierDeadline(std::optional<MonotonicTime> earliestBefore) noexcept {
    const std::optional<MonotonicTime> earliest = deadlines_.earliest();
    if (!earliest || (earliestBefore && *earliest >= *earliestBefore)) return;
    // A wake the port refuses (no memory for it) leaves the deadline late,
    // not lost: it is acted on at the next completion of any connection.
    ::PostQueuedCompletionStatus(port_.get(), 0, kWakeKey, nullptr);
}

bool PipeServer::drained() const { return connections_.empty() && (!listener_ || listener_->pendingConnects() == 0); }

// The ended operations come back through the port, and only then may their
// connections and instances go; a connection whose completion never comes
// (a fault nobody foresaw) is given up on after the drain limit rather than
// holding the stop for ever.
void PipeServer::waitForDrain() {
    const MonotonicTime giveUpAt = clock_.monotonicNow() + drainLimit_;
    std::size_t left = 0;
    {
        std::unique_lock lock(connectionsMutex_);
        (void)clock_.waitUntil(lock, connectionsChanged_, giveUpAt, [this] { return drained(); });
        left = connections_.size();
    }
    if (left > 0) {
        logFault(log_, "stop gave up waiting for " + std::to_string(left) +
                           " connection(s) whose cancelled operations did not end within " +
                           std::to_string(drainLimit_.count()) + " ms; closing them");
    }
}

// One packet per I/O thread ends it at once. A packet the port refuses (no
// memory for it) is tried again a few times. An idle I/O thread waits
// without a time limit, so one whose packet never came could wait for ever:
// then the port itself is closed, which ends every wait on it with a failure
// (and any later one at once), and each thread ends on ioEnding_. The
// handle's value stays in port_ until the threads are joined (releaseClosedPort).
void PipeServer::postStopPackets() noexcept {
    ioEnding_ = true;
    constexpr int kTries = 5;
    constexpr std::chrono::milliseconds kPauseBetweenTries{10};
    for (std::size_t i = 0; i < ioThreads_.size(); ++i) {
        bool posted = false;
        for (int attempt = 0; attempt < kTries && !posted; ++attempt) {
            posted = ::PostQueuedCompletionStatus(port_.get(), 0, kStopKey, nullptr) != FALSE;
            // The system's own moment to find memory: real time, whatever the server's clock.
            if (!posted) systemClock().sleepFor(kPauseBetweenTries);
        }
        if (!posted) {
            portClosedForStop_ = ::CloseHandle(port_.get()) != FALSE;
            return;
        }
    }
}

// After the I/O threads are joined: a port closed to end them is not closed
// a second time by its owner.
void PipeServer::releaseClosedPort() noexcept {
    if (portClosedForStop_) (void)port_.release();
}

void PipeServer::stop() noexcept {
    std::lock_guard stopLock(stopMutex_);
    if (stoppedFully_) return;
    stopping_ = true;
    if (listener_) listener_->close();
    {
        std::lock_guard lock(connectionsMutex_);
        for (const auto& [key, connection] : connections_) connection->close(CloseReason::Stop);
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
    // Cannot hang: every I/O thread takes its packet, or, should one have
    // been refused, its wait on the closed port fails and it ends on
    // ioEnding_. What it may be doing meanwhile (a completion, a deadline, an
    // accept) waits for nothing.
    for (OwnedThread& thread : ioThreads_) thread.join();
    releaseClosedPort();
    // Connections given up on above, each with its operation in flight
    // (every thread that could own one has ended). Closing a pipe does not
    // end its I/O at once, and the system writes the operation's OVERLAPPED
    // when it completes, whenever that is: such a connection is closed
    // (again: closing twice does nothing more), and its memory stays
    // allocated for the rest of the process's life (the log line above
    // counted them). Only the I/O threads accept, so without any there is
    // nothing here.
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto& [key, connection] : connections_) connection.release()->close(CloseReason::Stop);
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
