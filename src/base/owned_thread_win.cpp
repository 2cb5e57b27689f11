#include "base/owned_thread_win.h"

#include <windows.h>

#include <new>
#include <cstdint>
#include <utility>

#include "base/deadline.h"
#include "base/object_wait_win.h"
#include "base/system_clock.h"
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
    // If no thread was made, owned still holds the body and frees it on return.
    if (!thread) return lastSystemError();
    owned.release();  // the thread owns its body now
    return OwnedThread(std::move(thread));
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        // Blocks until the old body has returned, so its thread is not dropped unjoined.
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

bool OwnedThread::join(std::chrono::milliseconds timeout) noexcept {
    if (!thread_) return true;
    Clock& clock = systemClock();
    if (waitForObjectUntil(thread_.get(), clock, deadlineAfter(clock.monotonicNow(), timeout)) != WAIT_OBJECT_0)
        return false;
    thread_.reset();
    return true;
}

}  // namespace brimlox
