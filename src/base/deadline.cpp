/*
 * Converts the time left before a deadline into a bounded millisecond count.
 */
#include "base/deadline.h"

#include <algorithm>

namespace brimlox {

std::uint32_t waitMillisecondsUntil(MonotonicTime deadline, MonotonicTime now) noexcept {
    if (now >= deadline) return 0;
    const auto remaining = deadline - now;
    if (remaining >= kLongestSingleWait) return static_cast<std::uint32_t>(kLongestSingleWait.count());
    // With 250 microseconds left this gives 1, and with 1500.2 milliseconds it gives 1501.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    return static_cast<std::uint32_t>(std::max<std::chrono::milliseconds::rep>(ms.count(), 1));
}

}  // namespace brimlox
