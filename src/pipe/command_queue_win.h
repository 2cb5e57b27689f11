#pragma once

#include <windows.h>

#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/slim_lock_win.h"

namespace brimlox {

// Work handed from the I/O threads to the one command thread. Once closed
// (the command thread is leaving) it takes nothing more: a refused item is
// given back to the caller, who must dispose of it, so nothing is ever left
// in a queue that nobody reads. What was queued before the close is still
// taken.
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

    // Empty when queued. The item comes back when the queue is closed, or
    // when there is no memory to queue it (the queue is then unchanged and
    // the item whole, its move taking nothing).
    [[nodiscard]] std::optional<Item> push(Item item) noexcept {
        static_assert(std::is_nothrow_move_constructible_v<Item>);
        {
            std::lock_guard lock(mutex_);
            if (closed_) return item;
            try {
                items_.push_back(std::move(item));
            } catch (const std::bad_alloc&) {
                return item;
            }
        }
        ::WakeConditionVariable(&changed_);
        return std::nullopt;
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
