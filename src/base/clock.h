#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace brimlox {

// The time line of the service's monotonic clock: nanoseconds from a start
// that only the clock knows. It has no now() of its own, so a moment on it
// can be had, and waited for, only through a Clock; a fake clock then drives
// every wait that reads it, not only the readings.
struct MonotonicTimeLine {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<MonotonicTimeLine>;
    static constexpr bool is_steady = true;
};

using MonotonicTime = MonotonicTimeLine::time_point;

// For a deadline that never comes.
inline constexpr MonotonicTime kNoDeadline = MonotonicTime::max();

// The two clocks the service reads, the wall clock for request freshness and
// the monotonic clock for deadlines and uptime, and the waits for a moment on
// the monotonic one. Tests substitute their own (SystemClock is the real one).
class Clock {
public:
    virtual ~Clock() = default;
    virtual MonotonicTime monotonicNow() = 0;
    // Whole seconds since 1970-01-01 00:00:00 UTC, fraction dropped.
    virtual std::int64_t wallSecondsNow() = 0;

    // Returns once `deadline` has come (at once for one that has passed).
    virtual void sleepUntil(MonotonicTime deadline) = 0;
    void sleepFor(std::chrono::nanoseconds duration) { sleepUntil(monotonicNow() + duration); }
    // Waits on `changed` until `ready()` holds or `deadline` has come;
    // whether ready() holds. `lock` is held on entry and on return and let
    // go of while waiting, as for the condition variable's own wait, so
    // ready() is always called with it held; whoever makes ready() true
    // changes its state under that lock and notifies `changed`. kNoDeadline
    // waits for ready() alone.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, MonotonicTime deadline,
                           const std::function<bool()>& ready) = 0;
};

}  // namespace brimlox
