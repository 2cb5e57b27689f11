#include "base/object_wait_win.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>

#include "base/overlapped_win.h"
#include "base/system_clock.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;

// A wait on a handle ends at its deadline on the clock, at once for one that
// has passed, signalled as soon as the object is, and says which it was; a
// handle that cannot be waited on is the system's failure, not a time-out.
TEST(ObjectWaitTest, AWaitForAHandleTellsSignalledTimedOutAndFailedApart) {
    Result<UniqueHandle> event = createManualResetEvent();
    ASSERT_TRUE(event.ok()) << event.error().message();
    SystemClock& clock = systemClock();

    EXPECT_EQ(waitForObjectUntil(event->get(), clock, clock.monotonicNow() - 1s), static_cast<DWORD>(WAIT_TIMEOUT));
    const MonotonicTime deadline = clock.monotonicNow() + 30ms;
    EXPECT_EQ(waitForObjectUntil(event->get(), clock, deadline), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(clock.monotonicNow(), deadline);

    ASSERT_TRUE(::SetEvent(event->get()));
    EXPECT_EQ(waitForObjectUntil(event->get(), clock, kNoDeadline), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(waitForObjectUntil(nullptr, clock, kNoDeadline), static_cast<DWORD>(WAIT_FAILED));
}

}  // namespace
}  // namespace brimlox
