// The command queue on the standard library's lock and condition variable.
#include <condition_variable>
#include <mutex>

#include "pipe/command_queue_cases.h"

namespace brimlox::testsupport {
namespace {

using Queue = CommandQueue<int, std::mutex, std::condition_variable_any>;

TEST(CommandQueueTest, ItemsQueuedBeforeTheCloseAreTakenAndNoneAfter) {
    itemsQueuedBeforeTheCloseAreTakenAndNoneAfter<Queue>();
}

TEST(CommandQueueTest, ATakerWaitingOnAnEmptyQueueLeavesWhenItCloses) {
    aTakerWaitingOnAnEmptyQueueLeavesWhenItCloses<Queue>();
}

TEST(CommandQueueTest, EveryItemPushedAsTheQueueClosesIsTakenOrGivenBack) {
    everyItemPushedAsTheQueueClosesIsTakenOrGivenBack<Queue>();
}

}  // namespace
}  // namespace brimlox::testsupport
