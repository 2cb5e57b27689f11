#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brimlox {

// A mutex whose lock can be waited for only so long, on the steady clock,
// for std::lock_guard and std::unique_lock alike. std::timed_mutex does the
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

    template <typename Rep, typename Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> wait) {
        return try_lock_until(std::chrono::steady_clock::now() + wait);
    }

    template <typename Clock, typename Duration>
    bool try_lock_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock guard(state_);
        if (!released_.wait_until(guard, deadline, [this] { return !held_; })) return false;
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
