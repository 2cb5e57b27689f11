#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/unique_handle_win.h"

namespace brimlox {

// A thread that its owner joins: the owner asks the body to end by its own
// means (a flag, a packet on a port) and then calls join(), which the
// destructor also does. Made with CreateThread for the same reason as the
// detached threads (under Wine a MinGW std::thread was seen to start late).
// Nothing the body throws leaves the thread.
class OwnedThread {
public:
    static Result<OwnedThread> start(std::function<void()> body);

    OwnedThread() = default;
    OwnedThread(OwnedThread&&) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    ~OwnedThread() { join(); }

    // Waits for the body to return; does nothing for a thread already joined.
    void join() noexcept;
    // Lets the thread run on with nobody to join it: for work that must be
    // able to outlive its starter.
    void detach() noexcept { thread_.reset(); }
    bool joinable() const noexcept { return static_cast<bool>(thread_); }

private:
    explicit OwnedThread(UniqueHandle thread) : thread_(std::move(thread)) {}

    UniqueHandle thread_;
};

}  // namespace brimlox
