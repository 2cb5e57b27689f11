#include "pipe/pipe_transport_win.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/system_error_win.h"

namespace brimlox {

namespace {

// Small buffers: a request or a response is one short line, and the system
// grows a pipe's quota on demand for a larger write.
constexpr DWORD kPipeBufferSize = 512;
// 0 lets the system choose its default wait (50 ms) for WaitNamedPipe callers.
constexpr DWORD kDefaultClientWaitMs = 0;
// Long waits are taken in slices so that a far-off deadline never has to be
// squeezed into the 32-bit millisecond count of the wait functions.
constexpr std::chrono::milliseconds kLongestSingleWait = std::chrono::hours(1);

ReadOutcome endOfStream() { return ReadOutcome{ReadOutcome::Kind::EndOfStream, 0, {}}; }
ReadOutcome failedRead(Error error) { return ReadOutcome{ReadOutcome::Kind::Failed, 0, std::move(error)}; }
ReadOutcome dataRead(DWORD bytes) { return ReadOutcome{ReadOutcome::Kind::Data, bytes, {}}; }

Result<UniqueHandle> createManualResetEvent() {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return lastSystemError();
    return event;
}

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

Result<UniqueFileHandle> createPipeInstance(std::string_view pipePath, bool firstInstance) {
    const std::wstring widePath = toWide(pipePath);
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (firstInstance) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    UniqueFileHandle instance(::CreateNamedPipeW(widePath.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                                 kPipeBufferSize, kPipeBufferSize, kDefaultClientWaitMs, nullptr));
    if (!instance) return lastSystemError();
    return instance;
}

// ---------------------------------------------------------------- connection

Result<std::unique_ptr<PipeConnection>> PipeConnection::adopt(UniqueFileHandle pipe, std::string pipePath) {
    Result<UniqueHandle> readDone = createManualResetEvent();
    if (!readDone) return readDone.error();
    Result<UniqueHandle> writeDone = createManualResetEvent();
    if (!writeDone) return writeDone.error();
    return std::make_unique<PipeConnection>(AdoptKey{}, std::move(pipe), std::move(*readDone), std::move(*writeDone),
                                            std::move(pipePath));
}

PipeConnection::PipeConnection(AdoptKey, UniqueFileHandle pipe, UniqueHandle readDone, UniqueHandle writeDone,
                               std::string pipePath)
    : pipe_(std::move(pipe)),
      readDone_(std::move(readDone)),
      writeDone_(std::move(writeDone)),
      pipePath_(std::move(pipePath)) {}

ReadOutcome PipeConnection::timedOut() const { return failedRead(Error::failure(pipeTimeoutMessage(pipePath_))); }

PipeConnection::WaitResult PipeConnection::waitUntil(HANDLE event, MonotonicTime deadline) {
    for (;;) {
        const MonotonicTime now = std::chrono::steady_clock::now();
        // A completion that is already there wins over a deadline just passed.
        const DWORD waitMs = now >= deadline ? 0 : millisecondsUntil(deadline, now);
        switch (::WaitForSingleObject(event, waitMs)) {
            case WAIT_OBJECT_0:
                return WaitResult::Completed;
            case WAIT_TIMEOUT:
                if (std::chrono::steady_clock::now() >= deadline) return WaitResult::DeadlinePassed;
                break;
            default:
                return WaitResult::Failed;
        }
    }
}

ReadOutcome PipeConnection::finishRead(OVERLAPPED& overlapped) {
    DWORD bytes = 0;
    if (::GetOverlappedResult(pipe_.get(), &overlapped, &bytes, TRUE)) return dataRead(bytes);
    const DWORD code = ::GetLastError();
    // The client closed its end: that is how a conversation normally ends.
    if (code == ERROR_BROKEN_PIPE) return endOfStream();
    return failedRead(systemError(code));
}

ReadOutcome PipeConnection::cancelRead(OVERLAPPED& overlapped) {
    ::CancelIoEx(pipe_.get(), &overlapped);
    // The system still owns the OVERLAPPED until the read has ended, so wait
    // for it whether the cancel caught it or it completed on its own.
    ReadOutcome outcome = finishRead(overlapped);
    if (outcome.kind == ReadOutcome::Kind::Data && outcome.bytes > 0) return outcome;  // arrived at the last moment
    if (outcome.kind == ReadOutcome::Kind::EndOfStream) return outcome;
    return timedOut();
}

ReadOutcome PipeConnection::readSome(std::span<char> buffer, MonotonicTime deadline) {
    if (!pipe_) return failedRead(Error::failure("Connection already closed"));
    if (buffer.empty()) return failedRead(Error::failure("Read into an empty buffer"));
    const DWORD capacity = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return timedOut();
        OVERLAPPED overlapped{};
        // ReadFile clears the event itself when the read begins; an extra
        // ResetEvent would cost a system round trip on every request.
        overlapped.hEvent = readDone_.get();
        ReadOutcome outcome;
        if (::ReadFile(pipe_.get(), buffer.data(), capacity, nullptr, &overlapped)) {
            outcome = finishRead(overlapped);
        } else {
            const DWORD code = ::GetLastError();
            if (code == ERROR_BROKEN_PIPE) return endOfStream();
            if (code != ERROR_IO_PENDING) return failedRead(systemError(code));
            switch (waitUntil(readDone_.get(), deadline)) {
                case WaitResult::Completed:
                    outcome = finishRead(overlapped);
                    break;
                case WaitResult::DeadlinePassed:
                    return cancelRead(overlapped);
                case WaitResult::Failed: {
                    Error failure = lastSystemError();
                    ReadOutcome late = cancelRead(overlapped);
                    if (late.kind == ReadOutcome::Kind::Data) return late;
                    return failedRead(std::move(failure));
                }
            }
        }
        // A zero-byte write by the client completes a read with nothing in
        // it; that is no data and no end, so wait on for real bytes.
        if (outcome.kind != ReadOutcome::Kind::Data || outcome.bytes > 0) return outcome;
    }
}

Error PipeConnection::writeAll(std::string_view bytes) {
    if (!pipe_) return Error::failure("Connection already closed");
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - offset, MAXDWORD));
        OVERLAPPED overlapped{};
        overlapped.hEvent = writeDone_.get();  // cleared by WriteFile as it begins
        if (!::WriteFile(pipe_.get(), bytes.data() + offset, chunk, nullptr, &overlapped)) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_IO_PENDING) return systemError(code);
        }
        // Blocking here is the point: the response is handed over whole before
        // the next request line is read.
        DWORD written = 0;
        if (!::GetOverlappedResult(pipe_.get(), &overlapped, &written, TRUE)) return lastSystemError();
        if (written == 0) return Error::failure("The pipe accepted no bytes");
        offset += written;
    }
    return {};
}

void PipeConnection::close() { pipe_.reset(); }

// ------------------------------------------------------------------ listener

Result<PipeListener> PipeListener::listen(std::string_view pipePath, PipeInstanceFactory makeInstance) {
    Result<UniqueFileHandle> first = makeInstance(pipePath, true);
    if (!first) return first.error();
    Result<UniqueHandle> connected = createManualResetEvent();
    if (!connected) return connected.error();
    return PipeListener(std::string(pipePath), std::move(makeInstance), std::move(*first), std::move(*connected));
}

PipeListener::PipeListener(std::string pipePath, PipeInstanceFactory makeInstance, UniqueFileHandle firstInstance,
                           UniqueHandle connected)
    : pipePath_(std::move(pipePath)),
      makeInstance_(std::move(makeInstance)),
      waiting_(std::move(firstInstance)),
      connected_(std::move(connected)) {}

PipeListener::ConnectResult PipeListener::waitForClient(Error& failure) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected_.get();
    ::ResetEvent(connected_.get());
    if (::ConnectNamedPipe(waiting_.get(), &overlapped)) return ConnectResult::Connected;
    DWORD code = ::GetLastError();
    // The client opened the instance between its creation and this call.
    if (code == ERROR_PIPE_CONNECTED) return ConnectResult::Connected;
    if (code == ERROR_NO_DATA) return ConnectResult::ClientLeft;
    if (code != ERROR_IO_PENDING) {
        failure = systemError(code);
        return ConnectResult::Failed;
    }
    DWORD unused = 0;
    if (::WaitForSingleObject(connected_.get(), INFINITE) != WAIT_OBJECT_0) {
        failure = lastSystemError();
        ::CancelIoEx(waiting_.get(), &overlapped);
        ::GetOverlappedResult(waiting_.get(), &overlapped, &unused, TRUE);
        return ConnectResult::Failed;
    }
    if (::GetOverlappedResult(waiting_.get(), &overlapped, &unused, FALSE)) return ConnectResult::Connected;
    code = ::GetLastError();
    if (code == ERROR_NO_DATA) return ConnectResult::ClientLeft;
    failure = systemError(code);
    return ConnectResult::Failed;
}

Result<std::unique_ptr<PipeConnection>> PipeListener::accept() {
    for (;;) {
        if (!waiting_) {
            Result<UniqueFileHandle> instance = makeInstance_(pipePath_, false);
            if (!instance) return instance.error();
            waiting_ = std::move(*instance);
        }
        Error failure;
        switch (waitForClient(failure)) {
            case ConnectResult::Connected:
                return PipeConnection::adopt(std::move(waiting_), pipePath_);
            case ConnectResult::ClientLeft:
                waiting_.reset();
                continue;
            case ConnectResult::Failed:
                waiting_.reset();
                return failure;
        }
    }
}

}  // namespace brimlox
