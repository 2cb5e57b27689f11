#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <utility>

#include "base/clock.h"

namespace brimlox {

// The deadlines of the operations in flight, earliest first, so that one
// wait serves them all: the server waits until the earliest and closes what
// has passed, instead of keeping a wait or a thread per connection. Not
// synchronised; its owner guards it.
template <typename Key>
class DeadlineQueue {
public:
    void add(MonotonicTime deadline, Key key) { entries_.emplace(deadline, key); }
    // The deadline is the one it was added with. False when it was not there
    // (already taken by popDue).
    bool remove(MonotonicTime deadline, Key key) { return entries_.erase({deadline, key}) > 0; }

    std::optional<MonotonicTime> earliest() const {
        if (entries_.empty()) return std::nullopt;
        return entries_.begin()->first;
    }

    // Takes out one entry whose deadline is at or before now.
    std::optional<Key> popDue(MonotonicTime now) {
        if (entries_.empty() || entries_.begin()->first > now) return std::nullopt;
        Key key = entries_.begin()->second;
        entries_.erase(entries_.begin());
        return key;
    }

    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::set<std::pair<MonotonicTime, Key>> entries_;
};

}  // namespace brimlox
