// The command queue on the system's lock and condition variable, as the pipe
// server builds it.
#include "base/slim_lock_win.h"
#include "pipe/command_queue_cases.h"

namespace brimlox::testsupport {
namespace {

using Queue = CommandQueue<int, SlimLock, SlimCondition>;

TEST(SlimCommandQueueTest, ItemsQueuedBeforeTheCloseAreTakenAndNoneAfter) {
    itemsQueuedBeforeTheCloseAreTakenAndNoneAfter<Queue>();
}

TEST(SlimCommandQueueTest, ATakerWaitingOnAnEmptyQueueLeavesWhenItCloses) {
    aTakerWaitingOnAnEmptyQueueLeavesWhenItCloses<Queue>();
}

TEST(SlimCommandQueueTest, EveryItemPushedAsTheQueueClosesIsTakenOrGivenBack) {
    everyItemPushedAsTheQueueClosesIsTakenOrGivenBack<Queue>();
}

}  // namespace
}  // namespace brimlox::testsupport
