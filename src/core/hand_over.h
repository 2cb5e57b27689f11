#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/core_platform.h"

namespace brimlox {

// A rendezvous without a buffer: give() returns only once take() has taken
// the value, so the giving task never outlives the one that takes.
template <typename T>
class HandOverPoint {
public:
    void give(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
        changed_.notify_all();
        changed_.wait(lock, [this] { return taken_; });
    }

    // Whether a value is offered within `timeout` on the platform's clock.
    bool waitOffered(CorePlatform& timing, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return timing.waitFor(changed_, lock, timeout, [this] { return value_.has_value(); });
    }

    T take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return value_.has_value(); });
        taken_ = true;
        T value = std::move(*value_);
        lock.unlock();
        changed_.notify_all();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;  // guarded by mutex_
    bool taken_ = false;      // guarded by mutex_
};

}  // namespace brimlox
