#include "base/owned_thread_win.h"

#include <windows.h>

#include <new>
#include <cstdint>
#include <utility>

#include "base/deadline.h"
#include "base/system_error_win.h"

namespace brimlox {

namespace {

using ThreadBody = std::function<void()>;

DWORD WINAPI runOwnedBody(void* parameter) noexcept {
    std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(parameter));
    try {
        (*body)();
    } catch (...) {
        // The body reports its own failures; the owner learns of the end by join().
    }
    return 0;
}

}  // namespace

Result<OwnedThread> OwnedThread::start(std::function<void()> body) {
    std::unique_ptr<ThreadBody> owned;
    try {
        owned = std::make_unique<ThreadBody>(std::move(body));
    } catch (const std::bad_alloc&) {
        return Error::failure("Out of memory for a new thread");
    }
    UniqueHandle thread(::CreateThread(nullptr, 0, runOwnedBody, owned.get(), 0, nullptr));
    if (!thread) return lastSystemError();
    owned.release();  // the thread owns its body now
    return OwnedThread(std::move(thread));
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void OwnedThread::join() noexcept {
    if (!thread_) return;
    ::WaitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
}

// Waited for in the system's slices (base/deadline.h). A wait that timed out
// took at least its slice, so what is left is counted down without reading a
// clock: the time is measured from an origin of its own.
bool OwnedThread::join(std::chrono::milliseconds timeout) noexcept {
    if (!thread_) return true;
    const MonotonicTime origin{};
    for (std::chrono::milliseconds left = timeout;;) {
        const std::uint32_t slice = waitMillisecondsUntil(origin + left, origin);
        const DWORD waited = ::WaitForSingleObject(thread_.get(), slice);
        if (waited == WAIT_OBJECT_0) {
            thread_.reset();
            return true;
        }
        left -= std::chrono::milliseconds(slice);
        if (waited != WAIT_TIMEOUT || left <= std::chrono::milliseconds::zero()) return false;
    }
}

}  // namespace brimlox
