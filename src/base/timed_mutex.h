#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace brimlox {

// A mutex whose lock can be waited for until a deadline on a Clock, and that
// std::lock_guard and std::unique_lock take alike. std::timed_mutex does the
// same, but its steady-clock wait is pthread_mutex_clocklock, which the race
// detector of this toolchain does not see: a lock taken that way looks to it
// like no lock at all, and every field it guards like a race. Built on a
// plain mutex and a condition variable, whose waits it does see.
class TimedMutex {
public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    void lock() {
        std::unique_lock guard(state_);
        released_.wait(guard, [this] { return !held_; });
        held_ = true;
    }

    bool try_lock() {
        std::lock_guard guard(state_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    // Waits for the lock until `deadline` on `clock`; whether it was taken.
    bool tryLockUntil(Clock& clock, MonotonicTime deadline) {
        std::unique_lock guard(state_);
        if (!clock.waitUntil(guard, released_, deadline, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }

    void unlock() {
        {
            std::lock_guard guard(state_);
            held_ = false;
        }
        released_.notify_one();
    }

private:
    // Held only for the moments it takes to read or change held_, never
    // while the lock this class stands for is held.
    std::mutex state_;
    std::condition_variable released_;
    bool held_ = false;  // guarded by state_
};

}  // namespace brimlox
