#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/first_instance_retry.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRefused = 5;
constexpr std::uint32_t kOther = 87;

// Attempts that fail with the given codes, in order, and then succeed; the
// pauses asked for, and a stop that cuts the pause with this index short.
struct Script {
    std::vector<std::uint32_t> failures;
    int stopAtPause = -1;

    int attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;

    Error run() {
        return claimWithRetries(
            FirstInstanceAttempts{[this]() -> Error {
                                      const std::size_t at = static_cast<std::size_t>(attempts++);
                                      if (at < failures.size())
                                          return Error::failure("refused " + std::to_string(at), failures[at]);
                                      return {};
                                  },
                                  [](const Error& failure) { return failure.systemCode() == kRefused; },
                                  [this](std::chrono::milliseconds pause) {
                                      pauses.push_back(pause);
                                      return static_cast<int>(pauses.size()) - 1 != stopAtPause;
                                  }});
    }
};

TEST(FirstInstanceRetryTest, RefusalsAreTriedAgainWithGrowingPausesForTenSeconds) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> failures;
        int stopAtPause;
        bool succeeds;
        int attempts;
        std::vector<std::chrono::milliseconds> pauses;
    };
    const std::vector<std::uint32_t> always(100, kRefused);
    const Case cases[] = {
        {"claimed at once", {}, -1, true, 1, {}},
        {"claimed on the third try", {kRefused, kRefused}, -1, true, 3, {100ms, 200ms}},
        // 100+200+...+3200 is 6300 ms; the last pause ends at the limit.
        {"refused throughout", always, -1, false, 8, {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 3700ms}},
        {"another failure is not retried", {kRefused, kOther}, -1, false, 2, {100ms}},
        {"a stop ends the retries", always, 1, false, 2, {100ms, 200ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.failures = c.failures;
        script.stopAtPause = c.stopAtPause;
        EXPECT_EQ(script.run().ok(), c.succeeds);
        EXPECT_EQ(script.attempts, c.attempts);
        EXPECT_EQ(script.pauses, c.pauses);
    }
}

}  // namespace
}  // namespace brimlox
