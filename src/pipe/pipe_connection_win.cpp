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

void OperationDeadlines::arm(PipeConnection& connection, MonotonicTime deadline) {
    std::lock_guard lock(mutex_);
    connection.armedDeadline = deadline;
    queue_.add(deadline, &connection);
}

void OperationDeadlines::disarm(PipeConnection& connection) {
    std::lock_guard lock(mutex_);
    if (!connection.armedDeadline) return;
    queue_.remove(*connection.armedDeadline, &connection);
    connection.armedDeadline.reset();
}

bool OperationDeadlines::expire(MonotonicTime now) {
    std::lock_guard lock(mutex_);
    for (std::size_t acted = 0; acted < kExpirySlice; ++acted) {
        std::optional<PipeConnection*> due = queue_.popDue(now);
        if (!due) return false;
        (*due)->armedDeadline.reset();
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

PipeConnection::~PipeConnection() { pipe_.reset(); }

std::string PipeConnection::accountSid() const { return pipeClientAccountSid(pipe_.get()); }

PipeConnection::OperationStart PipeConnection::startOperation(IoOperation& operation, MonotonicTime deadline,
                                                              DWORD& failure, DWORD& bytes) {
    std::uint64_t generation = 0;
    {
        // Numbered before the deadline is armed, so that a deadline passing
        // before the operation has started still marks this one.
        std::lock_guard lock(ioMutex_);
        generation = ++generation_;
    }
    deadlines_.arm(*this, deadline);
    std::unique_lock lock(ioMutex_);
    if (stopping_.load()) {
        lock.unlock();
        deadlines_.disarm(*this);
        return OperationStart::Stopping;
    }
    operation.overlapped = OVERLAPPED{};
    BOOL done = FALSE;
    if (operation.kind == IoOperation::Kind::Read) {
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
    if (done && skipPortOnSuccess_) {
        lock.unlock();
        deadlines_.disarm(*this);
        ::GetOverlappedResult(pipe_.get(), &operation.overlapped, &bytes, FALSE);
        return OperationStart::Done;
    }
    // Pending, or done at once without the mode: the completion comes through the port.
    const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
    if (!done && code != ERROR_IO_PENDING) {
        lock.unlock();
        deadlines_.disarm(*this);
        failure = code;
        return OperationStart::Failed;
    }
    inFlight_ = &operation;
    // The deadline passed between arming and starting (it was already due):
    // there was nothing to end then, so it is ended now.
    if (expiredGeneration_ == generation) closePipe();
    return OperationStart::InFlight;
}

// The completion is in the owner's hands: nobody ends the operation any
// more. Returns whether its deadline had passed.
bool PipeConnection::settle() noexcept {
    bool deadlinePassed = false;
    {
        std::lock_guard lock(ioMutex_);
        inFlight_ = nullptr;
        deadlinePassed = expiredGeneration_ == generation_;
    }
    deadlines_.disarm(*this);
    return deadlinePassed;
}

void PipeConnection::deadlinePassed() noexcept {
    std::lock_guard lock(ioMutex_);
    expiredGeneration_ = generation_;
    if (inFlight_ != nullptr) closePipe();
}

void PipeConnection::endForStop() noexcept {
    std::lock_guard lock(ioMutex_);
    if (inFlight_ != nullptr) closePipe();
}

void PipeConnection::endForGood() noexcept {
    std::lock_guard lock(ioMutex_);
    closePipe();
}

// A passed deadline, the server's stop or a fault ends the connection, so
// what is in flight is ended by closing the pipe at once: the operation then
// completes as cancelled, and the client sees its pipe broken, as it would
// once the connection is freed. Closing touches this pipe alone, where a
// cancel may not: under Wine a cancel searches every operation in flight in
// the whole process, so thousands of deadlines passing together cost time
// that grows with the square of the crowd and stalled every other client for
// seconds. With ioMutex_ held; nothing uses the pipe after this.
void PipeConnection::closePipe() noexcept { pipe_.reset(); }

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

bool PipeConnection::abandon() noexcept {
    {
        std::lock_guard lock(ioMutex_);
        abandoned_ = true;
        if (inFlight_ != nullptr) {
            closePipe();
            return true;
        }
    }
    // A fault between arming a deadline and starting its operation leaves
    // the entry behind; the queue must not reach a freed connection.
    deadlines_.disarm(*this);
    return false;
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

std::optional<Conversation::Step> PipeConnection::read() {
    DWORD failure = ERROR_SUCCESS;
    DWORD bytes = 0;
    switch (startOperation(readOperation_, step_.deadline, failure, bytes)) {
    case OperationStart::InFlight: return std::nullopt;
    case OperationStart::Done: return conversation_.bytesRead(bytesRead(bytes));
    case OperationStart::Stopping: return conversation_.readEnded(Conversation::ReadEnd::Stopped, {});
    case OperationStart::Failed: break;
    }
    return readEnded(failure, false);
}

std::optional<Conversation::Step> PipeConnection::write() {
    written_ = 0;
    DWORD failure = ERROR_SUCCESS;
    switch (writeRest(failure)) {
    case OperationStart::InFlight: return std::nullopt;
    case OperationStart::Done: return writeEnded(true, ERROR_SUCCESS);
    case OperationStart::Stopping: return writeEnded(false, ERROR_OPERATION_ABORTED);
    case OperationStart::Failed: break;
    }
    return writeEnded(false, failure);
}

// A zero-byte write by the client is no data and no end: the conversation
// simply reads again.
std::string_view PipeConnection::bytesRead(DWORD bytes) const {
    return {readBuffer_.data(), std::min<std::size_t>(bytes, readBuffer_.size())};
}

Conversation::Step PipeConnection::readEnded(DWORD code, bool deadlinePassed) {
    using ReadEnd = Conversation::ReadEnd;
    // The pipe was closed for the deadline: the line is late, even if some
    // of its bytes came as the deadline passed.
    if (deadlinePassed) return conversation_.readEnded(ReadEnd::Failed, pipeTimeoutMessage(pipePath_));
    if (stopping_.load() || code == ERROR_OPERATION_ABORTED) return conversation_.readEnded(ReadEnd::Stopped, {});
    // The client closed its end: how a conversation normally ends.
    if (code == ERROR_BROKEN_PIPE) return conversation_.readEnded(ReadEnd::ClientLeft, {});
    return conversation_.readEnded(ReadEnd::Failed, systemError(code).message());
}

Conversation::Step PipeConnection::writeEnded(bool whole, DWORD code) {
    using WriteEnd = Conversation::WriteEnd;
    if (whole) return conversation_.writeEnded(WriteEnd::Taken, {});
    if (stopping_.load() || code == ERROR_OPERATION_ABORTED) return conversation_.writeEnded(WriteEnd::Stopped, {});
    return conversation_.writeEnded(WriteEnd::Failed, systemError(code).message());
}

PipeConnection::Next PipeConnection::complete(const Completion& completion, OnThread where) {
    const bool deadlinePassed = settle();
    {
        std::lock_guard lock(ioMutex_);
        if (abandoned_) return Next::Close;
    }
    if (completion.kind == IoOperation::Kind::Write) return completeWrite(completion, deadlinePassed, where);
    return completeRead(completion, deadlinePassed, where);
}

PipeConnection::Next PipeConnection::completeRead(const Completion& completion, bool deadlinePassed, OnThread where) {
    step_ = completion.code == ERROR_SUCCESS && !deadlinePassed ? conversation_.bytesRead(bytesRead(completion.bytes))
                                                                : readEnded(completion.code, deadlinePassed);
    return advance(where);
}

PipeConnection::Next PipeConnection::completeWrite(const Completion& completion, bool deadlinePassed, OnThread where) {
    if (deadlinePassed) {
        // The pipe was closed for the deadline, even if the write's end was
        // on its way as it passed: the connection is over either way.
        step_ = conversation_.writeEnded(Conversation::WriteEnd::NotTaken, pipeTimeoutMessage(pipePath_));
        return advance(where);
    }
    if (completion.code == ERROR_SUCCESS) written_ += completion.bytes;
    bool whole = written_ >= step_.bytes.size();
    DWORD code = completion.code;
    if (code == ERROR_SUCCESS && !whole && completion.bytes > 0) {
        // Part of a long answer was taken; the rest goes on under the same deadline.
        switch (writeRest(code)) {
        case OperationStart::InFlight: return Next::Handed;
        case OperationStart::Done: whole = true; break;
        case OperationStart::Stopping: code = ERROR_OPERATION_ABORTED; break;
        case OperationStart::Failed: break;
        }
    }
    step_ = writeEnded(whole, code);
    return advance(where);
}

}  // namespace brimlox
