#include "pipe/pipe_connection_win.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/fault_text.h"
#include "base/constants.h"
#include "base/system_error_win.h"
#include "base/write_in_pieces.h"
#include "pipe/pipe_client_account_win.h"

namespace brimlox {

namespace {

// The pages one connection takes; checked below against its size.
constexpr std::size_t kConnectionPages = 2;
constexpr std::size_t kPageSize = 4096;

ConnectionContext withClient(ConnectionContext context, const RequestClient* client) {
    context.client = client;
    return context;
}

}  // namespace

static_assert(sizeof(PipeConnection) <= kConnectionPages * kPageSize,
              "a connection outgrew its pages: its idle cost in working set grows with it");

std::string pipeTimeoutMessage(std::string_view pipePath) {
    return "Pipe IO timed out waiting for '" + std::string(pipePath) + "'";
}

void* PipeConnection::operator new(std::size_t size) {
    void* block = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void PipeConnection::operator delete(void* block) noexcept {
    if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

PipeConnection::Made PipeConnection::make(UniqueFileHandle pipe, std::string_view pipePath,
                                          const ConnectionContext& context, PipeDeadlines& deadlines,
                                          const std::atomic<bool>& stopping) {
    std::unique_ptr<PipeConnection> connection(
        new PipeConnection(std::move(pipe), pipePath, context, deadlines, stopping));
    ConnectionTurn turn(*connection);
    return Made{std::move(connection), std::move(turn)};
}

PipeConnection::PipeConnection(UniqueFileHandle pipe, std::string_view pipePath, const ConnectionContext& context,
                               PipeDeadlines& deadlines, const std::atomic<bool>& stopping)
    : pipe_(std::move(pipe)),
      pipePath_(pipePath),
      stopping_(stopping),
      conversation_(withClient(context, this)),
      // The first line's deadline runs from connecting.
      step_(conversation_.start()),
      life_(*this, deadlines, stopping) {
    readOperation_.kind = IoOperation::Kind::Read;
    readOperation_.owner = this;
    writeOperation_.kind = IoOperation::Kind::Write;
    writeOperation_.owner = this;
    skipPortOnSuccess_ =
        ::SetFileCompletionNotificationModes(pipe_.get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
}

// The life goes first (the last member): its deadline leaves the queue
// before the pipe is closed and the memory goes.
PipeConnection::~PipeConnection() = default;

std::string PipeConnection::accountSid() const { return pipeClientAccountSid(pipe_.get()); }

// Closing the pipe ends what is in flight at once: the operation then
// completes as cancelled, and the client sees its pipe broken, as it would
// once the connection is freed. Closing touches this pipe alone, where a
// cancel may not: under Wine a cancel searches every operation in flight in
// the whole process, so thousands of deadlines passing together cost time
// that grows with the square of the crowd and stalled every other client for
// seconds. Nothing uses the pipe after this; a second close finds it closed
// already.
void PipeConnection::endOperationInFlight() noexcept { pipe_.reset(); }

PipeLife::Transfer PipeConnection::startTransfer(IoOperation::Kind kind, Started& started) {
    OwnedOperation<PipeConnection>& operation = kind == IoOperation::Kind::Read ? readOperation_ : writeOperation_;
    operation.overlapped = OVERLAPPED{};
    BOOL done = FALSE;
    if (kind == IoOperation::Kind::Read) {
        done = ::ReadFile(pipe_.get(), readBuffer_.data(), static_cast<DWORD>(readBuffer_.size()), nullptr,
                          &operation.overlapped);
    } else {
        // A long answer goes in pieces, each written in turn under the same
        // deadline (writeRest): one write of more than 64 KiB can end the
        // writing process under Wine (base/write_in_pieces.h).
        const std::size_t left = step_.bytes.size() - written_;
        done = ::WriteFile(pipe_.get(), step_.bytes.data() + written_,
                           static_cast<DWORD>(std::min(left, kLargestPipeWrite)), nullptr, &operation.overlapped);
    }
    // Pending, or done at once without the mode: the completion comes through the port.
    const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
    if (!done && code != ERROR_IO_PENDING) {
        started.failure = code;
        return PipeLife::Transfer::Failed;
    }
    if (!done || !skipPortOnSuccess_) return PipeLife::Transfer::Pending;
    ::GetOverlappedResult(pipe_.get(), &operation.overlapped, &started.bytes, FALSE);
    return PipeLife::Transfer::Done;
}

// The one place a connection is handed to an operation. Once the life says
// InFlight, the operation's completion owns the connection: another I/O
// thread may take it, move the connection on and free it before this thread
// runs another line. So the turn goes with it, and nothing is given back.
std::optional<ConnectionTurn> PipeConnection::startOperation(ConnectionTurn turn, IoOperation::Kind kind,
                                                             Started& started) {
    PipeConnection& connection = *turn;
    started.start =
        connection.life_.start(connection.step_.deadline, [&] { return connection.startTransfer(kind, started); });
    if (started.start == Start::InFlight) return std::nullopt;
    return turn;
}

// Writes what is left of the response until it is all taken or a write
// stays in flight.
std::optional<ConnectionTurn> PipeConnection::writeRest(ConnectionTurn turn, Started& started) {
    for (;;) {
        std::optional<ConnectionTurn> back = startOperation(std::move(turn), IoOperation::Kind::Write, started);
        if (!back || started.start != Start::Done) return back;
        PipeConnection& connection = **back;
        connection.written_ += started.bytes;
        if (connection.written_ >= connection.step_.bytes.size()) return back;
        if (started.bytes == 0) {
            // The pipe took nothing and would take nothing again.
            started.start = Start::Failed;
            started.failure = ERROR_WRITE_FAULT;
            return back;
        }
        turn = std::move(*back);
    }
}

std::optional<ConnectionTurn> PipeConnection::read(ConnectionTurn turn) {
    Started started;
    std::optional<ConnectionTurn> back = startOperation(std::move(turn), IoOperation::Kind::Read, started);
    if (back) (*back)->readStarted(started);
    return back;
}

void PipeConnection::readStarted(const Started& started) {
    switch (started.start) {
    case Start::Done: step_ = conversation_.bytesRead(bytesRead(started.bytes)); return;
    case Start::Closed: step_ = readEnded(ERROR_OPERATION_ABORTED, life_.closeReason()); return;
    case Start::Failed: step_ = readEnded(started.failure, std::nullopt); return;
    case Start::InFlight: return;
    }
}

std::optional<ConnectionTurn> PipeConnection::write(ConnectionTurn turn) {
    turn->written_ = 0;
    Started started;
    std::optional<ConnectionTurn> back = writeRest(std::move(turn), started);
    if (!back) return back;
    PipeConnection& connection = **back;
    switch (started.start) {
    case Start::Done: connection.step_ = connection.writeEnded(true, ERROR_SUCCESS, std::nullopt); break;
    case Start::Closed:
        connection.step_ = connection.writeEnded(false, ERROR_OPERATION_ABORTED, connection.life_.closeReason());
        break;
    case Start::Failed: connection.step_ = connection.writeEnded(false, started.failure, std::nullopt); break;
    case Start::InFlight: break;
    }
    return back;
}

// A fault can only come while this thread holds the turn: once an operation
// is in flight, every step only returns.
PipeConnection::Next PipeConnection::faulted(const char* what) noexcept {
    Faulted fault;
    try {
        fault.what = what;
    } catch (...) {
        // No memory for the text: the connection is closed all the same.
    }
    // With nothing in flight the holder frees it; otherwise the completion does.
    if (!life_.close(CloseReason::Fault)) fault.turn.emplace(ConnectionTurn(*this));
    return fault;
}

PipeConnection::Next PipeConnection::advance(ConnectionTurn turn, OnThread where) noexcept {
    PipeConnection& connection = *turn;
    try {
        return advanceSteps(std::move(turn), where);
    } catch (...) {
        return connection.faulted(currentFaultText());
    }
}

PipeConnection::Next PipeConnection::advanceSteps(ConnectionTurn turn, OnThread where) {
    for (;;) {
        PipeConnection& connection = *turn;
        if (connection.stopping_.load()) return Finished{std::move(turn)};
        std::optional<ConnectionTurn> back;
        switch (connection.step_.kind) {
        case Conversation::Step::Kind::Close: return Finished{std::move(turn)};
        case Conversation::Step::Kind::RunCoreCommand:
            if (where == OnThread::Io) return ForCommandThread{std::move(turn)};
            connection.step_ = connection.conversation_.runCoreCommand();
            continue;
        case Conversation::Step::Kind::Read: back = read(std::move(turn)); break;
        case Conversation::Step::Kind::Write: back = write(std::move(turn)); break;
        }
        if (!back) return Handed{};
        turn = std::move(*back);
    }
}

// A zero-byte write by the client is no data and no end: the conversation
// simply reads again.
std::string_view PipeConnection::bytesRead(DWORD bytes) const {
    return {readBuffer_.data(), std::min<std::size_t>(bytes, readBuffer_.size())};
}

Conversation::Step PipeConnection::readEnded(DWORD code, std::optional<CloseReason> closed) {
    using ReadEnd = Conversation::ReadEnd;
    // The connection was closed for the deadline: the line is late, even if
    // some of its bytes came as the deadline passed.
    if (closed == CloseReason::DeadlinePassed)
        return conversation_.readEnded(ReadEnd::Failed, pipeTimeoutMessage(pipePath_));
    if (closed || stopping_.load() || code == ERROR_OPERATION_ABORTED)
        return conversation_.readEnded(ReadEnd::Stopped, {});
    // The client closed its end: how a conversation normally ends.
    if (code == ERROR_BROKEN_PIPE) return conversation_.readEnded(ReadEnd::ClientLeft, {});
    return conversation_.readEnded(ReadEnd::Failed, systemError(code).message());
}

Conversation::Step PipeConnection::writeEnded(bool whole, DWORD code, std::optional<CloseReason> closed) {
    using WriteEnd = Conversation::WriteEnd;
    // Closed for the deadline, even if the write's end was on its way as it
    // passed: the connection is over either way.
    if (closed == CloseReason::DeadlinePassed)
        return conversation_.writeEnded(WriteEnd::NotTaken, pipeTimeoutMessage(pipePath_));
    if (whole) return conversation_.writeEnded(WriteEnd::Taken, {});
    if (closed || stopping_.load() || code == ERROR_OPERATION_ABORTED)
        return conversation_.writeEnded(WriteEnd::Stopped, {});
    return conversation_.writeEnded(WriteEnd::Failed, systemError(code).message());
}

PipeConnection::Next PipeConnection::complete(IoOperation& operation, const Completion& completion,
                                              OnThread where) noexcept {
    // The completion owns the connection now, and gives its thread the turn.
    PipeConnection& connection = *ownedBy<PipeConnection>(operation);
    try {
        return completeSteps(ConnectionTurn(connection), completion, where);
    } catch (...) {
        return connection.faulted(currentFaultText());
    }
}

PipeConnection::Next PipeConnection::completeSteps(ConnectionTurn turn, const Completion& completion, OnThread where) {
    const std::optional<CloseReason> closed = turn->life_.operationEnded();
    // Given up after a fault: the conversation is not told, the connection just goes.
    if (closed == CloseReason::Fault) return Finished{std::move(turn)};
    if (completion.kind == IoOperation::Kind::Write) return completeWrite(std::move(turn), completion, closed, where);
    turn->completeRead(completion, closed);
    return advanceSteps(std::move(turn), where);
}

void PipeConnection::completeRead(const Completion& completion, std::optional<CloseReason> closed) {
    step_ = completion.code == ERROR_SUCCESS && closed != CloseReason::DeadlinePassed
                ? conversation_.bytesRead(bytesRead(completion.bytes))
                : readEnded(completion.code, closed);
}

PipeConnection::Next PipeConnection::completeWrite(ConnectionTurn turn, const Completion& completion,
                                                   std::optional<CloseReason> closed, OnThread where) {
    if (completion.code == ERROR_SUCCESS) turn->written_ += completion.bytes;
    bool whole = turn->written_ >= turn->step_.bytes.size();
    DWORD code = completion.code;
    if (!closed && code == ERROR_SUCCESS && !whole && completion.bytes > 0) {
        // Part of a long answer was taken; the rest goes on under the same deadline.
        Started started;
        std::optional<ConnectionTurn> back = writeRest(std::move(turn), started);
        if (!back) return Handed{};
        turn = std::move(*back);
        switch (started.start) {
        case Start::Done: whole = true; break;
        case Start::Closed:
            code = ERROR_OPERATION_ABORTED;
            closed = turn->life_.closeReason();
            break;
        case Start::Failed: code = started.failure; break;
        case Start::InFlight: break;
        }
    }
    turn->step_ = turn->writeEnded(whole, code, closed);
    return advanceSteps(std::move(turn), where);
}

}  // namespace brimlox
