#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace brimlox::testsupport {

// A clock that moves only when a test moves it. The two readings are
// independent, so a test can jump the wall clock without touching deadlines.
//
// Its waits never take real time of their own: a waiter sleeps until what it
// waits for is notified or the test moves the clock, and advance() wakes
// every waiter, which then looks at its deadline again. So moving the clock
// past a deadline makes its waiter give up at once.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t wallSeconds = 1'700'000'000) : wall_(wallSeconds) {}

    MonotonicTime monotonicNow() override { return MonotonicTime(std::chrono::nanoseconds(mono_.load())); }
    std::int64_t wallSecondsNow() override { return wall_.load(); }

    void sleepUntil(MonotonicTime deadline) override {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        (void)waitUntil(lock, never, deadline, [] { return false; });
    }

    // The waiter is registered before it first compares the time with its
    // deadline, and advance() takes the waiter's own lock before notifying
    // it: a move of the clock then comes either before that comparison,
    // which sees the new time, or once the waiter waits, which the notice
    // reaches. The caller's lock is never held while the registry's is
    // taken, so advance() may take them in the other order.
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, MonotonicTime deadline,
                   const std::function<bool()>& ready) override {
        if (ready()) return true;
        if (monotonicNow() >= deadline) return false;
        Waiter waiter{lock.mutex(), &changed};
        lock.unlock();
        enlist(waiter);
        lock.lock();
        while (!ready() && monotonicNow() < deadline) changed.wait(lock);
        lock.unlock();
        discharge(waiter);
        lock.lock();
        return ready();
    }

    void advance(std::chrono::nanoseconds by) {
        mono_ += by.count();
        std::lock_guard registry(waitersMutex_);
        for (const Waiter* waiter : waiters_) {
            { std::lock_guard waiting(*waiter->mutex); }
            waiter->changed->notify_all();
        }
    }
    void setWall(std::int64_t seconds) { wall_ = seconds; }

    // How many waits are under way, so that a test moves the clock only once
    // the wait it means to end has taken its deadline.
    std::size_t waiters() {
        std::lock_guard registry(waitersMutex_);
        return waiters_.size();
    }
    // Waits, at most `timeout` of real time, until at least `count` waits
    // are under way; whether they are.
    bool awaitWaiters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock registry(waitersMutex_);
        return waitersChanged_.wait_for(registry, timeout, [&] { return waiters_.size() >= count; });
    }

private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* changed;
    };

    void enlist(const Waiter& waiter) {
        std::lock_guard registry(waitersMutex_);
        waiters_.push_back(&waiter);
        waitersChanged_.notify_all();
    }
    void discharge(const Waiter& waiter) {
        std::lock_guard registry(waitersMutex_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
        waitersChanged_.notify_all();
    }

    std::atomic<std::int64_t> mono_{1'000'000'000'000};
    std::atomic<std::int64_t> wall_;
    std::mutex waitersMutex_;
    std::condition_variable waitersChanged_;
    std::vector<const Waiter*> waiters_;  // guarded by waitersMutex_
};

}  // namespace brimlox::testsupport
