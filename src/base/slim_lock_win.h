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

}  // namespace brimlox
