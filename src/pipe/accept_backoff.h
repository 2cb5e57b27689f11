#pragma once

#include <chrono>

namespace brimlox {

// How long the accept loop waits before it tries again after failures in a
// row. The first failure is retried at once, as it is usually a momentary
// shortage; while failures go on the pause starts at kFirstPause and doubles
// up to kLongestPause, so that a lasting failure (no more instances, out of
// resources) neither spins a core nor floods the log with its warning. A
// success starts over.
class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kFirstPause{10};
    static constexpr std::chrono::milliseconds kLongestPause{1000};

    // Counts a failure and says how long to wait before the next attempt.
    std::chrono::milliseconds pauseAfterFailure() noexcept;
    void succeeded() noexcept { nextPause_ = std::chrono::milliseconds::zero(); }

private:
    std::chrono::milliseconds nextPause_{0};  // after the next failure
};

}  // namespace brimlox
