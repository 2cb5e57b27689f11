#pragma once

#include <chrono>
#include <cstdint>

namespace brimlox {

using MonotonicTime = std::chrono::steady_clock::time_point;

// The two clocks the service reads: the wall clock for request freshness and
// the monotonic clock for deadlines and uptime. Tests substitute their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual MonotonicTime monotonicNow() = 0;
    // Whole seconds since 1970-01-01 00:00:00 UTC, fraction dropped.
    virtual std::int64_t wallSecondsNow() = 0;
};

class SystemClock final : public Clock {
public:
    MonotonicTime monotonicNow() override { return std::chrono::steady_clock::now(); }
    std::int64_t wallSecondsNow() override {
        using namespace std::chrono;
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    }
};

}  // namespace brimlox
