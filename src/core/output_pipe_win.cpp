#include "core/output_pipe_win.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/overlapped_win.h"
#include "base/system_error_win.h"

namespace brimlox {
namespace {

// Room for a burst of output while the relay is busy logging, so the core
// does not wait in its writes.
constexpr DWORD kPipeBufferSize = 1024 * 1024;

// The process id and a count of the pipes this process has made tell the
// name apart from every other pipe's, whichever platform asks for it; the
// launch's serial keeps a name readable as that launch's.
std::wstring uniquePipeName(unsigned long serial) {
    static std::atomic<unsigned long long> pipesMade{0};
    return L"\\\\.\\pipe\\brimlox-core-output-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(serial) + L"-" + std::to_wstring(++pipesMade);
}

}  // namespace

Result<std::shared_ptr<WindowsOutputPipe>> WindowsOutputPipe::create(unsigned long serial) {
    const std::wstring name = uniquePipeName(serial);
    UniqueFileHandle readEnd(
        ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                           kPipeBufferSize, 0, nullptr));
    if (!readEnd) return lastSystemError();

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueFileHandle writeEnd(
        ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!writeEnd) return lastSystemError();

    Result<UniqueHandle> readEvent = createManualResetEvent();
    if (readEvent.failed()) return readEvent.error();
    Result<UniqueHandle> cancelEvent = createManualResetEvent();
    if (cancelEvent.failed()) return cancelEvent.error();

    return std::make_shared<WindowsOutputPipe>(std::move(readEnd), std::move(writeEnd), std::move(*readEvent),
                                               std::move(*cancelEvent));
}

WindowsOutputPipe::WindowsOutputPipe(UniqueFileHandle readEnd, UniqueFileHandle writeEnd, UniqueHandle readEvent,
                                     UniqueHandle cancelEvent)
    : readEnd_(std::move(readEnd)),
      writeEnd_(std::move(writeEnd)),
      readEvent_(std::move(readEvent)),
      cancelEvent_(std::move(cancelEvent)) {}

WindowsOutputPipe::~WindowsOutputPipe() {
    std::lock_guard lock(mutex_);
    releaseReadEnd();
}

void WindowsOutputPipe::releaseReadEnd() noexcept { readEnd_.reset(); }

bool WindowsOutputPipe::holdsReadEnd() noexcept {
    std::lock_guard lock(mutex_);
    return readEnd_.valid();
}

ReadOutcome WindowsOutputPipe::read(std::span<char> buffer) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const bool draining = closed_;
        if (draining && drainBudget_ == 0) {
            releaseReadEnd();
            return ReadOutcome::failed(Error::failure("pipe closed"));
        }
        const std::span<char> target = draining ? buffer.first(std::min(buffer.size(), drainBudget_)) : buffer;
        reading_ = true;
        lock.unlock();
        bool cancelled = false;
        const ReadOutcome outcome = readOnce(target, draining, cancelled);
        lock.lock();
        reading_ = false;
        // Closed while the read waited: hand out what the pipe held then.
        if (cancelled) continue;
        if (closed_) {
            // Only a read begun after the close counts against what the pipe
            // held then: one already under way may have taken its bytes
            // before they were counted. A drained read never takes more
            // than is there, so a count too high costs nothing.
            if (outcome.kind != ReadOutcome::Kind::Data) {
                drainBudget_ = 0;
            } else if (draining) {
                drainBudget_ -= std::min(outcome.bytes, drainBudget_);
            }
            if (drainBudget_ == 0) releaseReadEnd();
        }
        return outcome;
    }
}

ReadOutcome WindowsOutputPipe::readOnce(std::span<char> buffer, bool draining, bool& cancelled) {
    const HANDLE pipe = readEnd_.get();
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    for (;;) {
        if (draining) {
            // Only as much as is there, so the read completes at once.
            DWORD available = 0;
            if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
                return ReadOutcome::failed(Error::failure("pipe closed"));
            }
            wanted = std::min(wanted, available);
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = readEvent_.get();
        if (!::ReadFile(pipe, buffer.data(), wanted, nullptr, &overlapped)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) return ReadOutcome::endOfStream();
            if (error != ERROR_IO_PENDING) return ReadOutcome::failed(systemError(error));
            const HANDLE events[] = {readEvent_.get(), cancelEvent_.get()};
            const DWORD eventCount = draining ? 1 : 2;
            const DWORD waited = ::WaitForMultipleObjects(eventCount, events, FALSE, INFINITE);
            if (waited != WAIT_OBJECT_0) {
                const Error waitError = waited == WAIT_FAILED ? lastSystemError() : Error{};
                // Abandon the read, and wait until the system no longer
                // writes into the buffer or the OVERLAPPED on our stack. It
                // may have completed meanwhile; then its bytes count.
                const OverlappedEnd end = cancelAndWait(pipe, overlapped);
                if (end.code == ERROR_SUCCESS && end.bytes > 0) return ReadOutcome::data(end.bytes);
                if (waitError.failed()) return ReadOutcome::failed(waitError);
                cancelled = true;
                return ReadOutcome::failed(Error::failure("read cancelled"));
            }
        }
        const OverlappedEnd end = waitForEnd(pipe, overlapped);
        if (end.code == ERROR_BROKEN_PIPE) return ReadOutcome::endOfStream();
        if (end.code != ERROR_SUCCESS) return ReadOutcome::failed(systemError(end.code));
        // A writer may write zero bytes; that is no data and no end.
        if (end.bytes > 0) return ReadOutcome::data(end.bytes);
    }
}

void WindowsOutputPipe::close() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    writeEnd_.reset();
    DWORD available = 0;
    if (readEnd_ && ::PeekNamedPipe(readEnd_.get(), nullptr, 0, nullptr, &available, nullptr)) {
        drainBudget_ = available;
    }
    ::SetEvent(cancelEvent_.get());
    if (!reading_ && drainBudget_ == 0) releaseReadEnd();
}

}  // namespace brimlox
