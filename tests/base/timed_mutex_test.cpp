#include "base/timed_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace brimlox {
namespace {

using namespace std::chrono_literals;

// A lock held elsewhere is waited for only so long; once let go, it is
// taken, by a timed wait and by a plain one alike.
TEST(TimedMutexTest, AWaitForALockHeldElsewhereEndsAtItsLimitAndALockLetGoIsTaken) {
    TimedMutex mutex;
    std::unique_lock held(mutex);
    const auto tryFor = [&](auto wait) {
        return std::async(std::launch::async, [&mutex, wait] {
            std::unique_lock attempt(mutex, std::defer_lock);
            return attempt.try_lock_for(wait);
        });
    };
    EXPECT_FALSE(tryFor(20ms).get());
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());

    auto waiting = tryFor(60s);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    held.unlock();
    EXPECT_TRUE(waiting.get());

    auto plain = std::async(std::launch::async, [&] { std::lock_guard lock(mutex); });
    EXPECT_EQ(plain.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace brimlox
