#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace brimlox {

// A flag that one thread sets, once, and others read or wait for until a
// moment on a clock: a task's return, told to whoever joins it. Safe to use
// from any thread.
class SetOnceFlag {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool isSet() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // Whether it was set by `deadline` on `clock` (kNoDeadline: waits for it).
    bool waitUntil(Clock& clock, MonotonicTime deadline) {
        std::unique_lock lock(mutex_);
        return clock.waitUntil(lock, changed_, deadline, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;  // guarded by mutex_
};

}  // namespace brimlox
