#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/service_session.h"
#include "service/tun_service.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;

// Long enough for a thread that should move on to have done so; used only to
// show that something did NOT happen in that time.
constexpr auto kSettle = 100ms;
constexpr auto kPatience = 10s;

// What the fake service manager was given, in order; a test can wait for a
// number of reports, and can hold the manager inside SetServiceStatus.
class FakeManager {
public:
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

// A core whose Stop blocks until the test lets it return.
class GatedCore final : public CoreControl {
public:
    CommandResult status() override { return CommandResult::succeeded({}); }
    CommandResult start(const std::string&, const std::string&, const std::string&, const std::string&) override {
        return CommandResult::succeeded({});
    }
    CommandResult stop() override {
        std::unique_lock lock(mutex_);
        stopCalls_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return CommandResult::succeeded(R"({"message":"Clash stopped"})");
    }
    CommandResult shutDown() override { return stop(); }
    bool waitForStop() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return stopCalls_ > 0; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    int stopCalls() {
        std::lock_guard lock(mutex_);
        return stopCalls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int stopCalls_ = 0;
};

const StatusReport kStartPending = startPendingReport();
const StatusReport kRunning = runningReport();
const StatusReport kStopPending = stopPendingReport();
const StatusReport kStopped = ServiceSession::stoppedReport({});

// The service logic and the session together, as the Win32 host runs them,
// with the control handler played by the test thread.
class HostedService {
public:
    HostedService() : service_(log, core, {[] {}, [this] { reportsBeforePipeStop.push_back(manager.passed()); }}) {
        host_ = std::async(std::launch::async,
                           [this] { session.run([this](ServiceSession& s) { return service_.run(s); }); });
    }
    ~HostedService() {
        core.open();
        manager.release();
        if (host_.valid() && host_.wait_for(kSettle) != std::future_status::ready) {
            // Leave no thread behind on a failed test: stop it.
            session.deliver(kControlStop, 0, 0);
            host_.wait();
        }
    }
    bool hostReturned(std::chrono::milliseconds within) { return host_.wait_for(within) == std::future_status::ready; }

    testsupport::RecordingSink log;
    GatedCore core;
    FakeManager manager;
    ServiceSession session{[this](const StatusReport& report) { manager.pass(report); }};
    // What the service manager had been told at each stop of the pipe
    // server; written on the host's thread, read once it has returned.
    std::vector<std::vector<StatusReport>> reportsBeforePipeStop;

private:
    TunService service_;
    std::future<void> host_;
};

TEST(ServiceSessionTest, StopAndShutdownKeepRunningReportedUntilTheCoreHasStopped) {
    for (const std::uint32_t code : {kControlStop, kControlShutdown}) {
        SCOPED_TRACE("control " + std::to_string(code));
        HostedService hosted;
        ASSERT_TRUE(hosted.manager.waitForCount(2));

        hosted.session.deliver(code, 0, 0);
        ASSERT_TRUE(hosted.core.waitForStop());
        std::this_thread::sleep_for(kSettle);
        EXPECT_EQ(hosted.manager.passed(), (std::vector<StatusReport>{kStartPending, kRunning}));
        EXPECT_FALSE(hosted.hostReturned(0ms));

        hosted.core.open();
        ASSERT_TRUE(hosted.hostReturned(kPatience));
        EXPECT_EQ(hosted.manager.passed(),
                  (std::vector<StatusReport>{kStartPending, kRunning, kStopPending, kStopped}));
        // Stopped means gone: the pipe is let go of between stop pending and
        // stopped, once, and stop pending gives the time that takes.
        EXPECT_EQ(hosted.reportsBeforePipeStop,
                  (std::vector<std::vector<StatusReport>>{{kStartPending, kRunning, kStopPending}}));
        EXPECT_EQ(kStopPending.waitHint, kStopPendingWaitHint);
        EXPECT_GT(kStopPendingWaitHint, 10000u);
        EXPECT_EQ(hosted.core.stopCalls(), 1);
        EXPECT_EQ(hosted.log.texts(), (std::vector<std::string>{"info: Stopping service..."}));
    }
}

TEST(ServiceSessionTest, ControlsArriveInOrderWithTheCurrentStatusAndContext) {
    HostedService hosted;
    ASSERT_TRUE(hosted.manager.waitForCount(2));
    // Queued back to back: the handler never waits for the logic.
    hosted.session.deliver(128, 1, 2);
    hosted.session.deliver(kControlInterrogate, 0, 0);
    hosted.session.deliver(129, 3, 4);
    hosted.session.deliver(kControlStop, 0, 0);
    hosted.core.open();
    ASSERT_TRUE(hosted.hostReturned(kPatience));

    EXPECT_EQ(hosted.log.texts(), (std::vector<std::string>{
                                      "error: Unexpected control request #{128 1 2 {4 5 0 0 0 0 0} 123456}",
                                      "error: Unexpected control request #{129 3 4 {4 5 0 0 0 0 0} 123456}",
                                      "info: Stopping service...",
                                  }));
    // Interrogate sent the running status once more.
    EXPECT_EQ(hosted.manager.passed(),
              (std::vector<StatusReport>{kStartPending, kRunning, kRunning, kStopPending, kStopped}));
}

TEST(ServiceSessionTest, ControlsWaitInTheHostWhileTheLogicStopsTheCore) {
    HostedService hosted;
    ASSERT_TRUE(hosted.manager.waitForCount(2));
    hosted.session.deliver(kControlStop, 0, 0);
    ASSERT_TRUE(hosted.core.waitForStop());
    // Arrives while Stop runs; the logic returns without taking it.
    hosted.session.deliver(kControlInterrogate, 0, 0);
    hosted.core.open();
    ASSERT_TRUE(hosted.hostReturned(kPatience));
    EXPECT_EQ(hosted.manager.passed(), (std::vector<StatusReport>{kStartPending, kRunning, kStopPending, kStopped}));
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
        EXPECT_EQ(session.currentStatus(), passed[1]);
    }
}

TEST(ServiceSessionTest, AnExceptionInTheLogicStopsTheServiceWithAFailure) {
    std::vector<StatusReport> passed;
    ServiceSession session([&](const StatusReport& report) { passed.push_back(report); });
    session.run([](ServiceSession&) -> ServiceOutcome { throw std::runtime_error("boom"); });
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].state, kStateStopped);
    EXPECT_NE(passed[0].win32ExitCode, 0u);
}

TEST(ServiceSessionTest, AControlCarriesTheLastReportPassedOnAsCurrentStatus) {
    ServiceSession session([](const StatusReport&) {});
    session.deliver(128, 0, 0);
    session.deliver(129, 1, 2);
    // Before the first report the service manager sees the service stopped.
    EXPECT_EQ(session.nextControl(), (ControlRequest{128, 0, 0, kStopped, kControlContext}));

    const StatusReport odd{kStateRunning, kAcceptStop, 7, 9, 0, 0, 0};
    session.report(odd);
    EXPECT_EQ(session.nextControl(), (ControlRequest{129, 1, 2, odd, kControlContext}));
}

}  // namespace
}  // namespace brimlox
