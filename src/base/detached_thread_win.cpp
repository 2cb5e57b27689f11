#include "base/detached_thread_win.h"

#include <windows.h>

#include <memory>
#include <new>
#include <utility>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"

namespace brimlox {

namespace {

using ThreadBody = std::function<void()>;

DWORD WINAPI runThreadBody(void* parameter) noexcept {
    std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(parameter));
    try {
        (*body)();
    } catch (...) {
        // Nobody joins this thread, so there is nobody to hand the failure to.
    }
    return 0;
}

}  // namespace

Error startDetachedThread(std::function<void()> body) {
    std::unique_ptr<ThreadBody> owned;
    try {
        owned = std::make_unique<ThreadBody>(std::move(body));
    } catch (const std::bad_alloc&) {
        return Error::failure("Out of memory for a new thread");
    }
    // The handle is closed at once: the thread runs on without it.
    UniqueHandle thread(::CreateThread(nullptr, 0, runThreadBody, owned.get(), 0, nullptr));
    if (!thread) return lastSystemError();
    owned.release();  // the thread owns it now
    return {};
}

}  // namespace brimlox
