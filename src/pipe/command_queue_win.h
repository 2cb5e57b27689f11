#pragma once

#include <windows.h>

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/slim_lock_win.h"

namespace brimlox {

// Work handed from the I/O threads to the one command thread. Once closed
// (the command thread is leaving) it takes nothing more: whoever is refused
// still owns the item and must dispose of it, so nothing is ever left in a
// queue that nobody reads. What was queued before the close is still taken.
//
// The system's own lock and condition variable: handing a line over costs a
// wake of the command thread on every core command, and under Wine these
// wake it without a round trip to the server process that the MinGW ones
// take.
template <typename Item>
class CommandQueue {
public:
    CommandQueue() = default;
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // False once closed; the item is then left with the caller.
    [[nodiscard]] bool push(Item item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ::WakeConditionVariable(&changed_);
        return true;
    }

    // Waits for the next item. Empty once the queue is closed and holds
    // nothing more, which is when the taker leaves.
    std::optional<Item> take() {
        std::lock_guard lock(mutex_);
        while (!closed_ && items_.empty()) ::SleepConditionVariableSRW(&changed_, mutex_.native(), INFINITE, 0);
        if (items_.empty()) return std::nullopt;
        Item item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ::WakeAllConditionVariable(&changed_);
    }

private:
    SlimLock mutex_;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    std::deque<Item> items_;  // guarded by mutex_
    bool closed_ = false;     // guarded by mutex_
};

}  // namespace brimlox
