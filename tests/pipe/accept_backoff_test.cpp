/*
 * Pins down the pauses that consecutive failures draw from one AcceptBackoff, whose state carries
 * over between calls until a success resets it; durations are only compared, so no test sleeps.
 */
#include "pipe/accept_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using Pauses = std::vector<std::chrono::milliseconds>;

Pauses pausesAfter(AcceptBackoff& backoff, int failures) {
    Pauses pauses;
    for (int i = 0; i < failures; ++i) pauses.push_back(backoff.pauseAfterFailure());
    return pauses;
}

TEST(AcceptBackoffTest, RetriesTheFirstFailureAtOnceThenDoublesFromTenMillisecondsUpToOneSecond) {
    AcceptBackoff backoff;
    // The eighth failure gives 640ms; doubling again would give 1280ms, so the ninth is held at
    // 1000ms.
    EXPECT_EQ(pausesAfter(backoff, 11),
              (Pauses{0ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms, 1000ms}));
}

TEST(AcceptBackoffTest, StaysAtOneSecondHoweverLongTheFailuresGoOn) {
    AcceptBackoff backoff;
    (void)pausesAfter(backoff, 100'000);  // far more doublings than the pause has bits
    EXPECT_EQ(backoff.pauseAfterFailure(), 1000ms);
}

TEST(AcceptBackoffTest, ASuccessStartsOverFromAnImmediateRetry) {
    AcceptBackoff backoff;
    for (int failuresBefore : {1, 3, 20}) {
        SCOPED_TRACE(failuresBefore);
        (void)pausesAfter(backoff, failuresBefore);
        backoff.succeeded();
        EXPECT_EQ(pausesAfter(backoff, 3), (Pauses{0ms, 10ms, 20ms}));
        // Clears the three failures just drawn, so that the next round's count starts from a reset
        // state.
        backoff.succeeded();
    }
}

}  // namespace
}  // namespace brimlox
