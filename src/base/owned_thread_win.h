#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/unique_handle_win.h"

namespace brimlox {

// A thread that its owner joins: the owner asks the body to end by its own
// means (a flag, a packet on a port) and then calls join(), which the
// destructor also does. Made with CreateThread rather than std::thread: under
// Wine, a std::thread started while another thread was ending was seen not to
// run for as long as its client waited (the MinGW thread library starts its
// threads suspended and resumes them). Nothing the body throws leaves the
// thread.
class OwnedThread {
public:
    static Result<OwnedThread> start(std::function<void()> body);

    OwnedThread() = default;
    OwnedThread(OwnedThread&&) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    ~OwnedThread() { join(); }

    // Waits for the body to return; does nothing for a thread already joined.
    void join() noexcept;
    // Waits at most `timeout` for the body to return; whether the thread has
    // been joined. A thread not joined in time stays owned, to be joined later.
    bool join(std::chrono::milliseconds timeout) noexcept;
    bool joinable() const noexcept { return static_cast<bool>(thread_); }

private:
    explicit OwnedThread(UniqueHandle thread) : thread_(std::move(thread)) {}

    UniqueHandle thread_;
};

}  // namespace brimlox
