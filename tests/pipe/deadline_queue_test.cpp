/*
 * Checks that a DeadlineQueue gives out keys by deadline, each once, and removes an entry only by
 * its deadline and key together; the tests pass in the time, so nothing waits.
 */
#include "pipe/deadline_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace brimlox {
namespace {

using namespace std::chrono_literals;

const MonotonicTime t0{std::chrono::hours(1)};

std::vector<int> popAllDue(DeadlineQueue<int>& queue, MonotonicTime now) {
    std::vector<int> due;
    while (std::optional<int> key = queue.popDue(now)) due.push_back(*key);
    return due;
}

TEST(DeadlineQueueTest, GivesOutWhatIsDueEarliestFirstAndKeepsTheRest) {
    DeadlineQueue<int> queue;
    queue.add(t0 + 30s, 1);
    queue.add(t0 + 10s, 2);
    queue.add(t0 + 20s, 3);
    queue.add(t0 + 10s, 4);  // two operations may share a deadline
    EXPECT_EQ(queue.earliest(), t0 + 10s);
    EXPECT_EQ(popAllDue(queue, t0 + 9s), std::vector<int>{});
    // Keys 2 and 4 tie at 10s; 2 was added first and is also the smaller, so this does not show
    // which rule breaks the tie.
    EXPECT_EQ(popAllDue(queue, t0 + 20s), (std::vector<int>{2, 4, 3}));  // due exactly at now counts
    EXPECT_EQ(queue.earliest(), t0 + 30s);
    EXPECT_EQ(queue.size(), 1u);
}

TEST(DeadlineQueueTest, ARemovedEntryNeverComesDueAndRemovingTwiceSaysSo) {
    DeadlineQueue<int> queue;
    queue.add(t0 + 10s, 1);
    queue.add(t0 + 10s, 2);
    EXPECT_TRUE(queue.remove(t0 + 10s, 1));
    EXPECT_FALSE(queue.remove(t0 + 10s, 1));
    EXPECT_FALSE(queue.remove(t0 + 11s, 2)) << "an entry is found by the deadline it was added with";
    // Key 2 outlives both the removal of key 1 at the same deadline and the failed removal at t0 +
    // 11s.
    EXPECT_EQ(popAllDue(queue, t0 + 1h), std::vector<int>{2});
    EXPECT_FALSE(queue.earliest().has_value());
    EXPECT_FALSE(queue.remove(t0 + 10s, 2)) << "already given out";
}

}  // namespace
}  // namespace brimlox
