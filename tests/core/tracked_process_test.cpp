#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "core/tracked_process.h"
#include "support/fake_core_platform.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::FakePipe;
using testsupport::FakeProcessHandle;
using testsupport::FakeProcessState;
using testsupport::FakeResources;

struct TrackedFixture {
    FakeClock clock;
    FakeResources resources;
    std::shared_ptr<FakeProcessState> state = std::make_shared<FakeProcessState>(77, clock, resources);
    std::shared_ptr<FakePipe> out = std::make_shared<FakePipe>(resources);
    std::shared_ptr<FakePipe> err = std::make_shared<FakePipe>(resources);
    TrackedProcess process{std::make_unique<FakeProcessHandle>(state, resources), {out, err}};
};

TEST(TrackedProcessTest, ConcurrentWaitsAllSeeTheEndAndLaterOnesFail) {
    TrackedFixture f;
    EXPECT_EQ(f.process.id(), 77);
    std::vector<std::future<Result<std::uint32_t>>> waits;
    for (int i = 0; i < 3; ++i)
        waits.push_back(std::async(std::launch::async, [&] { return f.process.waitForUnobservedExit(); }));
    for (auto& wait : waits) EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    EXPECT_FALSE(f.out->closed());

    f.state->finish(std::uint32_t{3221225477u});
    for (auto& wait : waits) {
        const Result<std::uint32_t> outcome = wait.get();
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(*outcome, 3221225477u);
    }
    EXPECT_TRUE(f.out->closed());
    EXPECT_TRUE(f.err->closed());
    EXPECT_EQ(f.resources.liveProcessHandles.load(), 0);

    const Result<std::uint32_t> late = f.process.waitForUnobservedExit();
    EXPECT_FALSE(late.ok());
    EXPECT_FALSE(late.error().message().empty());
    // The exit watcher may begin late and still learns how the process ended.
    const Result<std::uint32_t> watched = f.process.waitForExitOrRecorded();
    ASSERT_TRUE(watched.ok());
    EXPECT_EQ(*watched, 3221225477u);
    const Error kill = f.process.terminate();
    EXPECT_TRUE(kill.failed());
    EXPECT_EQ(f.state->terminateCalls(), 0);
}

TEST(TrackedProcessTest, TerminateDuringWaitEndsItWithCodeOne) {
    TrackedFixture f;
    auto wait = std::async(std::launch::async, [&] { return f.process.waitForUnobservedExit(); });
    EXPECT_FALSE(f.process.terminate().failed());
    const Result<std::uint32_t> outcome = wait.get();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, 1u);
}

TEST(TrackedProcessTest, RefusedTerminateReportsTheSystemText) {
    TrackedFixture f;
    f.state->refuseTerminate();
    const Error kill = f.process.terminate();
    EXPECT_EQ(kill.message(), "access denied");
    f.state->finish(std::uint32_t{0});
    EXPECT_TRUE(f.process.waitForUnobservedExit().ok());
}

// A stop may see the interpreter end before the core it runs: until the stop
// lets go, the process can still be ended and waited for, and the output
// stays open for the core's last lines.
TEST(TrackedProcessTest, StopHoldKeepsProcessAndOutputUntilTheStopEnds) {
    TrackedFixture f;
    f.state->keepLeftover();
    {
        TrackedProcess::StopHold hold(f.process);
        auto watched = std::async(std::launch::async, [&] { return f.process.waitForExitOrRecorded(); });
        f.state->finish(std::uint32_t{0});
        const Result<std::uint32_t> outcome = watched.get();
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(*outcome, 0u);
        EXPECT_FALSE(f.out->closed());
        EXPECT_FALSE(f.process.waitForAllEnded(0ms));
        EXPECT_TRUE(f.process.terminate().ok());
        EXPECT_TRUE(f.process.waitForAllEnded(0ms));
        EXPECT_EQ(f.resources.liveProcessHandles.load(), 1);
    }
    EXPECT_TRUE(f.out->closed());
    EXPECT_TRUE(f.err->closed());
    EXPECT_EQ(f.resources.liveProcessHandles.load(), 0);
    // Released: nothing left to end, to ask or to wait for.
    EXPECT_TRUE(f.process.terminate().failed());
    EXPECT_TRUE(f.process.interrupt().ok());
    EXPECT_TRUE(f.process.waitForAllEnded(0ms));
    EXPECT_EQ(f.state->terminateCalls(), 1);
    EXPECT_EQ(f.state->interruptCalls(), 0);
}

// When the stop ends before the interpreter's end has been recorded, the
// wait that records it closes the output as usual.
TEST(TrackedProcessTest, EndRecordedAfterTheStopStillClosesTheOutput) {
    TrackedFixture f;
    { TrackedProcess::StopHold hold(f.process); }
    EXPECT_FALSE(f.out->closed());
    f.state->finish(std::uint32_t{5});
    ASSERT_TRUE(f.process.waitForUnobservedExit().ok());
    EXPECT_TRUE(f.out->closed());
    EXPECT_EQ(f.resources.liveProcessHandles.load(), 0);
}

// The platform tells of the end (exitTold) while a wait on the system is
// still out, or after one returned: the first outcome observed stands for
// every wait, the process is finished once, and a stop in progress still
// keeps the process and the output until it lets go.
TEST(TrackedProcessTest, AnEndToldByThePlatformIsObservedOnceWhoeverComesFirst) {
    {
        SCOPED_TRACE("told while a wait is out");
        TrackedFixture f;
        f.state->keepLeftover();
        auto waiting = std::async(std::launch::async, [&] { return f.process.waitForUnobservedExit(); });
        ASSERT_TRUE(testsupport::waitUntil([&] { return f.state->exitWaitsBegun() == 1; }, 5s));
        const Result<std::uint32_t> told = f.process.exitTold(std::uint32_t{9});
        ASSERT_TRUE(told.ok());
        EXPECT_EQ(*told, 9u);
        EXPECT_TRUE(f.out->closed());
        EXPECT_EQ(f.process.leftoversEnded(), 1);
        EXPECT_EQ(f.state->endLeftoversCalls(), 1);
        // The system's wait comes back later with its own outcome, which
        // changes nothing.
        f.state->finish(std::uint32_t{4});
        const Result<std::uint32_t> waited = waiting.get();
        ASSERT_TRUE(waited.ok());
        EXPECT_EQ(*waited, 9u);
        EXPECT_EQ(*f.process.waitForExitOrRecorded(), 9u);
        EXPECT_EQ(f.state->endLeftoversCalls(), 1);
        EXPECT_EQ(f.resources.liveProcessHandles.load(), 0);
    }
    {
        SCOPED_TRACE("told after a wait returned");
        TrackedFixture f;
        f.state->finish(std::uint32_t{2});
        ASSERT_TRUE(f.process.waitForUnobservedExit().ok());
        const Result<std::uint32_t> told = f.process.exitTold(Error::failure("late"));
        ASSERT_TRUE(told.ok());
        EXPECT_EQ(*told, 2u);
        EXPECT_EQ(f.state->endLeftoversCalls(), 1);
    }
    {
        SCOPED_TRACE("told during a stop");
        TrackedFixture f;
        {
            TrackedProcess::StopHold hold(f.process);
            f.state->finish(std::uint32_t{0});
            EXPECT_EQ(*f.process.exitTold(std::uint32_t{0}), 0u);
            EXPECT_FALSE(f.out->closed());
            EXPECT_EQ(f.resources.liveProcessHandles.load(), 1);
            EXPECT_EQ(*f.process.waitForExitOrRecorded(), 0u);
        }
        EXPECT_TRUE(f.out->closed());
        EXPECT_TRUE(f.err->closed());
        EXPECT_EQ(f.resources.liveProcessHandles.load(), 0);
        EXPECT_FALSE(f.process.tellExit([](const Result<std::uint32_t>&) { return true; }));
    }
}

}  // namespace
}  // namespace brimlox
