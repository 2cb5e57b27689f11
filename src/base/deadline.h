#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace brimlox {

// Long waits are taken in slices so that a far-off deadline never has to be
// squeezed into the 32-bit millisecond count of the system's wait functions;
// a waiter woken early simply looks at its deadline and waits again.
inline constexpr std::chrono::milliseconds kLongestSingleWait = std::chrono::hours(1);

// The milliseconds a wait for deadline may take from now: 0 once it has
// passed, otherwise rounded up and at least 1 (a zero wait for a
// sub-millisecond remainder would spin), and at most kLongestSingleWait.
std::uint32_t waitMillisecondsUntil(MonotonicTime deadline, MonotonicTime now) noexcept;

// The time from `now` until `deadline`, rounded up to whole milliseconds,
// and never below zero.
std::chrono::milliseconds timeLeftUntil(MonotonicTime deadline, MonotonicTime now) noexcept;

// The moment `wait` after `now`; kNoDeadline for a wait too long for the
// clock's time line to hold (kNoTimeLimit among them).
MonotonicTime deadlineAfter(MonotonicTime now, std::chrono::milliseconds wait) noexcept;

}  // namespace brimlox
