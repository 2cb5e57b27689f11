#include "base/detached_thread_win.h"

#include <utility>

#include "base/owned_thread_win.h"

namespace brimlox {

Error startDetachedThread(std::function<void()> body) {
    Result<OwnedThread> thread = OwnedThread::start(std::move(body));
    if (thread.failed()) return thread.error();
    // The handle is closed at once: the thread runs on without it.
    thread->detach();
    return {};
}

}  // namespace brimlox
