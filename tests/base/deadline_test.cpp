#include "base/deadline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brimlox {
namespace {

using namespace std::chrono_literals;

TEST(WaitMillisecondsUntilTest, RoundsUpNeverSpinsAndSlicesFarDeadlines) {
    const MonotonicTime now{std::chrono::hours(5)};
    struct Case {
        std::chrono::nanoseconds remaining;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {-1s, 0},  // passed long ago
        {0ns, 0},  // due now
        {1ns, 1},  // a sliver left still waits, rather than spin at 0
        {999us, 1},
        {1001us, 2},  // rounded up: waking early would only cost another wait
        {30s, 30'000},
        {59min, 59 * 60'000},
        {1h, 3'600'000},  // far deadlines are waited for in slices
        {24h * 365, 3'600'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remaining.count());
        EXPECT_EQ(waitMillisecondsUntil(now + c.remaining, now), c.expected);
    }
}

TEST(TimeLeftUntilTest, RoundsUpAndNeverGoesBelowZero) {
    const MonotonicTime now{std::chrono::hours(5)};
    EXPECT_EQ(timeLeftUntil(now - 1s, now), 0ms);
    EXPECT_EQ(timeLeftUntil(now + 1ns, now), 1ms);
    EXPECT_EQ(timeLeftUntil(now + 1500us, now), 2ms);
}

// A wait too long for the time line, a wait without a limit among them, has
// no deadline rather than one that has wrapped into the past.
TEST(DeadlineAfterTest, AddsTheWaitOrHasNoDeadlineWhereTheTimeLineEnds) {
    const MonotonicTime now{std::chrono::hours(5)};
    EXPECT_EQ(deadlineAfter(now, 30s), now + 30s);
    EXPECT_EQ(deadlineAfter(now, -1s), now);
    EXPECT_EQ(deadlineAfter(now, std::chrono::milliseconds::max()), kNoDeadline);
    EXPECT_EQ(deadlineAfter(now, std::chrono::floor<std::chrono::milliseconds>(kNoDeadline - now)), kNoDeadline);
}

}  // namespace
}  // namespace brimlox
