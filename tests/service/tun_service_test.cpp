#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "service/service_status.h"
#include "service/tun_service.h"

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
    void info(std::string_view m) override { add("info", m); }
    void warning(std::string_view m) override { add("warn", m); }
    void error(std::string_view m) override { add("error", m); }
    void close() override {}

private:
    void add(const char* level, std::string_view message) {
        timeline_.add(std::string(level) + ": " + std::string(message));
    }
    Timeline& timeline_;
};

class TimelineCore final : public CoreControl {
public:
    explicit TimelineCore(Timeline& timeline) : timeline_(timeline) {}
    CommandResult status() override {
        timeline_.add("core status");
        return {};
    }
    CommandResult start(const std::string&, const std::string&, const std::string&) override {
        timeline_.add("core start");
        return {};
    }
    CommandResult stop() override {
        timeline_.add("core stop returns");
        // A failed stop must not keep the service from stopping.
        CommandResult result;
        result.success = false;
        return result;
    }

private:
    Timeline& timeline_;
};

// Requests given out in a fixed order, each with the status the test says is
// current. Running out of requests is a fault of the logic: it should have
// returned on the stop.
class ScriptedRequests final : public ControlRequests {
public:
    explicit ScriptedRequests(std::deque<ControlRequest> script) : script_(std::move(script)) {}
    ControlRequest take() override {
        if (script_.empty()) {
            ADD_FAILURE() << "Execute asked for a request after the last one";
            return ControlRequest{kControlStop, 0, 0, {}, kControlContext};
        }
        ControlRequest next = script_.front();
        script_.pop_front();
        return next;
    }
    std::size_t left() const { return script_.size(); }

private:
    std::deque<ControlRequest> script_;
};

class TimelineReports final : public StatusReports {
public:
    explicit TimelineReports(Timeline& timeline) : timeline_(timeline) {}
    void send(const StatusReport& report) override { timeline_.add("report " + formatStatusReport(report)); }

private:
    Timeline& timeline_;
};

ControlRequest whileRunning(std::uint32_t code, std::uint32_t eventType = 0, std::uintptr_t eventData = 0) {
    return ControlRequest{code, eventType, eventData, runningReport(), kControlContext};
}

struct ExecuteRun {
    std::vector<std::string> events;
    ServiceOutcome result;
    std::size_t requestsLeft;
};

ExecuteRun execute(std::deque<ControlRequest> script) {
    Timeline timeline;
    TimelineSink sink(timeline);
    TimelineCore core(timeline);
    TunService service(sink, core, [&] { timeline.add("pipe server started"); });
    ScriptedRequests requests(std::move(script));
    TimelineReports reports(timeline);
    const ServiceOutcome result = service.run(requests, reports);
    return ExecuteRun{timeline.events(), result, requests.left()};
}

const std::vector<std::string> kStartUp = {
    "report {2 0 0 0 0 0 0}",
    "pipe server started",
    "report {4 5 0 0 0 0 0}",
};

const std::vector<std::string> kStopping = {
    "info: Stopping service...",
    "core stop returns",
    "report {3 0 0 0 0 0 0}",
};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TunServiceTest, StopAndShutdownStopTheCoreBeforeReportingStopPending) {
    for (const std::uint32_t code : {kControlStop, kControlShutdown}) {
        SCOPED_TRACE("control " + std::to_string(code));
        const ExecuteRun run = execute({whileRunning(code)});
        EXPECT_EQ(run.events, concat(kStartUp, kStopping));
        EXPECT_FALSE(run.result.serviceSpecific);
        EXPECT_EQ(run.result.exitCode, 0u);
    }
}

TEST(TunServiceTest, RequestsAfterTheStopAreNotTaken) {
    const ExecuteRun run = execute({whileRunning(kControlStop), whileRunning(kControlInterrogate)});
    EXPECT_EQ(run.events, concat(kStartUp, kStopping));
    EXPECT_EQ(run.requestsLeft, 1u);
}

TEST(TunServiceTest, InterrogateSendsTheCurrentStatusBackOnceAndLogsNothing) {
    // The status is whatever the host says is current, not a fixed report.
    ControlRequest interrogate = whileRunning(kControlInterrogate);
    interrogate.currentStatus = StatusReport{4, 5, 7, 9, 0, 0, 0};
    const ExecuteRun run = execute({interrogate, whileRunning(kControlStop)});
    EXPECT_EQ(run.events, concat(concat(kStartUp, {"report {4 5 7 9 0 0 0}"}), kStopping));
}

TEST(TunServiceTest, OtherControlsLogTheWholeRequestAndKeepRunning) {
    struct Case {
        ControlRequest request;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {whileRunning(128), "error: Unexpected control request #{128 0 0 {4 5 0 0 0 0 0} 123456}"},
        {whileRunning(255, 7, 4096), "error: Unexpected control request #{255 7 4096 {4 5 0 0 0 0 0} 123456}"},
        // Pause and continue are never accepted, so they are unexpected too.
        {whileRunning(2), "error: Unexpected control request #{2 0 0 {4 5 0 0 0 0 0} 123456}"},
        {ControlRequest{3, 0, 0, StatusReport{1, 0, 0, 0, 0, 0, 0}, 99},
         "error: Unexpected control request #{3 0 0 {1 0 0 0 0 0 0} 99}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        const ExecuteRun run = execute({c.request, whileRunning(kControlStop)});
        EXPECT_EQ(run.events, concat(concat(kStartUp, {c.logged}), kStopping));
    }
}

}  // namespace
}  // namespace brimlox
