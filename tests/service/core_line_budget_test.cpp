#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/log_limits.h"
#include "core/output_relay.h"
#include "service/core_line_budget.h"
#include "service/core_lines.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::RecordingSink;

constexpr std::string_view kReportTail = " lines of the core's output were not written to the event log in the last ";

// The event log behind the budget, with a clock the test moves.
struct BudgetedLog {
    RecordingSink events;
    FakeClock clock;
    EventLogBudgetSink sink{events, clock};

    // A line of `kind` as its relay hands it on: from its stream, at its
    // level; `message` is taken as it is.
    void line(CoreLineKind kind, std::string_view message) {
        if (kind == CoreLineKind::Error)
            sink.write(LogLevel::Warning, LogSource::CoreError, message);
        else
            sink.write(LogLevel::Info, LogSource::CoreOutput, message);
    }
    // Relays `count` short lines of one kind, `apart` from each other;
    // returns how many reached the event log.
    std::size_t relay(std::size_t count, CoreLineKind kind = CoreLineKind::Output,
                      std::chrono::nanoseconds apart = 0ns) {
        const std::size_t before = coreLines();
        for (std::size_t i = 0; i < count; ++i) {
            line(kind, shortLine(kind));
            clock.advance(apart);
        }
        return coreLines() - before;
    }
    static std::string_view shortLine(CoreLineKind kind) {
        switch (kind) {
        case CoreLineKind::Output: return "[Clash] line";
        case CoreLineKind::Tun: return "[TUN ACTIVITY] tun line";
        case CoreLineKind::Error: return "[Clash ERR] line";
        }
        return {};
    }
    std::size_t coreLines() const {
        std::size_t count = 0;
        for (const RecordingSink::Line& line : events.lines())
            count += line.message.find(kReportTail) == std::string::npos;
        return count;
    }
    // The counts of the held-back reports, in order.
    std::vector<std::uint64_t> reported() const {
        std::vector<std::uint64_t> counts;
        for (const RecordingSink::Line& line : events.lines()) {
            const std::size_t tail = line.message.find(kReportTail);
            if (tail == std::string::npos) continue;
            EXPECT_EQ(line.level, "info");
            std::string digits;
            for (char c : line.message.substr(0, tail))
                if (c != ',') digits.push_back(c);
            counts.push_back(std::stoull(digits));
        }
        return counts;
    }
};

std::uint64_t sum(const std::vector<std::uint64_t>& counts) {
    std::uint64_t total = 0;
    for (std::uint64_t count : counts) total += count;
    return total;
}

TEST(CoreLineBudgetTest, TheReportHasTheDocumentedForm) {
    EXPECT_EQ(heldBackReport(1234, 60),
              "1,234 lines of the core's output were not written to the event log in the last 60 s (more than 2 a "
              "second); the last 2,000 are kept by the service (get_log)");
    EXPECT_EQ(heldBackReport(1234567, 5).substr(0, 10), "1,234,567 ");
}

TEST(CoreLineBudgetTest, TheFirstLinesOfEachStartPassWholeThenOneBurst) {
    BudgetedLog log;
    log.sink.runStarted();
    // All at one instant: no time to refill anything.
    EXPECT_EQ(log.relay(kCoreLinesAlwaysWritten), kCoreLinesAlwaysWritten);
    EXPECT_EQ(log.relay(1000), static_cast<std::size_t>(kCoreLineBurst - kTunLineReserve));
    // Standard error has a budget of its own, untouched by standard output.
    EXPECT_EQ(log.relay(1000, CoreLineKind::Error), static_cast<std::size_t>(kCoreLineBurst - kTunLineReserve));
    // The service's own lines are always written.
    log.sink.warning("Clash did not stop within 5 seconds; ending it");
    EXPECT_EQ(log.events.lines().back().message, "Clash did not stop within 5 seconds; ending it");

    // A new start: the count of the run before is reported, and the first
    // lines pass whole again.
    log.sink.runStarted();
    EXPECT_EQ(log.reported(), std::vector<std::uint64_t>{2 * 1000 - 2 * (kCoreLineBurst - kTunLineReserve)});
    EXPECT_EQ(log.relay(kCoreLinesAlwaysWritten), kCoreLinesAlwaysWritten);
}

TEST(CoreLineBudgetTest, AFloodIsCutToItsRateAndEveryHeldLineIsReported) {
    BudgetedLog log;
    log.sink.runStarted();
    (void)log.relay(kCoreLinesAlwaysWritten);
    // 1,000 lines a second for five minutes.
    constexpr std::size_t kFlood = 300'000;
    const std::size_t written = log.relay(kFlood, CoreLineKind::Output, 1ms);
    const std::size_t rate = 300 * kCoreLinesPerSecond;
    EXPECT_GE(written, rate);
    EXPECT_LE(written, rate + kCoreLineBurst);

    // One report a minute while lines are held back...
    const std::vector<std::uint64_t> periodic = log.reported();
    EXPECT_EQ(periodic.size(), 4u);
    for (std::uint64_t count : periodic)
        EXPECT_NEAR(static_cast<double>(count), 60'000 - 60 * kCoreLinesPerSecond, 300);
    // ...and a closing one when the core's run ends; together they count
    // every line that was not written.
    log.sink.runEnded();
    const std::vector<std::uint64_t> all = log.reported();
    EXPECT_EQ(all.size(), 5u);
    EXPECT_EQ(sum(all), kFlood - written);
    // Nothing more to report at a second end.
    log.sink.runEnded();
    EXPECT_EQ(log.reported().size(), 5u);
}

// The relay hands on a line of at most kCoreLineLimit bytes at a time, after
// a short prefix; such a piece must cost less than an ordinary line's share
// of a burst, or it could never pass.
static_assert((kCoreLineLimit + kCoreBytesPerToken) / kCoreBytesPerToken < kCoreLineBurst - kTunLineReserve);

// The core: 1,500 lines of 200,000 bytes in a minute. The first part
// ends at its bytes, long before its lines; after it each line costs a token
// for each started 4 KiB, so the minute adds no more text than the burst and
// the rate allow, and every line held back is reported.
TEST(CoreLineBudgetTest, LongLinesAreChargedByTheirBytes) {
    constexpr std::size_t kLineBytes = 200'000;
    const std::string longLine(kLineBytes, 'x');
    constexpr std::size_t kTokensALine = (kLineBytes + kCoreBytesPerToken - 1) / kCoreBytesPerToken;  // 49
    BudgetedLog log;
    const auto relayLong = [&](std::size_t count, std::chrono::nanoseconds apart) {
        const std::size_t before = log.coreLines();
        for (std::size_t i = 0; i < count; ++i) {
            log.line(CoreLineKind::Output, longLine);
            log.clock.advance(apart);
        }
        return log.coreLines() - before;
    };
    log.sink.runStarted();
    // At one instant: as many as 1 MiB holds, then what the burst pays for.
    const std::size_t firstPart = kCoreBytesAlwaysWritten / kLineBytes;
    const std::size_t burst = (kCoreLineBurst - kTunLineReserve) / kTokensALine;
    EXPECT_EQ(relayLong(firstPart + burst + 10, 0ns), firstPart + burst);
    // The first part is over: short lines now pass only on what the burst has left.
    const std::size_t leftOver = kCoreLineBurst - burst * kTokensALine - kTunLineReserve;
    EXPECT_EQ(log.relay(1000), leftOver);

    // The rest of the 1,500 over a minute.
    constexpr std::size_t kLines = 1500;
    const std::size_t rest = kLines - (firstPart + burst + 10);
    const std::size_t later = relayLong(rest, std::chrono::nanoseconds(60s) / rest);
    const std::size_t earned = 60 * kCoreLinesPerSecond;
    EXPECT_GE(later, earned / kTokensALine - 1);
    EXPECT_LE(later, earned / kTokensALine + 1);
    std::size_t bytes = 0;
    for (const RecordingSink::Line& line : log.events.lines())
        if (line.message.find(kReportTail) == std::string::npos) bytes += line.message.size();
    EXPECT_LE(bytes, kCoreBytesAlwaysWritten + (kCoreLineBurst + earned) * kCoreBytesPerToken);
    log.sink.runEnded();
    EXPECT_EQ(sum(log.reported()), kLines + 1000 - (firstPart + burst + leftOver + later));
}

// The first part ends at its lines or its bytes, whichever comes first: lines
// of 64 KiB end it after 16, short ones after 1,000.
TEST(CoreLineBudgetTest, TheFirstPartEndsAtItsBytesOrItsLines) {
    BudgetedLog log;
    log.sink.runStarted();
    const std::string piece(64 * 1024, 'p');
    std::size_t written = 0;
    for (int i = 0; i < 100; ++i) {
        const std::size_t before = log.coreLines();
        log.line(CoreLineKind::Error, piece);
        if (log.coreLines() > before) ++written;
        if (written == 16) break;
    }
    EXPECT_EQ(written, kCoreBytesAlwaysWritten / piece.size());
    // The bytes are spent exactly; standard output's burst is untouched and
    // short lines there take one token each.
    EXPECT_EQ(log.relay(1000), static_cast<std::size_t>(kCoreLineBurst - kTunLineReserve));
    // A new start opens a first part again.
    log.sink.runStarted();
    EXPECT_EQ(log.relay(kCoreLinesAlwaysWritten), kCoreLinesAlwaysWritten);
}

TEST(CoreLineBudgetTest, TunLinesGetThroughABurstWhileTheBudgetHasRoom) {
    BudgetedLog log;
    log.sink.runStarted();
    (void)log.relay(kCoreLinesAlwaysWritten);
    (void)log.relay(1000);  // the other lines' burst is spent
    EXPECT_EQ(log.relay(1), 0u);
    // The reserve is theirs: each passes, and takes its token.
    EXPECT_EQ(log.relay(kTunLineReserve, CoreLineKind::Tun), static_cast<std::size_t>(kTunLineReserve));
    // With the budget spent, they are held back like the others.
    EXPECT_EQ(log.relay(1, CoreLineKind::Tun), 0u);
    // The budget refills at its rate: a TUN line a second later passes.
    log.clock.advance(1s);
    EXPECT_EQ(log.relay(kCoreLinesPerSecond, CoreLineKind::Tun), static_cast<std::size_t>(kCoreLinesPerSecond));
    // A steady mix within the rate loses nothing.
    log.clock.advance(20s);
    EXPECT_EQ(log.relay(100, CoreLineKind::Tun, 500ms), 100u);
}

// The relays of both streams, and the TUN lines among them, reach the sink
// from threads of their own while the clock moves: every line is either
// written or counted in a report, none twice and none lost.
TEST(CoreLineBudgetTest, LinesFromManyThreadsAtOnceAreEachWrittenOrCountedOnce) {
    constexpr std::size_t kLinesEach = 5000;
    const std::vector<CoreLineKind> kinds{CoreLineKind::Output, CoreLineKind::Error, CoreLineKind::Tun,
                                          CoreLineKind::Output};
    BudgetedLog log;
    log.sink.runStarted();
    std::vector<std::thread> relays;
    for (const CoreLineKind kind : kinds) {
        relays.emplace_back([&log, kind] {
            for (std::size_t i = 0; i < kLinesEach; ++i) {
                log.line(kind, BudgetedLog::shortLine(kind));
                log.clock.advance(1ms);
            }
        });
    }
    for (std::thread& relay : relays) relay.join();
    log.sink.runEnded();
    const std::size_t total = kinds.size() * kLinesEach;
    EXPECT_EQ(log.coreLines() + sum(log.reported()), total);
    EXPECT_LT(log.coreLines(), total) << "the flood was not cut at all";
}

}  // namespace
}  // namespace brimlox
