#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/system_clock.h"
#include "support/fake_clock.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;

// What every clock's waits promise, the real one's and the tests' alike: a
// wait ends once what it waits for is notified, however far its deadline,
// and a deadline that has passed ends a wait at once.
TEST(ClockTest, AWaitEndsWhenNotifiedAndAtOnceForADeadlinePassed) {
    testsupport::FakeClock fake;
    for (Clock* clock : {static_cast<Clock*>(&systemClock()), static_cast<Clock*>(&fake)}) {
        SCOPED_TRACE(clock == &fake ? "fake clock" : "system clock");
        std::mutex mutex;
        std::condition_variable changed;
        bool ready = false;  // guarded by mutex

        const MonotonicTime passed = clock->monotonicNow() - 1ms;
        std::unique_lock lock(mutex);
        EXPECT_FALSE(clock->waitUntil(lock, changed, passed, [&] { return ready; }));
        EXPECT_TRUE(lock.owns_lock());
        lock.unlock();
        clock->sleepUntil(passed);

        auto waited = std::async(std::launch::async, [&] {
            std::unique_lock waiting(mutex);
            return clock->waitUntil(waiting, changed, kNoDeadline, [&] { return ready; });
        });
        EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
        {
            std::lock_guard setting(mutex);
            ready = true;
        }
        changed.notify_all();
        ASSERT_EQ(waited.wait_for(testsupport::kEventually), std::future_status::ready);
        EXPECT_TRUE(waited.get());
    }
}

// The fake clock's waits take no real time of their own: moving the clock
// up to a deadline leaves its waiter waiting, and past it ends the wait at
// once, each waiter at its own deadline.
TEST(FakeClockTest, MovingTheClockPastADeadlineEndsThatWaitAtOnce) {
    testsupport::FakeClock clock;
    const MonotonicTime start = clock.monotonicNow();
    auto slept = std::async(std::launch::async, [&] { clock.sleepUntil(start + 1s); });
    auto waited = std::async(std::launch::async, [&] {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        return clock.waitUntil(lock, never, start + 1h, [] { return false; });
    });
    ASSERT_TRUE(clock.awaitWaiters(2));
    clock.advance(1s - 1ns);
    EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ns);
    EXPECT_EQ(slept.wait_for(testsupport::kEventually), std::future_status::ready);
    EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
    clock.advance(1h);
    ASSERT_EQ(waited.wait_for(testsupport::kEventually), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    EXPECT_EQ(clock.waiters(), 0u);
}

}  // namespace
}  // namespace brimlox
