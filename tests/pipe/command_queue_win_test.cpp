// The hand-over to the command thread: what is queued before the thread
// leaves is still taken, and nothing is accepted after, so no item can be
// stranded in a queue nobody reads.
#include "pipe/command_queue_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace brimlox {
namespace {

using namespace std::chrono_literals;

TEST(CommandQueueTest, ItemsQueuedBeforeTheCloseAreTakenAndNoneAfter) {
    CommandQueue<int> queue;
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

TEST(CommandQueueTest, ATakerWaitingOnAnEmptyQueueLeavesWhenItCloses) {
    CommandQueue<int> queue;
    auto taken = std::async(std::launch::async, [&] { return queue.take(); });
    EXPECT_EQ(taken.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(queue.push(7), std::nullopt);
    EXPECT_EQ(taken.get(), std::optional<int>(7));
    auto leaving = std::async(std::launch::async, [&] { return queue.take(); });
    queue.close();
    ASSERT_EQ(leaving.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(leaving.get(), std::nullopt);
}

}  // namespace
}  // namespace brimlox
