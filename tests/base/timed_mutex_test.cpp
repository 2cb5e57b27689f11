#include "base/timed_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "base/system_clock.h"
#include "support/fake_clock.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;

// A lock held elsewhere is waited for only until the deadline on the clock
// given, which a moved fake clock ends at once; once let go, it is taken, by
// a timed wait and by a plain one alike.
TEST(TimedMutexTest, AWaitForALockHeldElsewhereEndsAtItsDeadlineAndALockLetGoIsTaken) {
    TimedMutex mutex;
    std::unique_lock held(mutex);
    testsupport::FakeClock clock;
    const auto tryUntil = [&](Clock& on, MonotonicTime deadline) {
        return std::async(std::launch::async, [&mutex, &on, deadline] {
            if (!mutex.tryLockUntil(on, deadline)) return false;
            mutex.unlock();
            return true;
        });
    };
    EXPECT_FALSE(tryUntil(systemClock(), systemClock().monotonicNow() + 20ms).get());
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());

    auto movedPast = tryUntil(clock, clock.monotonicNow() + 5s);
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(5s - 1ms);
    EXPECT_EQ(movedPast.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(movedPast.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(movedPast.get());

    auto waiting = tryUntil(clock, clock.monotonicNow() + 60s);
    ASSERT_TRUE(clock.awaitWaiters(1));
    held.unlock();
    EXPECT_TRUE(waiting.get());

    auto plain = std::async(std::launch::async, [&] { std::lock_guard lock(mutex); });
    EXPECT_EQ(plain.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace brimlox
