#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/service_session.h"
#include "service/tun_service.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::milliseconds;

// Long enough for a thread that should move on to have done so; used only to
// show that something did NOT happen in that time.
constexpr auto kSettle = 100ms;
// Upper bound for waits that are expected to succeed. They return as soon as their condition
// holds, so the full time is spent only when a test is failing.
constexpr auto kPatience = 10s;

// What the fake service manager was given, in order; a test can wait for a
// number of reports, and can hold the manager inside SetServiceStatus.
class FakeManager {
public:
    // Records the report before blocking, so waitForCount can see a report whose sender is still
    // held here. The wait gives up the mutex, which lets passed() and release() run meanwhile.
    void pass(const StatusReport& report) {
        std::unique_lock lock(mutex_);
        passed_.push_back(report);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
    }
    std::vector<StatusReport> passed() const {
        std::lock_guard lock(mutex_);
        return passed_;
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return passed_.size() >= count; });
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StatusReport> passed_;
    bool holding_ = false;
};

// A door a call waits at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        ++arrivals_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool waitForArrival() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return arrivals_ > 0; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    int arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int arrivals_ = 0;
};

// A core whose stop blocks until the test lets it return.
class GatedCore final : public CoreControl {
public:
    StatusResult status() override { return ClashStatus{}; }
    StatusResult start(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return ClashStatus{};
    }
    StopResult stop() override {
        gate.wait();
        return stopResult;
    }
    StopResult shutDown() override { return stop(); }
    bool waitForStop() { return gate.waitForArrival(); }
    void open() { gate.open(); }
    int stopCalls() { return gate.arrivals(); }

    Gate gate;
    StopResult stopResult = StopOutcome::Stopped;
};

// What the service's host gives the logic: a thread for the stop's work,
// joined when the test is over, and a stand-in for ending the process that
// records what the service manager had been told by then.
class FakeProcess {
public:
    explicit FakeProcess(FakeManager& manager) : manager_(manager) {}
    ~FakeProcess() { join(); }
    void join() {
        if (worker_.joinable()) worker_.join();
    }
    ServiceProcessControl control() {
        return {[this](std::function<void()> work) {
                    worker_ = std::thread(std::move(work));
                    return Error{};
                },
                [this](std::uint32_t exitCode) {
                    std::lock_guard lock(mutex_);
                    endedWith = exitCode;
                    reportsAtEnd = manager_.passed();
                }};
    }
    std::optional<std::uint32_t> ended() {
        std::lock_guard lock(mutex_);
        return endedWith;
    }

    std::mutex mutex_;
    std::optional<std::uint32_t> endedWith;  // guarded by mutex_
    std::vector<StatusReport> reportsAtEnd;  // guarded by mutex_

private:
    FakeManager& manager_;
    std::thread worker_;
};

// A stop that reports only when a step begins: the reports are then the
// same in every run.
constexpr ServiceStopTiming kNoProgressTicks{std::chrono::hours(1), std::chrono::hours(1)};

const StatusReport kStartPending = startPendingReport();
const StatusReport kRunning = runningReport();
const StatusReport kStopPendingCore = stopPendingReport(1, kCoreStopBound);
const StatusReport kStopPendingPipe = stopPendingReport(2, kPipeServerStopBound);
const StatusReport kStopped = ServiceSession::stoppedReport({});

// The service logic and the session together, as the Win32 host runs them,
// with the control handler played by the test thread.
class HostedService {
public:
    explicit HostedService(ServiceStopTiming timing = kNoProgressTicks, Clock& clock = systemClock())
        : service_(log, core,
                   {[] {},
                    [this] {
                        reportsAtPipeStop.push_back(manager.passed());
                        pipeGate.wait();
                    }},
                   process.control(), timing, clock) {
        host_ = std::async(std::launch::async,
                           [this] { session.run([this](ServiceSession& s) { return service_.run(s); }); });
    }
    ~HostedService() {
        core.open();
        pipeGate.open();
        manager.release();
        if (host_.valid() && host_.wait_for(kSettle) != std::future_status::ready) {
            // Leave no thread behind on a failed test: stop it.
            session.deliver(kControlStop, 0, 0);
            host_.wait();
        }
        process.join();
    }
    bool hostReturned(std::chrono::milliseconds within) { return host_.wait_for(within) == std::future_status::ready; }
    void fail(std::uint32_t exitCode) { service_.fail(exitCode); }

    testsupport::RecordingSink log;
    GatedCore core;
    Gate pipeGate;
    FakeManager manager;
    FakeProcess process{manager};
    ServiceSession session{[this](const StatusReport& report) { manager.pass(report); }};
    // What the service manager had been told at each stop of the pipe
    // server; written on the stop's thread, read once it has returned.
    std::vector<std::vector<StatusReport>> reportsAtPipeStop;

private:
    TunService service_;
    // Declared last and so destroyed first: a future from std::async blocks in its destructor
    // until the task ends, and the task uses the members above.
    std::future<void> host_;
};

TEST(ServiceSessionTest, EveryStopControlReportsStopPendingBeforeItStopsAnything) {
    for (const std::uint32_t code : {kControlStop, kControlPreshutdown, kControlShutdown}) {
        SCOPED_TRACE("control " + std::to_string(code));
        HostedService hosted;
        ASSERT_TRUE(hosted.manager.waitForCount(2));
        hosted.pipeGate.open();

        hosted.session.deliver(code, 0, 0);
        ASSERT_TRUE(hosted.core.waitForStop());
        // While the core stops, the service manager already sees the stop,
        // with a wait hint that covers the core's whole stop.
        EXPECT_TRUE(hosted.manager.waitForCount(3));
        EXPECT_EQ(hosted.manager.passed(), (std::vector<StatusReport>{kStartPending, kRunning, kStopPendingCore}));
        EXPECT_FALSE(hosted.hostReturned(0ms));

        hosted.core.open();
        ASSERT_TRUE(hosted.hostReturned(kPatience));
        EXPECT_EQ(hosted.manager.passed(),
                  (std::vector<StatusReport>{kStartPending, kRunning, kStopPendingCore, kStopPendingPipe, kStopped}));
        // Stopped means gone: the pipe is let go of before stopped, once,
        // after the core's stop.
        ASSERT_EQ(hosted.reportsAtPipeStop.size(), 1u);
        const std::vector<StatusReport>& atPipeStop = hosted.reportsAtPipeStop[0];
        ASSERT_GE(atPipeStop.size(), 3u);
        EXPECT_EQ(std::vector<StatusReport>(atPipeStop.begin(), atPipeStop.begin() + 3),
                  (std::vector<StatusReport>{kStartPending, kRunning, kStopPendingCore}));
        EXPECT_EQ(hosted.core.stopCalls(), 1);
        EXPECT_EQ(hosted.log.texts(), (std::vector<std::string>{"info: Stopping service..."}));
        EXPECT_FALSE(hosted.process.ended());
    }
}

TEST(ServiceSessionTest, TheRunningServiceAcceptsStopPreshutdownAndShutdown) {
    EXPECT_EQ(kRunning.acceptedControls, kAcceptStop | kAcceptShutdown | kAcceptPreshutdown);
    EXPECT_EQ(kRunning.acceptedControls, 0x105u);
    EXPECT_EQ(kStopPendingCore.acceptedControls, 0u);
}

TEST(ServiceSessionTest, AStopInProgressReportsAGrowingCheckPointAndInterrogateAnswersItsState) {
    HostedService hosted(ServiceStopTiming{kPatience, 20ms});
    ASSERT_TRUE(hosted.manager.waitForCount(2));
    hosted.session.deliver(kControlStop, 0, 0);
    ASSERT_TRUE(hosted.core.waitForStop());
    ASSERT_TRUE(hosted.manager.waitForCount(6));
    hosted.session.deliver(kControlInterrogate, 0, 0);
    // A second stop and a shutdown during the stop are the same stop.
    hosted.session.deliver(kControlStop, 0, 0);
    hosted.session.deliver(kControlShutdown, 0, 0);
    ASSERT_TRUE(hosted.manager.waitForCount(10));
    hosted.core.open();
    ASSERT_TRUE(hosted.pipeGate.waitForArrival());
    const std::size_t atPipeStop = hosted.manager.passed().size();
    ASSERT_TRUE(hosted.manager.waitForCount(atPipeStop + 3));
    hosted.pipeGate.open();
    ASSERT_TRUE(hosted.hostReturned(kPatience));

    const std::vector<StatusReport> passed = hosted.manager.passed();
    ASSERT_GE(passed.size(), 12u);
    EXPECT_EQ(passed[0], kStartPending);
    EXPECT_EQ(passed[1], kRunning);
    EXPECT_EQ(passed.back(), kStopped);
    std::uint32_t lastCheckPoint = 0;
    bool interrogateAnswered = false;
    bool sawPipeHint = false;
    for (std::size_t i = 2; i + 1 < passed.size(); ++i) {
        SCOPED_TRACE("report " + std::to_string(i) + ": " + formatStatusReport(passed[i]));
        // Never running again once the stop began.
        ASSERT_EQ(passed[i].state, kStateStopPending);
        EXPECT_EQ(passed[i].acceptedControls, 0u);
        if (passed[i].checkPoint == lastCheckPoint) {
            // Interrogate sends back the current state, unchanged.
            EXPECT_EQ(passed[i], passed[i - 1]);
            interrogateAnswered = true;
        } else {
            EXPECT_EQ(passed[i].checkPoint, lastCheckPoint + 1);
        }
        lastCheckPoint = passed[i].checkPoint;
        // Each step's reports give that step's bound as the wait hint.
        const bool pipeHint =
            passed[i].waitHint == static_cast<std::uint32_t>(Milliseconds(kPipeServerStopBound).count());
        if (!pipeHint) {
            EXPECT_FALSE(sawPipeHint) << "the core's hint after the pipe server's";
            EXPECT_EQ(passed[i].waitHint, static_cast<std::uint32_t>(Milliseconds(kCoreStopBound).count()));
        }
        sawPipeHint = sawPipeHint || pipeHint;
    }
    EXPECT_TRUE(interrogateAnswered);
    EXPECT_TRUE(sawPipeHint);
    EXPECT_EQ(hosted.core.stopCalls(), 1);
    EXPECT_EQ(hosted.log.texts(), (std::vector<std::string>{"info: Stopping service..."}));
}

// A stop held for ever (a call that never returns, a lock never freed) must
// still end: the watchdog names what is busy and ends the process, without
// telling the service manager the service stopped.
TEST(ServiceSessionTest, AStopPastItsBoundEndsTheProcessNamingWhatIsBusy) {
    struct Case {
        const char* name;
        bool coreReturns;
        std::string busy;
    };
    const std::vector<Case> cases = {
        {"core stop held", false, "the core's stop (the core manager)"},
        {"pipe server stop held", true, "the pipe server's stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeClock clock;
        HostedService hosted(ServiceStopTiming{300ms, 50ms}, clock);
        ASSERT_TRUE(hosted.manager.waitForCount(2));
        if (c.coreReturns) hosted.core.open();
        hosted.session.deliver(kControlStop, 0, 0);
        // The watchdog looks at its queue before its deadline: the step
        // reached by then is the one it names.
        if (c.coreReturns) {
            ASSERT_TRUE(hosted.pipeGate.waitForArrival());
        }
        ASSERT_TRUE(clock.awaitWaiters(1));
        clock.advance(300ms - 1ms);
        EXPECT_FALSE(testsupport::waitUntil([&] { return hosted.process.ended().has_value(); }, 50ms));
        clock.advance(1ms);
        ASSERT_TRUE(testsupport::waitUntil([&] { return hosted.process.ended().has_value(); }, kPatience));
        EXPECT_EQ(*hosted.process.ended(), kExitStopTimedOut);
        {
            std::lock_guard lock(hosted.process.mutex_);
            ASSERT_GE(hosted.process.reportsAtEnd.size(), 3u);
            for (std::size_t i = 2; i < hosted.process.reportsAtEnd.size(); ++i)
                EXPECT_EQ(hosted.process.reportsAtEnd[i].state, kStateStopPending);
        }
        EXPECT_EQ(hosted.log.texts(),
                  (std::vector<std::string>{"info: Stopping service...",
                                            "error: Failed to stop the service within 300 ms; still busy: " + c.busy +
                                                ". Ending the process"}));
    }
}

TEST(ServiceSessionTest, AFaultOfAServiceThreadStopsTheServiceWithItsExitCode) {
    HostedService hosted;
    ASSERT_TRUE(hosted.manager.waitForCount(2));
    hosted.core.open();
    hosted.pipeGate.open();
    hosted.fail(kExitServiceThreadFault);
    ASSERT_TRUE(hosted.hostReturned(kPatience));
    EXPECT_EQ(hosted.core.stopCalls(), 1);
    EXPECT_EQ(hosted.manager.passed().back(),
              (StatusReport{kStateStopped, 0, 0, 0, 0, kServiceSpecificError, kExitServiceThreadFault}));
    EXPECT_EQ(hosted.log.texts(), (std::vector<std::string>{"info: Stopping service..."}));
}

TEST(ServiceSessionTest, ACoreThatCouldNotBeStoppedEndsTheServiceWithAFailure) {
    HostedService hosted;
    ASSERT_TRUE(hosted.manager.waitForCount(2));
    hosted.core.stopResult =
        Refusal(RefusalCode::StopFailed, "Failed to stop Clash: the core manager's lock was still held");
    hosted.core.open();
    hosted.pipeGate.open();
    hosted.session.deliver(kControlStop, 0, 0);
    ASSERT_TRUE(hosted.hostReturned(kPatience));
    // The pipe is still let go of: the next process must find the name free.
    EXPECT_EQ(hosted.reportsAtPipeStop.size(), 1u);
    EXPECT_EQ(hosted.manager.passed().back(),
              (StatusReport{kStateStopped, 0, 0, 0, 0, kServiceSpecificError, kExitCoreNotStopped}));
}

TEST(ServiceSessionTest, ControlsArriveInOrderWithTheCurrentStatusAndContext) {
    HostedService hosted;
    ASSERT_TRUE(hosted.manager.waitForCount(2));
    hosted.core.open();
    hosted.pipeGate.open();
    // Queued back to back: the handler never waits for the logic.
    hosted.session.deliver(128, 1, 2);
    hosted.session.deliver(kControlInterrogate, 0, 0);
    hosted.session.deliver(129, 3, 4);
    hosted.session.deliver(kControlStop, 0, 0);
    ASSERT_TRUE(hosted.hostReturned(kPatience));

    EXPECT_EQ(hosted.log.texts(), (std::vector<std::string>{
                                      "error: Unexpected control request #{128 1 2 {4 261 0 0 0 0 0} 123456}",
                                      "error: Unexpected control request #{129 3 4 {4 261 0 0 0 0 0} 123456}",
                                      "info: Stopping service...",
                                  }));
    // Interrogate sent the running status once more.
    EXPECT_EQ(hosted.manager.passed(), (std::vector<StatusReport>{kStartPending, kRunning, kRunning, kStopPendingCore,
                                                                  kStopPendingPipe, kStopped}));
}

TEST(ServiceSessionTest, AReportCompletesOnlyWhenTheManagerHasTakenIt) {
    FakeManager manager;
    manager.hold();
    ServiceSession session([&](const StatusReport& report) { manager.pass(report); });
    std::promise<void> firstSent;
    auto host = std::async(std::launch::async, [&] {
        session.run([&](ServiceSession& s) {
            s.report(kStartPending);
            firstSent.set_value();
            return ServiceOutcome{};
        });
    });
    auto sent = firstSent.get_future();
    // Proves that the report has reached the manager, so the timeout that follows means report()
    // is being held and not that the host thread was slow to start.
    ASSERT_TRUE(manager.waitForCount(1));
    EXPECT_EQ(sent.wait_for(kSettle), std::future_status::timeout);

    // The service manager may deliver a control while it is busy with a
    // report: the control handler must not wait for the report to finish.
    auto delivered = std::async(std::launch::async, [&] { session.deliver(128, 0, 0); });
    EXPECT_EQ(delivered.wait_for(kPatience), std::future_status::ready);

    manager.release();
    EXPECT_EQ(sent.wait_for(kPatience), std::future_status::ready);
    host.wait();
    EXPECT_EQ(manager.passed(), (std::vector<StatusReport>{kStartPending, kStopped}));
}

// Shows how an outcome maps to the two exit codes: {false, 5} gives 5 and 0, while {true, 42}
// gives 1066, the Win32 code for a service-specific error, with 42 beside it.
TEST(ServiceSessionTest, TheStoppedReportCarriesTheLogicResult) {
    struct Case {
        const char* name;
        ServiceOutcome result;
        std::uint32_t win32ExitCode;
        std::uint32_t serviceExitCode;
    };
    const std::vector<Case> cases = {
        {"plain success", {false, 0}, 0, 0},
        {"win32 code", {false, 5}, 5, 0},
        {"service-specific code", {true, 42}, 1066, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<StatusReport> passed;
        ServiceSession session([&](const StatusReport& report) { passed.push_back(report); });
        session.run([&](ServiceSession& s) {
            // Exit codes in a report of a running service are not passed on.
            s.report(StatusReport{kStateRunning, kAcceptStop, 0, 0, 0, 9, 9});
            return c.result;
        });
        ASSERT_EQ(passed.size(), 2u);
        EXPECT_EQ(passed[0], (StatusReport{kStateRunning, kAcceptStop, 0, 0, 0, 0, 0}));
        EXPECT_EQ(passed[1], (StatusReport{kStateStopped, 0, 0, 0, 0, c.win32ExitCode, c.serviceExitCode}));
        // The session's own record must follow the stopped report too, although run() sends that
        // one and not the logic.
        EXPECT_EQ(session.currentStatus(), passed[1]);
    }
}

TEST(ServiceSessionTest, AnExceptionInTheLogicStopsTheServiceWithAFailure) {
    std::vector<StatusReport> passed;
    ServiceSession session([&](const StatusReport& report) { passed.push_back(report); });
    // Called without a catch, so the exception must not leave run(). The logic throws before
    // reporting anything, which leaves the stopped report as the only one.
    session.run([](ServiceSession&) -> ServiceOutcome { throw std::runtime_error("boom"); });
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].state, kStateStopped);
    EXPECT_NE(passed[0].win32ExitCode, 0u);
}

TEST(ServiceSessionTest, AControlCarriesTheLastReportPassedOnAsCurrentStatus) {
    // No run() here: the test takes controls itself. Both are queued before any report, yet the
    // second carries the status reported in between, because the status is attached when a control
    // is taken and not when it is delivered.
    ServiceSession session([](const StatusReport&) {});
    session.deliver(128, 0, 0);
    session.deliver(129, 1, 2);
    // Before the first report the service manager sees the service stopped.
    EXPECT_EQ(session.nextControl(), (ControlRequest{128, 0, 0, kStopped, kControlContext}));

    // The 7 and 9 show that the whole report is carried, not just its state. The exit codes stay
    // zero because a running report has them cleared.
    const StatusReport odd{kStateRunning, kAcceptStop, 7, 9, 0, 0, 0};
    session.report(odd);
    EXPECT_EQ(session.nextControl(), (ControlRequest{129, 1, 2, odd, kControlContext}));
}

}  // namespace
}  // namespace brimlox
