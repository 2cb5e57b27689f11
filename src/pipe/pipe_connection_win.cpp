#include "pipe/pipe_connection_win.h"

#include <algorithm>
#include <new>
#include <utility>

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

void OperationDeadlines::arm(PipeConnection& connection, Slot& slot, MonotonicTime deadline) {
    std::lock_guard lock(mutex_);
    slot.deadline_ = deadline;
    queue_.add(deadline, &connection);
}

void OperationDeadlines::disarm(PipeConnection& connection, Slot& slot) {
    std::lock_guard lock(mutex_);
    if (!slot.deadline_) return;
    queue_.remove(*slot.deadline_, &connection);
    slot.deadline_.reset();
}

bool OperationDeadlines::expire(MonotonicTime now) {
    std::lock_guard lock(mutex_);
    for (std::size_t acted = 0; acted < kExpirySlice; ++acted) {
        std::optional<PipeConnection*> due = queue_.popDue(now);
        if (!due) return false;
        (*due)->deadline_.deadline_.reset();
        (*due)->deadlinePassed();
    }
    const std::optional<MonotonicTime> next = queue_.earliest();
    return next && *next <= now;
}

std::optional<MonotonicTime> OperationDeadlines::earliest() const {
    std::lock_guard lock(mutex_);
    return queue_.earliest();
}

void* PipeConnection::operator new(std::size_t size) {
    void* block = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void PipeConnection::operator delete(void* block) noexcept {
    if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

PipeConnection::PipeConnection(UniqueFileHandle pipe, std::string_view pipePath, const ConnectionContext& context,
                               OperationDeadlines& deadlines, const std::atomic<bool>& stopping)
    : pipe_(std::move(pipe)),
      pipePath_(pipePath),
      deadlines_(deadlines),
      stopping_(stopping),
      conversation_(withClient(context, this)),
      // The first line's deadline runs from connecting.
      step_(conversation_.start()) {
    readOperation_.kind = IoOperation::Kind::Read;
    readOperation_.owner = this;
    writeOperation_.kind = IoOperation::Kind::Write;
    writeOperation_.owner = this;
    skipPortOnSuccess_ =
        ::SetFileCompletionNotificationModes(pipe_.get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
}

// A deadline left armed (a fault between arming and starting) is taken out
// first: the queue must never reach freed memory. Taking the deadlines' lock
// also waits for an expiry that is closing this connection right now.
PipeConnection::~PipeConnection() {
    deadlines_.disarm(*this, deadline_);
    pipe_.reset();
}

std::string PipeConnection::accountSid() const { return pipeClientAccountSid(pipe_.get()); }

bool PipeConnection::close(Reason reason) noexcept {
    std::lock_guard lock(lock_);
    return closeLocked(reason);
}

bool PipeConnection::closeLocked(Reason reason) noexcept {
    if (!closing_) closing_ = reason;
    if (inFlight_ == 0) return false;
    // Closing the pipe ends what is in flight at once: the operation then
    // completes as cancelled, and the client sees its pipe broken, as it
    // would once the connection is freed. Closing touches this pipe alone,
    // where a cancel may not: under Wine a cancel searches every operation
    // in flight in the whole process, so thousands of deadlines passing
    // together cost time that grows with the square of the crowd and
    // stalled every other client for seconds. Nothing uses the pipe after
    // this; a second close finds it closed already.
    pipe_.reset();
    return true;
}

void PipeConnection::deadlinePassed() noexcept {
    std::lock_guard lock(lock_);
    // Its operation ended at once, as the deadline passed: nothing to end.
    if (!awaitingDeadline_) return;
    closeLocked(Reason::DeadlinePassed);
}

BOOL PipeConnection::startTransfer(OwnedOperation<PipeConnection>& operation) {
    operation.overlapped = OVERLAPPED{};
    if (operation.kind == IoOperation::Kind::Read)
        return ::ReadFile(pipe_.get(), readBuffer_.data(), static_cast<DWORD>(readBuffer_.size()), nullptr,
                          &operation.overlapped);
    // A long answer goes in pieces, each written in turn under the same
    // deadline (writeRest): one write of more than 64 KiB can end the
    // writing process under Wine (base/write_in_pieces.h).
    const std::size_t left = step_.bytes.size() - written_;
    return ::WriteFile(pipe_.get(), step_.bytes.data() + written_,
                       static_cast<DWORD>(std::min(left, kLargestPipeWrite)), nullptr, &operation.overlapped);
}

PipeConnection::OperationStart PipeConnection::startOperation(OwnedOperation<PipeConnection>& operation,
                                                              MonotonicTime deadline, DWORD& failure, DWORD& bytes) {
    {
        // Marked before the deadline is armed, so that a deadline passing
        // before the operation has started still closes the connection.
        std::lock_guard lock(lock_);
        if (closing_ || stopping_.load()) return OperationStart::Closed;
        awaitingDeadline_ = true;
    }
    deadlines_.arm(*this, deadline_, deadline);
    std::unique_lock lock(lock_);
    if (closing_ || stopping_.load()) {
        awaitingDeadline_ = false;
        lock.unlock();
        deadlines_.disarm(*this, deadline_);
        return OperationStart::Closed;
    }
    const BOOL done = startTransfer(operation);
    // Pending, or done at once without the mode: the completion comes through the port.
    const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
    if ((done && skipPortOnSuccess_) || (!done && code != ERROR_IO_PENDING)) {
        awaitingDeadline_ = false;
        lock.unlock();
        deadlines_.disarm(*this, deadline_);
        if (!done) {
            failure = code;
            return OperationStart::Failed;
        }
        ::GetOverlappedResult(pipe_.get(), &operation.overlapped, &bytes, FALSE);
        return OperationStart::Done;
    }
    // The caller's rule. Once the lock is let go, the operation's completion
    // owns the connection: another I/O thread may take it, move the
    // connection on and free it before this thread runs another line. So
    // nothing after InFlight touches the connection: every caller returns
    // at once, up to Next::Handed, and whoever takes Handed drops the
    // reference it held.
    ++inFlight_;
    return OperationStart::InFlight;
}

// The completion is in the owner's hands: nothing is in flight any more, and
// the deadline is taken out. Returns why the connection was closed, if it was.
std::optional<PipeConnection::Reason> PipeConnection::operationEnded() noexcept {
    std::optional<Reason> closed;
    {
        std::lock_guard lock(lock_);
        --inFlight_;
        awaitingDeadline_ = false;
        closed = closing_;
    }
    deadlines_.disarm(*this, deadline_);
    return closed;
}

// Writes what is left of the response until it is all taken or a write
// stays in flight.
PipeConnection::OperationStart PipeConnection::writeRest(DWORD& failure) {
    for (;;) {
        DWORD bytes = 0;
        const OperationStart started = startOperation(writeOperation_, step_.deadline, failure, bytes);
        if (started != OperationStart::Done) return started;
        written_ += bytes;
        if (written_ >= step_.bytes.size()) return OperationStart::Done;
        if (bytes == 0) {
            failure = ERROR_WRITE_FAULT;  // the pipe took nothing and would take nothing again
            return OperationStart::Failed;
        }
    }
}

PipeConnection::Next PipeConnection::advance(OnThread where) {
    for (;;) {
        if (stopping_.load()) return Next::Close;
        std::optional<Conversation::Step> next;
        switch (step_.kind) {
        case Conversation::Step::Kind::Close: return Next::Close;
        case Conversation::Step::Kind::RunCoreCommand:
            if (where == OnThread::Io) return Next::ForCommandThread;
            next = conversation_.runCoreCommand();
            break;
        case Conversation::Step::Kind::Read: next = read(); break;
        case Conversation::Step::Kind::Write: next = write(); break;
        }
        if (!next) return Next::Handed;
        step_ = *next;
    }
}

std::optional<PipeConnection::Reason> PipeConnection::closeReason() noexcept {
    std::lock_guard lock(lock_);
    return closing_;
}

std::optional<Conversation::Step> PipeConnection::read() {
    DWORD failure = ERROR_SUCCESS;
    DWORD bytes = 0;
    switch (startOperation(readOperation_, step_.deadline, failure, bytes)) {
    case OperationStart::InFlight: return std::nullopt;
    case OperationStart::Done: return conversation_.bytesRead(bytesRead(bytes));
    case OperationStart::Closed: return readEnded(ERROR_OPERATION_ABORTED, closeReason());
    case OperationStart::Failed: break;
    }
    return readEnded(failure, std::nullopt);
}

std::optional<Conversation::Step> PipeConnection::write() {
    written_ = 0;
    DWORD failure = ERROR_SUCCESS;
    switch (writeRest(failure)) {
    case OperationStart::InFlight: return std::nullopt;
    case OperationStart::Done: return writeEnded(true, ERROR_SUCCESS, std::nullopt);
    case OperationStart::Closed: return writeEnded(false, ERROR_OPERATION_ABORTED, closeReason());
    case OperationStart::Failed: break;
    }
    return writeEnded(false, failure, std::nullopt);
}

// A zero-byte write by the client is no data and no end: the conversation
// simply reads again.
std::string_view PipeConnection::bytesRead(DWORD bytes) const {
    return {readBuffer_.data(), std::min<std::size_t>(bytes, readBuffer_.size())};
}

Conversation::Step PipeConnection::readEnded(DWORD code, std::optional<Reason> closed) {
    using ReadEnd = Conversation::ReadEnd;
    // The connection was closed for the deadline: the line is late, even if
    // some of its bytes came as the deadline passed.
    if (closed == Reason::DeadlinePassed)
        return conversation_.readEnded(ReadEnd::Failed, pipeTimeoutMessage(pipePath_));
    if (closed || stopping_.load() || code == ERROR_OPERATION_ABORTED)
        return conversation_.readEnded(ReadEnd::Stopped, {});
    // The client closed its end: how a conversation normally ends.
    if (code == ERROR_BROKEN_PIPE) return conversation_.readEnded(ReadEnd::ClientLeft, {});
    return conversation_.readEnded(ReadEnd::Failed, systemError(code).message());
}

Conversation::Step PipeConnection::writeEnded(bool whole, DWORD code, std::optional<Reason> closed) {
    using WriteEnd = Conversation::WriteEnd;
    // Closed for the deadline, even if the write's end was on its way as it
    // passed: the connection is over either way.
    if (closed == Reason::DeadlinePassed)
        return conversation_.writeEnded(WriteEnd::NotTaken, pipeTimeoutMessage(pipePath_));
    if (whole) return conversation_.writeEnded(WriteEnd::Taken, {});
    if (closed || stopping_.load() || code == ERROR_OPERATION_ABORTED)
        return conversation_.writeEnded(WriteEnd::Stopped, {});
    return conversation_.writeEnded(WriteEnd::Failed, systemError(code).message());
}

PipeConnection::Next PipeConnection::complete(const Completion& completion, OnThread where) {
    const std::optional<Reason> closed = operationEnded();
    // Given up after a fault: the conversation is not told, the connection just goes.
    if (closed == Reason::Fault) return Next::Close;
    if (completion.kind == IoOperation::Kind::Write) return completeWrite(completion, closed, where);
    return completeRead(completion, closed, where);
}

PipeConnection::Next PipeConnection::completeRead(const Completion& completion, std::optional<Reason> closed,
                                                  OnThread where) {
    step_ = completion.code == ERROR_SUCCESS && closed != Reason::DeadlinePassed
                ? conversation_.bytesRead(bytesRead(completion.bytes))
                : readEnded(completion.code, closed);
    return advance(where);
}

PipeConnection::Next PipeConnection::completeWrite(const Completion& completion, std::optional<Reason> closed,
                                                   OnThread where) {
    if (completion.code == ERROR_SUCCESS) written_ += completion.bytes;
    bool whole = written_ >= step_.bytes.size();
    DWORD code = completion.code;
    if (!closed && code == ERROR_SUCCESS && !whole && completion.bytes > 0) {
        // Part of a long answer was taken; the rest goes on under the same deadline.
        switch (writeRest(code)) {
        case OperationStart::InFlight: return Next::Handed;
        case OperationStart::Done: whole = true; break;
        case OperationStart::Closed:
            code = ERROR_OPERATION_ABORTED;
            closed = closeReason();
            break;
        case OperationStart::Failed: break;
        }
    }
    step_ = writeEnded(whole, code, closed);
    return advance(where);
}

}  // namespace brimlox
