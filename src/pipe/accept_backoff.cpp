/*
 * Returns the stored pause and prepares a longer one for the next failure.
 */
#include "pipe/accept_backoff.h"

#include <algorithm>

namespace brimlox {

std::chrono::milliseconds AcceptBackoff::pauseAfterFailure() noexcept {
    const std::chrono::milliseconds pause = nextPause_;
    // Zero cannot grow by doubling, hence kFirstPause. Failures in a row give 0, 10, 20, 40, 80,
    // 160, 320, 640, then 1000 ms.
    nextPause_ = pause == std::chrono::milliseconds::zero() ? kFirstPause : std::min(pause * 2, kLongestPause);
    return pause;
}

}  // namespace brimlox
