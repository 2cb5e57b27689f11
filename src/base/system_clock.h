#pragma once

#include "base/clock.h"

namespace brimlox {

// The system's clocks. The only place that reads them: everything else reads
// and waits through a Clock, so that tests can drive time.
class SystemClock final : public Clock {
public:
    MonotonicTime monotonicNow() override;
    std::int64_t wallSecondsNow() override;
    void sleepUntil(MonotonicTime deadline) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, MonotonicTime deadline,
                   const std::function<bool()>& ready) override;
};

// A clock for code that has no other to be given: the real one. It holds no
// state, so every user may share it.
SystemClock& systemClock();

}  // namespace brimlox
