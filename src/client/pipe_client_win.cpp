#include "client/pipe_client_win.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/deadline.h"
#include "base/object_wait_win.h"
#include "base/overlapped_win.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "base/write_in_pieces.h"
#include "client/pipe_server_facts_win.h"

namespace brimlox {

namespace {

constexpr std::size_t kReadChunk = 4096;
// How often connectWhenReady looks again for a pipe that is not there yet.
constexpr std::chrono::milliseconds kAbsentPipeRetry{20};

// A client keeps the system's time: its deadlines are its user's patience.
MonotonicTime now() { return systemClock().monotonicNow(); }

DWORD millisecondsLeft(MonotonicTime deadline) { return waitMillisecondsUntil(deadline, now()); }

bool signalledBy(HANDLE event, MonotonicTime deadline) {
    return waitForObjectUntil(event, systemClock(), deadline) == WAIT_OBJECT_0;
}

Result<UniqueFileHandle> openPipe(const std::wstring& path, MonotonicTime busyDeadline) {
    for (;;) {
        // Without SECURITY_SQOS_PRESENT the server end may impersonate the
        // client fully, lending an elevated client's rights to whoever owns
        // the pipe name.
        UniqueFileHandle pipe(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                            nullptr));
        if (pipe) return pipe;
        const DWORD code = ::GetLastError();
        if (code != ERROR_PIPE_BUSY) return systemError(code);
        const DWORD waitMs = millisecondsLeft(busyDeadline);
        if (waitMs == 0) return systemError(code);
        // A failed wait (time-out, or the pipe vanished meanwhile) is settled
        // by the next open attempt, which reports the real state.
        ::WaitNamedPipeW(path.c_str(), waitMs);
    }
}

}  // namespace

PipeClient::PipeClient(UniqueFileHandle pipe, UniqueHandle ioDone)
    : pipe_(std::move(pipe)), ioDone_(std::move(ioDone)) {}

Result<PipeClient> PipeClient::connect(std::string_view pipePath, ExpectedServer expected,
                                       std::chrono::milliseconds busyPatience) {
    Result<UniqueFileHandle> pipe = openPipe(toWide(pipePath), now() + busyPatience);
    if (pipe.failed()) return pipe.error();
    Win32PipeServerFacts facts(pipe->get());
    // A refused server gets nothing: the pipe closes as `pipe` goes out of scope.
    if (Error refused = checkPipeServer(expected, facts); refused.failed()) return refused;
    Result<UniqueHandle> ioDone = createManualResetEvent();
    if (ioDone.failed()) return ioDone.error();
    return PipeClient(std::move(*pipe), std::move(*ioDone));
}

Result<PipeClient> PipeClient::connectWhenReady(std::string_view pipePath, ExpectedServer expected,
                                                std::chrono::milliseconds patience) {
    const MonotonicTime deadline = now() + patience;
    for (;;) {
        const auto left = std::max(std::chrono::milliseconds(millisecondsLeft(deadline)), std::chrono::milliseconds(1));
        Result<PipeClient> client = connect(pipePath, expected, left);
        if (client.ok() || client.error().systemCode() != ERROR_FILE_NOT_FOUND) return client;
        if (now() >= deadline) return client;
        systemClock().sleepUntil(now() + kAbsentPipeRetry);
    }
}

Error PipeClient::send(std::string_view bytes) {
    if (!pipe_) return Error::failure("Client already closed");
    // A long line goes in pieces: one write of more than 64 KiB can end the
    // writing process under Wine (base/write_in_pieces.h).
    return writeInPieces(
        bytes,
        [this](std::string_view piece) -> Result<std::size_t> {
            OVERLAPPED overlapped{};
            overlapped.hEvent = ioDone_.get();  // cleared by the call as the I/O begins
            if (!::WriteFile(pipe_.get(), piece.data(), static_cast<DWORD>(piece.size()), nullptr, &overlapped)) {
                const DWORD code = ::GetLastError();
                if (code != ERROR_IO_PENDING) return systemError(code);
            }
            const OverlappedEnd end = waitForEnd(pipe_.get(), overlapped);
            if (end.code != ERROR_SUCCESS) return systemError(end.code);
            return static_cast<std::size_t>(end.bytes);
        },
        "Short write to the pipe");
}

Error PipeClient::readMore(MonotonicTime deadline) {
    if (!pipe_) return Error::failure("Client already closed");
    std::array<char, kReadChunk> chunk;
    OVERLAPPED overlapped{};
    overlapped.hEvent = ioDone_.get();  // cleared by the call as the I/O begins
    if (!::ReadFile(pipe_.get(), chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, &overlapped)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_IO_PENDING) return systemError(code);
    }
    // Waits for the read to end, cancelled or not, before the OVERLAPPED goes.
    const OverlappedEnd end = signalledBy(ioDone_.get(), deadline) ? waitForEnd(pipe_.get(), overlapped)
                                                                   : cancelAndWait(pipe_.get(), overlapped);
    if (end.code == ERROR_OPERATION_ABORTED) return systemError(WAIT_TIMEOUT);
    if (end.code != ERROR_SUCCESS) return systemError(end.code);
    pending_.append(chunk.data(), end.bytes);
    return {};
}

Result<std::string> PipeClient::readLine(std::chrono::milliseconds timeout) {
    const MonotonicTime deadline = now() + timeout;
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (Error failure = readMore(deadline); failure.failed()) return failure;
    }
}

Result<std::string> PipeClient::request(std::string_view line, std::chrono::milliseconds timeout) {
    std::string framed(line);
    framed.push_back('\n');
    if (Error failure = send(framed); failure.failed()) return failure;
    return readLine(timeout);
}

void PipeClient::close() noexcept { pipe_.reset(); }

}  // namespace brimlox
