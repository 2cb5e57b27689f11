// The hand-over to the command thread, for each lock and condition variable
// the queue is built on: what is queued before the thread leaves is still
// taken, and nothing is accepted after, so no item can be stranded in a queue
// nobody reads. Instantiated with the standard library's (natively, under the
// race detector too) and with the system's (Windows).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "pipe/command_queue.h"
#include "support/wait_until.h"

namespace brimlox::testsupport {

// Each case is a function of the queue's type; each instantiating file names
// its suite after its primitives and runs every case.
template <typename Queue>
void itemsQueuedBeforeTheCloseAreTakenAndNoneAfter() {
    Queue queue;
    ASSERT_EQ(queue.push(1), std::nullopt);
    ASSERT_EQ(queue.push(2), std::nullopt);
    queue.close();
    // A refused item comes back whole, for its owner to dispose of.
    EXPECT_EQ(queue.push(3), std::optional<int>(3)) << "accepted after the taker began to leave: nobody would take it";
    EXPECT_EQ(queue.take(), std::optional<int>(1));
    EXPECT_EQ(queue.take(), std::optional<int>(2));
    EXPECT_EQ(queue.take(), std::nullopt);
    EXPECT_EQ(queue.push(4), std::optional<int>(4));
}

template <typename Queue>
void aTakerWaitingOnAnEmptyQueueLeavesWhenItCloses() {
    using namespace std::chrono_literals;
    Queue queue;
    auto taken = std::async(std::launch::async, [&] { return queue.take(); });
    EXPECT_EQ(taken.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(queue.push(7), std::nullopt);
    EXPECT_EQ(taken.get(), std::optional<int>(7));
    auto leaving = std::async(std::launch::async, [&] { return queue.take(); });
    queue.close();
    ASSERT_EQ(leaving.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(leaving.get(), std::nullopt);
}

// Many pushers, one taker, a close in the middle: every item is either taken
// once or given back to its pusher, and the taker leaves.
template <typename Queue>
void everyItemPushedAsTheQueueClosesIsTakenOrGivenBack() {
    constexpr int kPushers = 4;
    constexpr int kEach = 2000;
    Queue queue;
    std::atomic<int> taken{0};
    std::atomic<int> givenBack{0};
    auto taker = std::async(std::launch::async, [&] {
        while (queue.take()) ++taken;
    });
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p) {
        pushers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                if (queue.push(p * kEach + i)) ++givenBack;
        });
    }
    ASSERT_TRUE(waitUntil([&] { return taken.load() + givenBack.load() >= kEach; }, kEventually));
    queue.close();
    for (std::thread& pusher : pushers) pusher.join();
    ASSERT_EQ(taker.wait_for(kEventually), std::future_status::ready);
    taker.get();
    EXPECT_EQ(taken.load() + givenBack.load(), kPushers * kEach);
}

}  // namespace brimlox::testsupport
