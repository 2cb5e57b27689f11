#include "pipe/pipe_connection_win.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/system_error_win.h"
#include "pipe/pipe_instance_win.h"
#include "pipe/read_parker_win.h"

namespace brimlox {

namespace {

// Long waits are taken in slices so that a far-off deadline never has to be
// squeezed into the 32-bit millisecond count of the wait functions.
constexpr std::chrono::milliseconds kLongestSingleWait = std::chrono::hours(1);

DWORD millisecondsUntil(MonotonicTime deadline, MonotonicTime now) {
    const auto remaining = deadline - now;
    if (remaining >= kLongestSingleWait) return static_cast<DWORD>(kLongestSingleWait.count());
    // Round up: waking a little early would only cost another wait, but a
    // zero wait for a sub-millisecond remainder would spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(ms.count(), 1));
}

}  // namespace

std::string pipeTimeoutMessage(std::string_view pipePath) {
    return "Pipe IO timed out waiting for '" + std::string(pipePath) + "'";
}

Result<std::unique_ptr<PipeConnection>> PipeConnection::adopt(UniqueFileHandle pipe, std::string pipePath) {
    Result<UniqueHandle> readDone = createManualResetEvent();
    if (readDone.failed()) return readDone.error();
    Result<UniqueHandle> writeDone = createManualResetEvent();
    if (writeDone.failed()) return writeDone.error();
    return std::make_unique<PipeConnection>(AdoptKey{}, std::move(pipe), std::move(*readDone), std::move(*writeDone),
                                            std::move(pipePath));
}

PipeConnection::PipeConnection(AdoptKey, UniqueFileHandle pipe, UniqueHandle readDone, UniqueHandle writeDone,
                               std::string pipePath)
    : pipe_(std::move(pipe)),
      readDone_(std::move(readDone)),
      writeDone_(std::move(writeDone)),
      pipePath_(std::move(pipePath)) {}

ReadOutcome PipeConnection::timedOut() const {
    return ReadOutcome::failed(Error::failure(pipeTimeoutMessage(pipePath_)));
}

PipeConnection::WaitResult PipeConnection::waitUntil(HANDLE event, MonotonicTime deadline) {
    for (;;) {
        const MonotonicTime now = std::chrono::steady_clock::now();
        // A completion that is already there wins over a deadline just passed.
        const DWORD waitMs = now >= deadline ? 0 : millisecondsUntil(deadline, now);
        switch (::WaitForSingleObject(event, waitMs)) {
        case WAIT_OBJECT_0: return WaitResult::Completed;
        case WAIT_TIMEOUT:
            if (std::chrono::steady_clock::now() >= deadline) return WaitResult::DeadlinePassed;
            break;
        default: return WaitResult::Failed;
        }
    }
}

PipeConnection::~PipeConnection() { close(); }

std::optional<ReadOutcome> PipeConnection::startRead() {
    readOverlapped_ = OVERLAPPED{};
    readByParker_ = false;  // the parker marks its own reads after this
    // ReadFile clears the event itself when the read begins; an extra
    // ResetEvent would cost a system round trip on every request.
    readOverlapped_.hEvent = readDone_.get();
    if (::ReadFile(pipe_.get(), readBuffer_.data(), static_cast<DWORD>(readBuffer_.size()), nullptr,
                   &readOverlapped_)) {
        readInFlight_ = true;  // completed at once, but still collected the same way
        return finishRead();
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE) return ReadOutcome::endOfStream();
    if (code != ERROR_IO_PENDING) return ReadOutcome::failed(systemError(code));
    readInFlight_ = true;
    return std::nullopt;
}

DWORD PipeConnection::collectRead(DWORD& bytes) {
    bytes = 0;
    const BOOL done = ::GetOverlappedResult(pipe_.get(), &readOverlapped_, &bytes, TRUE);
    const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
    readInFlight_ = false;
    if (done) {
        bufferedBegin_ = 0;
        bufferedEnd_ = std::min<std::size_t>(bytes, readBuffer_.size());
    }
    return code;
}

ReadOutcome PipeConnection::finishRead() {
    DWORD bytes = 0;
    const DWORD code = collectRead(bytes);
    if (code == ERROR_SUCCESS) return ReadOutcome::data(bytes);
    // The client closed its end: that is how a conversation normally ends.
    if (code == ERROR_BROKEN_PIPE) return ReadOutcome::endOfStream();
    return ReadOutcome::failed(systemError(code));
}

ReadOutcome PipeConnection::cancelRead() {
    ::CancelIoEx(pipe_.get(), &readOverlapped_);
    // The system still owns the OVERLAPPED until the read has ended, so wait
    // for it whether the cancel caught it or it completed on its own.
    ReadOutcome outcome = finishRead();
    if (outcome.kind == ReadOutcome::Kind::Data && outcome.bytes > 0) return outcome;  // arrived at the last moment
    if (outcome.kind == ReadOutcome::Kind::EndOfStream) return outcome;
    return timedOut();
}

// Waits for the read in flight: up to the deadline, or with parking enabled
// only for the linger, after which it stays in flight and Pending is returned.
ReadOutcome PipeConnection::awaitRead(MonotonicTime deadline) {
    MonotonicTime waitEnd = deadline;
    if (parkingEnabled_) waitEnd = std::min(deadline, std::chrono::steady_clock::now() + kParkingLinger);
    switch (waitUntil(readDone_.get(), waitEnd)) {
    case WaitResult::Completed: return finishRead();
    case WaitResult::DeadlinePassed:
        if (std::chrono::steady_clock::now() < deadline) return park();
        return cancelRead();
    case WaitResult::Failed: {
        Error failure = lastSystemError();
        ReadOutcome late = cancelRead();
        if (late.kind == ReadOutcome::Kind::Data) return late;
        return ReadOutcome::failed(std::move(failure));
    }
    }
    return ReadOutcome::failed(Error::failure("Unexpected wait result"));
}

// The linger has passed with the read still pending. A read that this thread
// issued is taken back, because the system cancels a thread's reads when the
// thread ends, and this one will end while the connection is parked; the
// parker issues the read again. A cancelled read has taken no bytes.
ReadOutcome PipeConnection::park() {
    if (readByParker_) return ReadOutcome::pending();
    ::CancelIoEx(pipe_.get(), &readOverlapped_);
    DWORD bytes = 0;
    const DWORD code = collectRead(bytes);
    if (code == ERROR_SUCCESS) {
        // Bytes that came at the last moment are served; a zero-byte write
        // is nothing to serve, so the connection parks all the same.
        if (bytes > 0) return ReadOutcome::data(bytes);
        return ReadOutcome::pending();
    }
    if (code == ERROR_OPERATION_ABORTED) return ReadOutcome::pending();
    if (code == ERROR_BROKEN_PIPE) return ReadOutcome::endOfStream();
    return ReadOutcome::failed(systemError(code));
}

ReadOutcome PipeConnection::copyOut(std::span<char> buffer) {
    const std::size_t count = std::min(buffer.size(), bufferedEnd_ - bufferedBegin_);
    std::copy_n(readBuffer_.data() + bufferedBegin_, count, buffer.data());
    bufferedBegin_ += count;
    return ReadOutcome::data(count);
}

ReadOutcome PipeConnection::readSome(std::span<char> buffer, MonotonicTime deadline) {
    // Whoever reads again has been resumed; the registration has done its work.
    releaseResumeWait();
    if (!pipe_) return ReadOutcome::failed(Error::failure("Connection already closed"));
    if (buffer.empty()) return ReadOutcome::failed(Error::failure("Read into an empty buffer"));
    // The parker's read ended as it began (end or failure): that is this read's outcome.
    if (parkedOutcome_) return *std::exchange(parkedOutcome_, std::nullopt);
    for (;;) {
        ReadOutcome outcome;
        // Bytes already taken from the system, and a read already in flight,
        // are still served past the deadline: bytes that came before it win
        // over a deadline just passed.
        if (bufferedBegin_ < bufferedEnd_) return copyOut(buffer);
        if (!readInFlight_ && std::chrono::steady_clock::now() >= deadline) return timedOut();
        if (!readInFlight_) {
            std::optional<ReadOutcome> ended = startRead();
            // Still in flight: waited for on the next round.
            if (!ended) continue;
            outcome = std::move(*ended);
        } else {
            outcome = awaitRead(deadline);
        }
        // A zero-byte write by the client completes a read with nothing in
        // it; that is no data and no end, so wait on for real bytes.
        if (outcome.kind == ReadOutcome::Kind::Data && outcome.bytes == 0) continue;
        if (outcome.kind == ReadOutcome::Kind::Data) return copyOut(buffer);
        return outcome;
    }
}

WriteOutcome PipeConnection::writeAll(std::string_view bytes, MonotonicTime deadline) {
    if (!pipe_) return WriteOutcome::failed(Error::failure("Connection already closed"));
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - offset, MAXDWORD));
        OVERLAPPED overlapped{};
        overlapped.hEvent = writeDone_.get();  // cleared by WriteFile as it begins
        const BOOL taken = ::WriteFile(pipe_.get(), bytes.data() + offset, chunk, nullptr, &overlapped);
        if (!taken) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_IO_PENDING) return WriteOutcome::failed(systemError(code));
        }
        // Blocking here is the point: the response is handed over whole before
        // the next request line is read. A client that does not read fills
        // the pipe and would hold this thread for ever without the deadline.
        // A write the pipe's buffer took at once (most responses) needs no
        // wait, which would cost a system round trip on every response.
        const WaitResult waited = taken ? WaitResult::Completed : waitUntil(writeDone_.get(), deadline);
        if (waited != WaitResult::Completed) {
            const DWORD waitFailure = waited == WaitResult::Failed ? ::GetLastError() : ERROR_SUCCESS;
            ::CancelIoEx(pipe_.get(), &overlapped);
            // The system owns the OVERLAPPED until the write has ended, so
            // wait for it whether the cancel caught it or it completed.
            DWORD written = 0;
            const BOOL done = ::GetOverlappedResult(pipe_.get(), &overlapped, &written, TRUE);
            if (!done || written < chunk) {
                if (waited == WaitResult::Failed) return WriteOutcome::failed(systemError(waitFailure));
                return WriteOutcome::timedOut(Error::failure(pipeTimeoutMessage(pipePath_)));
            }
            offset += written;  // taken whole at the last moment
            continue;
        }
        DWORD written = 0;
        if (!::GetOverlappedResult(pipe_.get(), &overlapped, &written, TRUE))
            return WriteOutcome::failed(lastSystemError());
        if (written == 0) return WriteOutcome::failed(Error::failure("The pipe accepted no bytes"));
        offset += written;
    }
    return WriteOutcome::written();
}

void PipeConnection::close() {
    releaseResumeWait();
    if (readInFlight_) {
        // The system writes into readBuffer_ until the read has ended.
        ::CancelIoEx(pipe_.get(), &readOverlapped_);
        DWORD unused = 0;
        ::GetOverlappedResult(pipe_.get(), &readOverlapped_, &unused, TRUE);
        readInFlight_ = false;
    }
    pipe_.reset();
    // A resumption armed but never run would otherwise keep its owner alive.
    resume_ = nullptr;
}

Error PipeConnection::resumeWhenReadable(ReadParker& parker, std::function<void(Resumption)> resume,
                                         MonotonicTime deadline) {
    if (!pipe_) return Error::failure("Connection already closed");
    {
        std::lock_guard lock(resumeWaitMutex_);
        if (resumeWait_ != nullptr) return Error::failure("A resumption is already armed");
    }
    resume_ = std::move(resume);
    resumeDeadline_ = deadline;
    // From here the parker's thread owns the connection until it resumes it;
    // posting orders everything written above before the parker reads it.
    Error posted = parker.post([this] { armOnParker(); });
    if (posted.failed()) resume_ = nullptr;
    return posted;
}

// On the parker's thread, which never ends while the server runs, so a read
// it issues stays in flight however long the connection is parked.
void PipeConnection::armOnParker() noexcept {
    if (!readInFlight_) {
        std::optional<ReadOutcome> ended = startRead();
        readByParker_ = true;
        if (ended) {
            // Bytes are buffered for the next readSome; an end or a failure is kept for it.
            const bool clientLeft = ended->kind == ReadOutcome::Kind::EndOfStream;
            if (ended->kind != ReadOutcome::Kind::Data) parkedOutcome_ = std::move(*ended);
            resumeNow(clientLeft ? Resumption::ClientLeft : Resumption::Readable);
            return;
        }
    }
    const MonotonicTime now = std::chrono::steady_clock::now();
    // A far deadline wakes the connection early: it then reads, lingers and
    // parks again, which costs nothing the client sees.
    const DWORD waitMs = now >= resumeDeadline_ ? 0 : millisecondsUntil(resumeDeadline_, now);
    BOOL registered = FALSE;
    {
        std::lock_guard lock(resumeWaitMutex_);
        // The read's event is manual-reset, so a read that completed before
        // this registration still wakes it at once. The callback is short (it
        // starts a thread, or closes), so it runs on the wait thread itself:
        // handed to the pool's workers instead, a crowd of connections woken
        // together would make the pool start a worker for each.
        registered = ::RegisterWaitForSingleObject(&resumeWait_, readDone_.get(), onReadable, this, waitMs,
                                                   WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD);
        if (!registered) resumeWait_ = nullptr;
    }
    // No registered wait to be had: resumed at once, the connection reads
    // on, lingers and parks again, so no client is stranded.
    if (!registered) resumeNow(Resumption::Readable);
}

// On the thread of the registered wait's callback, which owns the connection
// now: ends the parked read, so that the resumption knows whether the client
// left. Bytes are buffered for the next readSome; an end, a failure or the
// deadline is kept for it.
PipeConnection::Resumption PipeConnection::settleParkedRead(bool deadlinePassed) noexcept {
    if (readInFlight_) {
        // Woken early for a far deadline: the read goes on.
        if (!deadlinePassed && ::WaitForSingleObject(readDone_.get(), 0) != WAIT_OBJECT_0) return Resumption::Readable;
        ReadOutcome outcome = deadlinePassed ? cancelRead() : finishRead();
        // Bytes are buffered; a zero-byte write ended the read with nothing, so read again.
        if (outcome.kind != ReadOutcome::Kind::Data) parkedOutcome_ = std::move(outcome);
    }
    const bool clientLeft = parkedOutcome_ && parkedOutcome_->kind == ReadOutcome::Kind::EndOfStream;
    return clientLeft ? Resumption::ClientLeft : Resumption::Readable;
}

void PipeConnection::resumeNow(Resumption how) noexcept {
    // Taken out before it runs: resume hands the connection to another
    // thread, after which the caller touches nothing of it. Holding the
    // function here keeps its owner alive until it has returned.
    std::function<void(Resumption)> resume = std::exchange(resume_, nullptr);
    if (!resume) return;
    try {
        resume(how);
    } catch (...) {
        // resume reports its own failures; nothing may leave a system thread.
    }
}

void CALLBACK PipeConnection::onReadable(void* context, BOOLEAN timedOut) noexcept {
    auto* connection = static_cast<PipeConnection*>(context);
    const bool deadlinePassed = timedOut && std::chrono::steady_clock::now() >= connection->resumeDeadline_;
    connection->resumeNow(connection->settleParkedRead(deadlinePassed));
}

void PipeConnection::releaseResumeWait() noexcept {
    std::lock_guard lock(resumeWaitMutex_);
    if (resumeWait_ == nullptr) return;
    // Non-blocking: this may run on the thread that the callback itself
    // started while the callback is still returning. The system frees the
    // registration once that callback has ended (ERROR_IO_PENDING says so).
    ::UnregisterWaitEx(resumeWait_, nullptr);
    resumeWait_ = nullptr;
}

}  // namespace brimlox
