#include "protocol/freshness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace brimlox {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct FreshnessCase {
    std::int64_t timestamp;
    std::int64_t now;
    bool fresh;
};

TEST(FreshnessTest, AcceptsThirtySecondsBehindToFiveAheadExactlyOverTheWholeRange) {
    constexpr std::int64_t now = 1'700'000'000;
    const FreshnessCase cases[] = {
        {now, now, true},
        {now - 30, now, true},
        {now + 5, now, true},
        {now - 31, now, false},
        {now + 6, now, false},
        {now * 1000, now, false},  // milliseconds instead of seconds
        {0, now, false},           // an absent timestamp
        {kMin, now, false},
        {kMax, now, false},
        // Near the ends of the range the window is cut, never wrapped.
        {kMin, kMin, true},
        {kMin + 5, kMin, true},
        {kMin + 6, kMin, false},
        {kMax, kMin, false},
        {kMin, kMin + 30, true},
        {kMin, kMin + 31, false},
        {kMin, kMin + 29, true},
        {kMax, kMax, true},
        {kMax - 30, kMax, true},
        {kMax - 31, kMax, false},
        {kMin, kMax, false},
        {kMax, kMax - 5, true},
        {kMax, kMax - 6, false},
        {kMax, kMax - 4, true},
    };
    for (const FreshnessCase& c : cases) {
        SCOPED_TRACE("timestamp " + std::to_string(c.timestamp) + ", now " + std::to_string(c.now));
        EXPECT_EQ(isTimestampFresh(c.timestamp, c.now), c.fresh);
    }
}

}  // namespace
}  // namespace brimlox
