#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log_limits.h"

namespace brimlox {

enum class LogLevel { Info, Warning, Error };

// "info", "warning" or "error".
std::string_view logLevelName(LogLevel level) noexcept;

// One line as the ring keeps it.
struct LoggedLine {
    std::uint64_t seq = 0;  // 1 for the first line logged, then one more per line
    std::int64_t time = 0;  // Unix seconds
    LogLevel level = LogLevel::Info;
    std::string text;  // at most kLogHistoryTextLimit bytes and the "..." of a cut

    bool operator==(const LoggedLine&) const = default;
};

// What the ring keeps at most; the service's figures unless a test makes
// them small.
struct LogHistoryLimits {
    std::size_t lines = kLogHistoryLines;
    std::size_t bytes = kLogHistoryBytes;
    std::size_t textLimit = kLogHistoryTextLimit;
};

// The last lines logged, for get_log: at most a number of lines and of bytes
// of text, the oldest leaving first. A line's text longer than the text limit
// is kept cut (see kLogHistoryTextLimit). Safe to call from many threads;
// the clock outlives it.
class LogHistory {
public:
    // The system's clock when none is given.
    explicit LogHistory(Clock* clock = nullptr, LogHistoryLimits limits = {}) : clock_(clock), limits_(limits) {}

    void add(LogLevel level, std::string_view text);

    // The kept lines after sequence number `after`, oldest first, as many as
    // hold at most `textBytes` bytes of text in all; and the sequence numbers
    // of the oldest and the newest line logged that are still kept (newest
    // is 0 while nothing was logged; oldest is newest + 1 when nothing is
    // kept).
    struct Slice {
        std::vector<LoggedLine> lines;
        std::uint64_t oldest = 1;
        std::uint64_t newest = 0;
    };
    Slice after(std::uint64_t after, std::size_t textBytes) const;

private:
    std::int64_t now();

    Clock* const clock_;
    const LogHistoryLimits limits_;
    SystemClock systemClock_;
    mutable std::mutex mutex_;
    std::deque<LoggedLine> lines_;  // guarded by mutex_
    std::size_t bytes_ = 0;         // guarded by mutex_: the texts' bytes in lines_
    std::uint64_t newest_ = 0;      // guarded by mutex_
};

}  // namespace brimlox
