#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_manager.h"
#include "service/service_session.h"
#include "service/service_status.h"
#include "service/tun_service.h"
#include "support/fake_clock.h"
#include "support/fake_core_platform.h"
#include "support/recording_sink.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

// Everything the service logic does, in the order it did it: reports, the
// pipe server's start, log lines and calls of the core manager.
class Timeline {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class TimelineSink final : public LogSink {
public:
    explicit TimelineSink(Timeline& timeline) : timeline_(timeline) {}
    void write(LogLevel level, LogSource, std::string_view message) override {
        timeline_.add(std::string(testsupport::levelWord(level)) + ": " + std::string(message));
    }
    void close() override {}

private:
    Timeline& timeline_;
};

class TimelineCore final : public CoreControl {
public:
    explicit TimelineCore(Timeline& timeline) : timeline_(timeline) {}
    StatusResult status() override {
        timeline_.add("core status");
        return ClashStatus{};
    }
    StatusResult start(const std::string&, const std::string&, const std::string&, const std::string&) override {
        timeline_.add("core start");
        return ClashStatus{};
    }
    StopResult stop() override {
        timeline_.add("core stop returns");
        // A failed stop must not keep the service from stopping.
        return Refusal(RefusalCode::StopFailed, "Failed to stop Clash: still running");
    }
    // The service's stop is the one that also refuses later starts; it shows
    // in the timeline as the stop it includes.
    StopResult shutDown() override {
        ++shutDowns;
        return stop();
    }

    int shutDowns = 0;

private:
    Timeline& timeline_;
};

// A control as the control handler receives it; the session adds the
// current status and the context.
struct Control {
    std::uint32_t code;
    std::uint32_t eventType = 0;
    std::uintptr_t eventData = 0;
};

// A control that no test delivers: taken after a run, it shows that the run
// left every earlier control in the queue.
constexpr std::uint32_t kMarker = 200;

struct ExecuteRun {
    std::vector<std::string> events;
    ServiceOutcome result;
    std::uint32_t nextLeftInQueue;
    int coreShutDowns;  // stops that also refuse later starts
};

// Runs the service logic with every control of `script` already queued, as
// if the service manager had sent them all at once.
ExecuteRun execute(const std::vector<Control>& script) {
    Timeline timeline;
    TimelineSink sink(timeline);
    TimelineCore core(timeline);
    TunService service(sink, core,
                       {[&] { timeline.add("pipe server started"); }, [&] { timeline.add("pipe server stopped"); }});
    ServiceSession session([&](const StatusReport& report) { timeline.add("report " + formatStatusReport(report)); });
    for (const Control& control : script) session.deliver(control.code, control.eventType, control.eventData);

    auto running = std::async(std::launch::async, [&] { return service.run(session); });
    if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the service waited for a control after the last one";
        session.deliver(kControlStop, 0, 0);
    }
    const ServiceOutcome result = running.get();
    session.deliver(kMarker, 0, 0);
    return ExecuteRun{timeline.events(), result, session.nextControl().code, core.shutDowns};
}

const std::vector<std::string> kStartUp = {
    "report {2 0 0 0 0 0 0}",
    "pipe server started",
    "report {4 261 0 0 0 0 0}",
};

// Without a thread for the stop's work (as here), the service's thread does
// it and reports each step as it begins.
const std::vector<std::string> kStopping = {
    "report {3 0 1 22000 0 0 0}", "info: Stopping service...", "core stop returns",
    "report {3 0 2 6000 0 0 0}",  "pipe server stopped",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TunServiceTest, StopPreshutdownAndShutdownReportStopPendingFirstThenStopTheCoreAndThePipe) {
    for (const std::uint32_t code : {kControlStop, kControlPreshutdown, kControlShutdown}) {
        SCOPED_TRACE("control " + std::to_string(code));
        const ExecuteRun run = execute({{code}});
        EXPECT_EQ(run.events, concat(kStartUp, kStopping));
        // The core's stop failed: the service still stops, and says so to
        // the service manager as a failure.
        EXPECT_TRUE(run.result.serviceSpecific);
        EXPECT_EQ(run.result.exitCode, kExitCoreNotStopped);
        EXPECT_EQ(run.nextLeftInQueue, kMarker);
        // A plain stop would let a start waiting behind it launch a core
        // that outlives the service.
        EXPECT_EQ(run.coreShutDowns, 1);
    }
}

TEST(TunServiceTest, RequestsAfterTheStopAreNotTaken) {
    const ExecuteRun run = execute({{kControlStop}, {kControlInterrogate}});
    EXPECT_EQ(run.events, concat(kStartUp, kStopping));
    EXPECT_EQ(run.nextLeftInQueue, kControlInterrogate);
}

TEST(TunServiceTest, InterrogateSendsTheCurrentStatusBackOnceAndLogsNothing) {
    const ExecuteRun run = execute({{kControlInterrogate}, {kControlStop}});
    EXPECT_EQ(run.events, concat(concat(kStartUp, {"report {4 261 0 0 0 0 0}"}), kStopping));
}

TEST(TunServiceTest, OtherControlsLogTheWholeRequestAndKeepRunning) {
    struct Case {
        Control control;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {{128}, "error: Unexpected control request #{128 0 0 {4 261 0 0 0 0 0} 123456}"},
        {{255, 7, 4096}, "error: Unexpected control request #{255 7 4096 {4 261 0 0 0 0 0} 123456}"},
        // Pause and continue are never accepted, so they are unexpected too.
        {{2}, "error: Unexpected control request #{2 0 0 {4 261 0 0 0 0 0} 123456}"},
        {{3}, "error: Unexpected control request #{3 0 0 {4 261 0 0 0 0 0} 123456}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        const ExecuteRun run = execute({c.control, {kControlStop}});
        EXPECT_EQ(run.events, concat(concat(kStartUp, {c.logged}), kStopping));
    }
}

TEST(TunServiceTest, TheRequestIsPrintedFieldByFieldInOrder) {
    // Every field distinct, so that a swapped or dropped field shows.
    const ControlRequest request{3, 6, 8, StatusReport{1, 2, 3, 4, 5, 6, 7}, 99};
    EXPECT_EQ(formatControlRequest(request), "{3 6 8 {1 2 3 4 5 6 7} 99}");
}

// The real core manager, on a platform whose call never returns in the middle
// of a start (as Wine's GetLongPathNameW on a long name, or a driver call):
// the start holds the manager's lock, the service's stop cannot take it, and
// the watchdog still ends the stop within its bound, naming what is busy,
// without the service ever saying it stopped.
TEST(TunServiceTest, AStartThatNeverReturnsCannotHoldTheServicesStopPastItsBound) {
    using namespace std::chrono_literals;
    testsupport::FakeClock clock;
    testsupport::RecordingSink log;
    testsupport::FakeCorePlatform platform{clock};
    const std::string binary = R"(C:\core\bin\core.exe)";
    const std::string config = R"(C:\core\conf\config.yaml)";
    platform.addFile(binary);
    platform.addFile(config);
    CoreManager manager(platform, log, clock);
    platform.holdPauses();
    auto started =
        std::async(std::launch::async, [&] { return manager.start(binary, R"(C:\core\conf)", config, "S-1-5-18"); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform.pauseWaiters() != 0; }, 10s));

    std::vector<StatusReport> reports;
    std::mutex reportsMutex;
    std::optional<std::uint32_t> endedWith;
    std::vector<StatusReport> reportsAtEnd;
    std::thread stopWork;
    ServiceProcessControl process{[&](std::function<void()> work) {
                                      stopWork = std::thread(std::move(work));
                                      return Error{};
                                  },
                                  [&](std::uint32_t exitCode) {
                                      std::lock_guard lock(reportsMutex);
                                      endedWith = exitCode;
                                      reportsAtEnd = reports;
                                  }};
    TunService service(log, manager, {[] {}, [] {}}, process, ServiceStopTiming{1500ms, 100ms}, clock);
    ServiceSession session([&](const StatusReport& report) {
        std::lock_guard lock(reportsMutex);
        reports.push_back(report);
    });
    session.deliver(kControlStop, 0, 0);
    auto ran = std::async(std::launch::async, [&] { return service.run(session); });
    // The watchdog and the stop's wait for the lock both wait on the clock;
    // past the watchdog's bound, short of the lock's, the watchdog ends it.
    ASSERT_TRUE(clock.awaitWaiters(2));
    clock.advance(1500ms);
    ASSERT_EQ(ran.wait_for(testsupport::kEventually), std::future_status::ready);
    EXPECT_EQ(ran.get().exitCode, kExitStopTimedOut);
    {
        std::lock_guard lock(reportsMutex);
        ASSERT_EQ(endedWith, std::optional<std::uint32_t>(kExitStopTimedOut));
        ASSERT_GE(reportsAtEnd.size(), 3u);
        EXPECT_EQ(reportsAtEnd.back().state, kStateStopPending);
    }
    EXPECT_TRUE(log.waitFor(
        [](const testsupport::RecordingSink::Line& line) {
            return line.level == "error" &&
                   line.message ==
                       "Failed to stop the service within 1500 ms; still busy: the core's stop (the core manager). "
                       "Ending the process";
        },
        0ms));

    // What a test must still undo: the held start goes on, and the stop's
    // work, which gets the lock once the start returns, stops the new core.
    platform.releasePauses();
    ASSERT_TRUE(started.get().success());
    platform.lastLaunch().process->finish(std::uint32_t{0});
    stopWork.join();
    EXPECT_TRUE(platform.finishAllAndWaitForTasks());
}

}  // namespace
}  // namespace brimlox
