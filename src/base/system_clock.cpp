#include "base/system_clock.h"

#include <thread>

#include "base/deadline.h"

namespace brimlox {
namespace {

using Steady = std::chrono::steady_clock;

// The monotonic time line starts where the steady clock's does, so a moment
// converts both ways without an offset.
MonotonicTime fromSteady(Steady::time_point time) {
    return MonotonicTime(std::chrono::duration_cast<MonotonicTime::duration>(time.time_since_epoch()));
}

Steady::time_point toSteady(MonotonicTime time) {
    return Steady::time_point(std::chrono::duration_cast<Steady::duration>(time.time_since_epoch()));
}

}  // namespace

MonotonicTime SystemClock::monotonicNow() { return fromSteady(Steady::now()); }

std::int64_t SystemClock::wallSecondsNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// In slices of at most kLongestSingleWait, so that a far-off deadline (or
// none) never overflows the steady clock's own arithmetic.
void SystemClock::sleepUntil(MonotonicTime deadline) {
    for (;;) {
        const MonotonicTime now = monotonicNow();
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMillisecondsUntil(deadline, now)));
    }
}

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                            MonotonicTime deadline, const std::function<bool()>& ready) {
    for (;;) {
        if (ready()) return true;
        const MonotonicTime now = monotonicNow();
        if (now >= deadline) return false;
        const Steady::time_point sliceEnd =
            toSteady(now) + std::chrono::milliseconds(waitMillisecondsUntil(deadline, now));
        (void)changed.wait_until(lock, sliceEnd, ready);
    }
}

SystemClock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace brimlox
