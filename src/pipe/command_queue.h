#pragma once

#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace brimlox {

// Work handed from the I/O threads to the one command thread. Once closed
// (the command thread is leaving) it takes nothing more: a refused item is
// given back to the caller, who must dispose of it, so nothing is ever left
// in a queue that nobody reads. What was queued before the close is still
// taken.
//
// Lock and Condition are the platform's: a lock, and a condition variable
// whose wait(Lock&) takes it held and gives it back held. The Windows server
// uses the system's own (SlimLock, SlimCondition): handing a line over costs
// a wake of the command thread on every core command, and under Wine these
// wake it without a round trip to the server process that the MinGW ones
// take. Native tests use the standard library's.
template <typename Item, typename Lock, typename Condition>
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
        changed_.notify_one();
        return std::nullopt;
    }

    // Waits for the next item. Empty once the queue is closed and holds
    // nothing more, which is when the taker leaves.
    std::optional<Item> take() {
        std::lock_guard lock(mutex_);
        while (!closed_ && items_.empty()) changed_.wait(mutex_);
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
        changed_.notify_all();
    }

private:
    Lock mutex_;
    Condition changed_;
    std::deque<Item> items_;  // guarded by mutex_
    bool closed_ = false;     // guarded by mutex_
};

}  // namespace brimlox
