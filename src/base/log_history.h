#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_limits.h"
#include "base/system_clock.h"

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
//
// The texts live in one buffer of the byte limit, made once and written round
// and round, rather than in a string each: a service that logs long lines all
// day would otherwise keep a heap of freed blocks of every size between the
// ones still kept, and its memory after a burst of long lines would stay well
// above what the ring holds.
class LogHistory {
public:
    // The system's clock when none is given.
    explicit LogHistory(Clock* clock = nullptr, LogHistoryLimits limits = {})
        : clock_(clock != nullptr ? *clock : systemClock()), limits_(limits), texts_(limits.bytes) {}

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
    // A kept line: its text is `size` bytes of texts_ from the stream
    // position `start` (a count of every text byte ever kept), taken modulo
    // the buffer's size.
    struct KeptLine {
        std::uint64_t seq = 0;
        std::int64_t time = 0;
        LogLevel level = LogLevel::Info;
        std::uint64_t start = 0;
        std::size_t size = 0;
    };

    std::int64_t now();
    // With mutex_ held.
    std::size_t keptBytes() const noexcept;
    void store(std::string_view text) noexcept;
    std::string textOf(const KeptLine& line) const;

    Clock& clock_;  // the system's unless the owner named another
    const LogHistoryLimits limits_;
    mutable std::mutex mutex_;
    std::vector<char> texts_;     // guarded by mutex_: limits_.bytes bytes, written round and round
    std::deque<KeptLine> lines_;  // guarded by mutex_: oldest first, their texts back to back in texts_
    std::uint64_t written_ = 0;   // guarded by mutex_: the stream position of the next text byte
    std::uint64_t newest_ = 0;    // guarded by mutex_
};

}  // namespace brimlox
