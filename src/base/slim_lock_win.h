#pragma once

#include <windows.h>

namespace brimlox {

// A lock for std::lock_guard and std::unique_lock that is one pointer wide
// and allocates nothing: the MinGW std::mutex allocates its state from the
// heap on first use, which for a lock inside every connection would leave
// heap blocks behind a crowd of connections.
class SlimLock {
public:
    SlimLock() = default;
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;

    void lock() noexcept { ::AcquireSRWLockExclusive(&lock_); }
    void unlock() noexcept { ::ReleaseSRWLockExclusive(&lock_); }
    // For SleepConditionVariableSRW, with the lock held.
    SRWLOCK* native() noexcept { return &lock_; }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

// The system's condition variable for a SlimLock: as small, and it
// allocates nothing either.
class SlimCondition {
public:
    SlimCondition() = default;
    SlimCondition(const SlimCondition&) = delete;
    SlimCondition& operator=(const SlimCondition&) = delete;

    // With lock held; it is held again on return. Waits without a time
    // limit: a waiter is woken by whoever changes what it waits for.
    void wait(SlimLock& lock) noexcept { ::SleepConditionVariableSRW(&condition_, lock.native(), INFINITE, 0); }
    void notify_one() noexcept { ::WakeConditionVariable(&condition_); }
    void notify_all() noexcept { ::WakeAllConditionVariable(&condition_); }

private:
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

}  // namespace brimlox
