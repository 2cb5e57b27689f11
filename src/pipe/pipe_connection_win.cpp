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
    : pipe_(std::move(pipe)), pipePath_(pipePath), deadlines_(deadlines), stopping_(stopping), context_(context) {
    context_.client = this;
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

PipeConnection::Next PipeConnection::advance(OnThread where) {
    for (;;) {
        if (stopping_.load()) return Next::Close;
        if (coreCommand_) {
            if (where == OnThread::Io) return Next::ForCommandThread;
            std::optional<std::string> response = respondToCoreCommand(*coreCommand_, context_);
            coreCommand_.reset();
            if (!response) continue;
            const std::optional<AfterWrite> written = startWrite(std::move(*response));
            if (!written) return Next::Handed;
            if (*written == AfterWrite::Close) return Next::Close;
            continue;
        }
        // Set afresh for every line, after the previous response, so a slow
        // command does not eat into the client's time for the next line.
        if (!lineDeadline_) lineDeadline_ = context_.lineDeadline();
        const RequestLineCutter::Cut cut =
            lines_.cut(std::string_view(readBuffer_.data() + readBegin_, readEnd_ - readBegin_));
        readBegin_ += cut.consumed;
        if (readBegin_ == readEnd_) readBegin_ = readEnd_ = 0;
        switch (cut.status) {
        case RequestLineCutter::Status::Line: {
            lineDeadline_.reset();
            LineAnswer answer = answerLine(cut.line, context_);
            lines_.release();
            if (answer.kind == LineAnswer::Kind::CoreCommand) {
                coreCommand_ = std::move(answer.request);
                continue;
            }
            if (answer.kind == LineAnswer::Kind::Silent) continue;
            const std::optional<AfterWrite> written = startWrite(std::move(answer.responseLine));
            if (!written) return Next::Handed;
            if (*written == AfterWrite::Close) return Next::Close;
            continue;
        }
        case RequestLineCutter::Status::TooLong: {
            // Logged before the refusal's write begins: once that is in
            // flight, the connection belongs to its completion.
            logTooLongLine(context_);
            closeAfterWrite_ = true;
            const std::optional<AfterWrite> written = startWrite(tooLongLineRefusal());
            return written ? Next::Close : Next::Handed;
        }
        case RequestLineCutter::Status::NeedMore: break;
        }
        DWORD failure = ERROR_SUCCESS;
        DWORD bytes = 0;
        switch (startOperation(readOperation_, *lineDeadline_, failure, bytes)) {
        case OperationStart::InFlight: return Next::Handed;
        case OperationStart::Done:
            // A zero-byte write by the client is no data and no end: read again.
            readBegin_ = 0;
            readEnd_ = std::min<std::size_t>(bytes, readBuffer_.size());
            continue;
        case OperationStart::Stopping: return Next::Close;
        case OperationStart::Failed: return readEnded(failure, false);
        }
    }
}

std::optional<PipeConnection::AfterWrite> PipeConnection::startWrite(std::string line) {
    writeBuffer_ = std::move(line);
    written_ = 0;
    writeDeadline_ = context_.responseDeadline();
    DWORD failure = ERROR_SUCCESS;
    switch (writeRest(failure)) {
    case OperationStart::InFlight: return std::nullopt;
    case OperationStart::Done: return writeEnded(true, ERROR_SUCCESS, false);
    case OperationStart::Stopping: return writeEnded(false, ERROR_OPERATION_ABORTED, false);
    case OperationStart::Failed: break;
    }
    return writeEnded(false, failure, false);
}

PipeConnection::AfterWrite PipeConnection::writeEnded(bool whole, DWORD code, bool deadlinePassed) {
    std::string().swap(writeBuffer_);
    if (!whole && deadlinePassed) {
        // A client that does not read fills the pipe; without the deadline it
        // would hold this connection for ever.
        context_.responseNotTaken(pipeTimeoutMessage(pipePath_));
        return AfterWrite::Close;
    }
    if (closeAfterWrite_) return AfterWrite::Close;
    if (whole) return AfterWrite::ReadOn;
    if (code == ERROR_OPERATION_ABORTED) return AfterWrite::Close;  // stopping
    // Any other failure is left alone on purpose: a client that has gone
    // away shows up at the next read.
    return AfterWrite::ReadOn;
}

PipeConnection::Next PipeConnection::readEnded(DWORD code, bool deadlinePassed) {
    if (code == ERROR_OPERATION_ABORTED && !deadlinePassed) return Next::Close;  // stopping
    if (code == ERROR_OPERATION_ABORTED)
        context_.readFailed(pipeTimeoutMessage(pipePath_));
    else if (code != ERROR_BROKEN_PIPE)  // the client closed its end: how a conversation normally ends
        context_.readFailed(systemError(code).message());
    return Next::Close;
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
    if (completion.code != ERROR_SUCCESS) return readEnded(completion.code, deadlinePassed);
    // Bytes that came before the cancel win over a deadline just passed; a
    // zero-byte write by the client is no data and no end, so it is simply
    // read again.
    readBegin_ = 0;
    readEnd_ = std::min<std::size_t>(completion.bytes, readBuffer_.size());
    return advance(where);
}

PipeConnection::Next PipeConnection::completeWrite(const Completion& completion, bool deadlinePassed, OnThread where) {
    if (completion.code == ERROR_SUCCESS) written_ += completion.bytes;
    bool whole = written_ >= writeBuffer_.size();
    DWORD code = completion.code;
    if (code == ERROR_SUCCESS && !whole && completion.bytes > 0 && !deadlinePassed) {
        // Part of a long response was taken; the rest goes on under the same deadline.
        switch (writeRest(code)) {
        case OperationStart::InFlight: return Next::Handed;
        case OperationStart::Done: whole = true; break;
        case OperationStart::Stopping: return Next::Close;
        case OperationStart::Failed: break;
        }
    }
    if (writeEnded(whole, code, deadlinePassed) == AfterWrite::Close) return Next::Close;
    return advance(where);
}

}  // namespace brimlox
