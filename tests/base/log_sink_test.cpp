// The process-wide log handing its sink back while other threads log through
// it: the owner closes and destroys the sink right after withdrawing it, so
// no call may still be inside (AddressSanitizer reports one that is).
#include "base/log_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/recording_sink.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingSink;
using testsupport::waitUntil;

// Counts the calls inside it and the lines it took. Each call lingers a
// little, so that a withdrawal almost always finds calls in flight.
class WatchedSink : public LogSink {
public:
    void write(LogLevel, LogSource, std::string_view message) override { enter(message); }
    void close() override {}

    int inside() const { return inside_; }
    long lines() const { return lines_; }

protected:
    virtual void onLine() {}

private:
    void enter(std::string_view message) {
        ++inside_;
        // Touches the sink's own memory throughout the call, as a real sink's
        // buffers and handles are.
        lastLength_ = message.size();
        onLine();
        std::this_thread::sleep_for(20us);
        ++lines_;
        --inside_;
    }

    std::atomic<int> inside_{0};
    std::atomic<long> lines_{0};
    std::atomic<std::size_t> lastLength_{0};
};

// Threads that log through one log without pause until they are destroyed.
class LoggingThreads {
public:
    LoggingThreads(ServiceLog& log, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, &log](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    log.info("information from a task");
                    log.warning("a warning from a task");
                    log.error("an error from a task");
                    calls_ += 3;
                }
            });
    }

    // Returns once the threads have made `more` calls since it was called.
    bool waitForMoreCalls(long more) const {
        const long from = calls_;
        return waitUntil([&] { return calls_ >= from + more; }, 30s);
    }

private:
    std::atomic<long> calls_{0};
    std::vector<std::jthread> threads_;  // last: stopped and joined before calls_ goes
};

constexpr int kThreads = 8;

TEST(ServiceLogTest, InstallReturnsOnlyOnceNoCallIsInsideTheSinkItReplaced) {
    ServiceLog log;
    auto sink = std::make_unique<WatchedSink>();
    log.install(sink.get());
    LoggingThreads threads(log, kThreads);

    // Each round withdraws a busy sink, alternately in favour of a fresh one
    // and of none; the calls that begin meanwhile must not keep the
    // withdrawal waiting. The withdrawn sink is then closed and destroyed
    // while the threads go on logging.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(waitUntil([&] { return sink->lines() > 200; }, 30s));
        auto next = round % 2 == 0 ? std::make_unique<WatchedSink>() : nullptr;
        log.install(next.get());
        EXPECT_EQ(sink->inside(), 0);
        sink->close();
        const long linesAtClose = sink->lines();
        ASSERT_TRUE(threads.waitForMoreCalls(300));
        EXPECT_EQ(sink->lines(), linesAtClose);
        sink.reset();
        ASSERT_TRUE(threads.waitForMoreCalls(300));
        if (!next) {
            next = std::make_unique<WatchedSink>();
            log.install(next.get());
        }
        sink = std::move(next);
    }
    log.install(nullptr);
    EXPECT_EQ(sink->inside(), 0);
}

// A sink that reports something about its own work through the log it
// serves, as a sink that notices a failure might.
class SelfReportingSink final : public WatchedSink {
public:
    explicit SelfReportingSink(ServiceLog& log) : log_(log) {}

    long reports() const { return reports_; }

private:
    void onLine() override {
        thread_local bool reporting = false;
        if (reporting) return;
        reporting = true;
        log_.warning("the sink noticed something");
        ++reports_;
        reporting = false;
    }

    ServiceLog& log_;
    std::atomic<long> reports_{0};
};

TEST(ServiceLogTest, ASinkThatLogsFromInsideACallCanStillBeWithdrawn) {
    ServiceLog log;
    auto sink = std::make_unique<SelfReportingSink>(log);
    log.install(sink.get());
    LoggingThreads threads(log, kThreads);
    ASSERT_TRUE(waitUntil([&] { return sink->reports() > 200; }, 30s));
    // The nested lines reached the sink while it was installed.
    EXPECT_GT(sink->lines(), sink->reports());

    log.install(nullptr);
    EXPECT_EQ(sink->inside(), 0);
    sink->close();
    sink.reset();
    ASSERT_TRUE(threads.waitForMoreCalls(300));
}

// The ring that get_log reads keeps every line logged, at its level, the
// core's among them, whichever sink takes them (or none); the sink gets each
// line with its level and source, and the bounds of the core's runs, in
// order.
TEST(ServiceLogTest, EveryLineIsKeptInItsHistoryAndReachesTheSinkWithItsSource) {
    ServiceLog log;
    log.info("before any sink");
    log.runStarted();
    RecordingSink sink;
    log.install(&sink);
    log.warning("a warning");
    log.error("an error");
    log.runStarted();
    log.write(LogLevel::Info, LogSource::CoreOutput, "[Clash] out");
    log.write(LogLevel::Warning, LogSource::CoreError, "[Clash ERR] err");
    log.runEnded();
    log.install(nullptr);
    log.runEnded();
    log.info("after the sink");

    using Line = RecordingSink::Line;
    const std::vector<Line> expectedLines{
        {"warn", "a warning", LogSource::Service},
        {"error", "an error", LogSource::Service},
        {"info", "[Clash] out", LogSource::CoreOutput},
        {"warn", "[Clash ERR] err", LogSource::CoreError},
    };
    EXPECT_EQ(sink.lines(), expectedLines);
    EXPECT_EQ(sink.runBounds(), (std::vector<std::string>{"started", "ended"}));

    std::vector<std::pair<LogLevel, std::string>> kept;
    for (const LoggedLine& line : log.history().after(0, kLogHistoryBytes).lines)
        kept.emplace_back(line.level, line.text);
    const std::vector<std::pair<LogLevel, std::string>> expected{
        {LogLevel::Info, "before any sink"}, {LogLevel::Warning, "a warning"},       {LogLevel::Error, "an error"},
        {LogLevel::Info, "[Clash] out"},     {LogLevel::Warning, "[Clash ERR] err"}, {LogLevel::Info, "after the sink"},
    };
    EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace brimlox
