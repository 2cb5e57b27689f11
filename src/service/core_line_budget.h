#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log_sink.h"
#include "service/core_lines.h"

namespace brimlox {

// The record that tells how many of the core's lines were held back from the
// event log over `seconds`, in the form
//   "1,234 lines of the core's output were not written to the event log in the
//   last 60 s (more than 2 a second); the last 2,000 are kept by the service (get_log)"
std::string heldBackReport(std::uint64_t lines, std::int64_t seconds);

// Whether each of the core's lines goes to the event log (the figures are in
// base/log_limits.h): after a start, the first lines pass whatever their
// rate, up to a count of lines and of bytes; then each stream has a token
// bucket, refilled at its average rate up to its burst, and a line takes a
// token for each started kCoreBytesPerToken of its text, leaving what its
// kind must leave (core_lines.h: the TUN lines' reserve). Lines without a
// token are held back and counted; the count is reported when it is due (a
// report interval after the first line it holds) and when the core's run
// ends. Not thread-safe: the sink below serialises it. Times are the
// monotonic clock's.
class CoreLineBudget {
public:
    struct Decision {
        bool write = false;
        std::optional<std::string> report;  // to write before the line, when due
    };

    // A new run of the core: the first lines pass again, the buckets are
    // full, and a count left from the previous run is reported.
    std::optional<std::string> started(MonotonicTime now);
    // A line relayed from one of the core's streams.
    Decision admit(LogSource stream, std::string_view message, MonotonicTime now);
    // The run's end: the closing report, when lines were held back.
    std::optional<std::string> ended(MonotonicTime now);

private:
    struct Bucket {
        double tokens = 0;
        MonotonicTime filledAt{};
    };

    bool inFirstPart(std::size_t bytes);
    bool takeTokens(Bucket& bucket, CoreLineKind kind, std::size_t bytes, MonotonicTime now);
    std::optional<std::string> report(MonotonicTime now);

    // Lines relayed before any start (a test's) begin a run of their own. A
    // relay still draining an earlier run after the next start counts
    // against the new run's budget.
    bool begun_ = false;
    std::size_t sinceStart_ = 0;       // lines of the first part
    std::size_t bytesSinceStart_ = 0;  // their text
    bool firstPartOver_ = false;
    Bucket output_;  // standard output's, the TUN lines' included
    Bucket error_;
    std::uint64_t heldBack_ = 0;  // since the last report
    MonotonicTime firstHeldBack_{};
};

// Service mode's destination in front of the event log: the service's own
// lines pass unchanged, the core's (told by their source) go through the
// budget, and the bounds of the core's runs start and end its count. Safe to
// call from many threads; the inner sink and the clock outlive it.
class EventLogBudgetSink final : public LogSink {
public:
    EventLogBudgetSink(LogSink& inner, Clock& clock) : inner_(inner), clock_(clock) {}

    void write(LogLevel level, LogSource source, std::string_view message) override;
    void close() override { inner_.close(); }
    void runStarted() override;
    void runEnded() override;

private:
    void tell(const std::optional<std::string>& report);

    LogSink& inner_;
    Clock& clock_;
    std::mutex mutex_;
    CoreLineBudget budget_;  // guarded by mutex_
};

}  // namespace brimlox
