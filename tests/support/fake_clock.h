#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace brimlox::testsupport {

// A clock that moves only when a test moves it. The two readings are
// independent, so a test can jump the wall clock without touching deadlines.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t wallSeconds = 1'700'000'000) : wall_(wallSeconds) {}

    MonotonicTime monotonicNow() override { return MonotonicTime(std::chrono::nanoseconds(mono_.load())); }
    std::int64_t wallSecondsNow() override { return wall_.load(); }

    void advance(std::chrono::nanoseconds by) { mono_ += by.count(); }
    void setWall(std::int64_t seconds) { wall_ = seconds; }

private:
    std::atomic<std::int64_t> mono_{1'000'000'000'000};
    std::atomic<std::int64_t> wall_;
};

}  // namespace brimlox::testsupport
