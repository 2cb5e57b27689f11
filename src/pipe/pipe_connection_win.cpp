#include "pipe/pipe_connection_win.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/constants.h"
#include "base/system_error_win.h"
#include "pipe/pipe_client_account_win.h"

namespace brimlox {

namespace {

// The pages one connection takes; checked below against its size.
constexpr std::size_t kConnectionPages = 2;
constexpr std::size_t kPageSize = 4096;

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
      context_{context.log, context.core, context.clock, this},
      session_(*this, context_) {
    readOperation_.kind = IoOperation::Kind::Read;
    readOperation_.owner = this;
    writeOperation_.kind = IoOperation::Kind::Write;
    writeOperation_.owner = this;
    skipPortOnSuccess_ =
        ::SetFileCompletionNotificationModes(pipe_.get(), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
}

// Only the owner destroys a connection, and only with nothing in flight.
PipeConnection::~PipeConnection() { pipe_.reset(); }

std::string PipeConnection::accountSid() const { return pipeClientAccountSid(pipe_.get()); }

bool PipeConnection::wantsConversation() const noexcept {
    if (writeInFlight_) return false;
    return !conversationStarted_ || handBegin_ != handEnd_ || readEnded_.has_value();
}

PipeConnection::Next PipeConnection::converse() noexcept {
    {
        std::lock_guard lock(ioMutex_);
        conversing_ = true;
    }
    conversationStarted_ = true;
    if (session_.serveUntilParked() == ConnectionSession::Progress::Ended) conversationEnded_ = true;
    std::optional<Completion> deferred;
    {
        std::lock_guard lock(ioMutex_);
        conversing_ = false;
        deferred = std::exchange(deferred_, std::nullopt);
        // The response's write is still in flight: its completion takes the
        // connection on from here.
        if (!deferred && writeInFlight_) return Next::Handed;
    }
    if (deferred) return completeNow(*deferred);
    return conversationEnded_ ? Next::Close : Next::Continue;
}

void PipeConnection::releaseLine() noexcept {
    handBegin_ = handEnd_ = nullptr;
    route_ = RequestRoute::Immediate;
    if (handingPartialLine_) std::string().swap(partialLine_);  // an idle connection keeps no long line's memory
    handingPartialLine_ = false;
}

ReadOutcome PipeConnection::readSome(std::span<char> buffer, MonotonicTime) {
    // The deadline is the line's, which the read in flight was armed with.
    if (!pipe_) return ReadOutcome::failed(Error::failure("Connection already closed"));
    if (buffer.empty()) return ReadOutcome::failed(Error::failure("Read into an empty buffer"));
    if (writeInFlight_) return ReadOutcome::pending();
    if (handBegin_ != handEnd_) {
        const std::size_t count = std::min<std::size_t>(buffer.size(), handEnd_ - handBegin_);
        std::copy_n(handBegin_, count, buffer.data());
        handBegin_ += count;
        if (handBegin_ == handEnd_) releaseLine();
        return ReadOutcome::data(count);
    }
    if (readEnded_) return *std::exchange(readEnded_, std::nullopt);
    return ReadOutcome::pending();
}

bool PipeConnection::takeNextLine() {
    if (readBegin_ == readEnd_) return false;
    const char* const first = readBuffer_.data() + readBegin_;
    const char* const last = readBuffer_.data() + readEnd_;
    const char* const lineFeed = std::find(first, last, '\n');
    if (lineFeed == last) {
        partialLine_.append(first, last);
        readBegin_ = readEnd_ = 0;
        // Past the limit without a line feed the line is refused whatever
        // follows; the conversation sees it and says so.
        if (partialLine_.size() <= kRequestLineLimit) return false;
        route_ = RequestRoute::Immediate;
        handingPartialLine_ = true;
        handBegin_ = partialLine_.data();
        handEnd_ = handBegin_ + partialLine_.size();
        return true;
    }
    readBegin_ += static_cast<std::size_t>(lineFeed + 1 - first);
    if (readBegin_ == readEnd_) readBegin_ = readEnd_ = 0;
    if (partialLine_.empty()) {
        // The usual case: the whole line came in one read and is handed out
        // from the read buffer without a copy.
        handBegin_ = first;
        handEnd_ = lineFeed + 1;
    } else {
        partialLine_.append(first, lineFeed + 1);
        handingPartialLine_ = true;
        handBegin_ = partialLine_.data();
        handEnd_ = handBegin_ + partialLine_.size();
    }
    route_ = routeOf(std::string_view(handBegin_, static_cast<std::size_t>(handEnd_ - handBegin_)),
                     context_.clock.wallSecondsNow());
    return true;
}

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
        const std::size_t left = writeBuffer_.size() - written_;
        done = ::WriteFile(pipe_.get(), writeBuffer_.data() + written_,
                           static_cast<DWORD>(std::min<std::size_t>(left, MAXDWORD)), nullptr, &operation.overlapped);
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
    // the cancel found nothing then, so it is made now.
    if (expiredGeneration_ == generation) ::CancelIoEx(pipe_.get(), &operation.overlapped);
    return OperationStart::InFlight;
}

// The completion is in the owner's hands: nobody cancels the operation any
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
    if (inFlight_ != nullptr) ::CancelIoEx(pipe_.get(), &inFlight_->overlapped);
}

void PipeConnection::cancelForStop() noexcept {
    std::lock_guard lock(ioMutex_);
    if (inFlight_ != nullptr) ::CancelIoEx(pipe_.get(), nullptr);
}

PipeConnection::Started PipeConnection::startRead() {
    const MonotonicTime deadline = session_.lineDeadline().value_or(context_.clock.monotonicNow());
    DWORD failure = ERROR_SUCCESS;
    DWORD bytes = 0;
    switch (startOperation(readOperation_, deadline, failure, bytes)) {
    case OperationStart::InFlight: return Started::InFlight;
    case OperationStart::Done:
        // A zero-byte write by the client is no data and no end: read again.
        readBegin_ = 0;
        readEnd_ = std::min<std::size_t>(bytes, readBuffer_.size());
        return Started::Data;
    case OperationStart::Stopping: return Started::Stopping;
    case OperationStart::Failed: break;
    }
    // The client closed its end: that is how a conversation normally ends.
    readEnded_ = failure == ERROR_BROKEN_PIPE ? ReadOutcome::endOfStream() : ReadOutcome::failed(systemError(failure));
    return Started::Ended;
}

WriteOutcome PipeConnection::writeAll(std::string_view bytes, MonotonicTime deadline) {
    if (!pipe_) return WriteOutcome::failed(Error::failure("Connection already closed"));
    writeBuffer_.assign(bytes);
    written_ = 0;
    writeDeadline_ = deadline;
    DWORD failure = ERROR_SUCCESS;
    switch (writeRest(failure)) {
    case OperationStart::InFlight:
        // The conversation reads nothing more until the port says the
        // response has been taken, which keeps lines answered in order.
        writeInFlight_ = true;
        return WriteOutcome::written();
    case OperationStart::Done: std::string().swap(writeBuffer_); return WriteOutcome::written();
    case OperationStart::Stopping:
        std::string().swap(writeBuffer_);
        return WriteOutcome::failed(Error::failure("Server stopping"));
    case OperationStart::Failed: break;
    }
    std::string().swap(writeBuffer_);
    return WriteOutcome::failed(systemError(failure));
}

// Writes what is left of the response until it is all taken or a write
// stays in flight.
PipeConnection::OperationStart PipeConnection::writeRest(DWORD& failure) {
    for (;;) {
        DWORD bytes = 0;
        const OperationStart started = startOperation(writeOperation_, writeDeadline_, failure, bytes);
        if (started != OperationStart::Done) return started;
        written_ += bytes;
        if (written_ >= writeBuffer_.size()) return OperationStart::Done;
        if (bytes == 0) {
            failure = ERROR_WRITE_FAULT;  // the pipe took nothing and would take nothing again
            return OperationStart::Failed;
        }
    }
}

PipeConnection::Next PipeConnection::complete(const Completion& completion) {
    {
        std::lock_guard lock(ioMutex_);
        if (conversing_) {
            deferred_ = completion;
            return Next::Handed;
        }
    }
    return completeNow(completion);
}

bool PipeConnection::abandon() noexcept {
    {
        std::lock_guard lock(ioMutex_);
        abandoned_ = true;
        if (inFlight_ != nullptr) {
            ::CancelIoEx(pipe_.get(), nullptr);
            return true;
        }
    }
    // A fault between arming a deadline and starting its operation leaves
    // the entry behind; the queue must not reach a freed connection.
    deadlines_.disarm(*this);
    return false;
}

PipeConnection::Next PipeConnection::completeNow(const Completion& completion) {
    const bool deadlinePassed = settle();
    {
        std::lock_guard lock(ioMutex_);
        if (abandoned_) return Next::Close;
    }
    if (completion.kind == IoOperation::Kind::Write) return completeWrite(completion, deadlinePassed);
    return completeRead(completion, deadlinePassed);
}

PipeConnection::Next PipeConnection::completeRead(const Completion& completion, bool deadlinePassed) {
    if (completion.code == ERROR_SUCCESS) {
        // Bytes that came before the cancel win over a deadline just passed;
        // a zero-byte write by the client is no data and no end, so the
        // owner simply reads again.
        readBegin_ = 0;
        readEnd_ = std::min<std::size_t>(completion.bytes, readBuffer_.size());
        return Next::Continue;
    }
    if (completion.code == ERROR_OPERATION_ABORTED && !deadlinePassed) return Next::Close;  // stopping
    if (completion.code == ERROR_OPERATION_ABORTED)
        readEnded_ = ReadOutcome::failed(Error::failure(pipeTimeoutMessage(pipePath_)));
    else if (completion.code == ERROR_BROKEN_PIPE)
        readEnded_ = ReadOutcome::endOfStream();
    else
        readEnded_ = ReadOutcome::failed(systemError(completion.code));
    return Next::Continue;
}

PipeConnection::Next PipeConnection::completeWrite(const Completion& completion, bool deadlinePassed) {
    if (completion.code == ERROR_SUCCESS) written_ += completion.bytes;
    bool whole = written_ >= writeBuffer_.size();
    if (completion.code == ERROR_SUCCESS && !whole && completion.bytes > 0 && !deadlinePassed) {
        // Part of a long response was taken; the rest goes on under the same deadline.
        DWORD failure = ERROR_SUCCESS;
        switch (writeRest(failure)) {
        case OperationStart::InFlight: return Next::Handed;
        case OperationStart::Done: whole = true; break;
        case OperationStart::Stopping: return Next::Close;
        case OperationStart::Failed: break;
        }
    }
    writeInFlight_ = false;
    std::string().swap(writeBuffer_);
    if (!whole && deadlinePassed) {
        // A client that does not read fills the pipe; without the deadline it
        // would hold this connection for ever.
        context_.log.warning(std::string(kSendFailurePrefix) + pipeTimeoutMessage(pipePath_));
        return Next::Close;
    }
    if (conversationEnded_) return Next::Close;
    if (whole) return Next::Continue;
    if (completion.code == ERROR_OPERATION_ABORTED) return Next::Close;  // stopping
    // Any other failure is left alone on purpose: a client that has gone
    // away shows up at the next read.
    return Next::Continue;
}

void PipeConnection::close() {
    // A refusal written just before the end (a line too long) is still
    // delivered: the pipe closes once the port says the write has ended.
    if (writeInFlight_) return;
    pipe_.reset();
}

}  // namespace brimlox
