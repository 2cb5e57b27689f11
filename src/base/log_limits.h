#pragma once

#include <chrono>
#include <cstddef>

// Every bound on what the service keeps of its log and writes of it, in one
// place, but for the TUN lines' reserve, which is named with the rule of
// which lines those are (service/core_lines.h); docs/administration.md (the
// event log) and docs/protocol.md (get_log) explain each figure.
namespace brimlox {

// The event log (service mode). The Application log is shared by every
// program on the machine and holds about 48,000 records at its default size,
// and a proxy core prints a line per connection: tens a second while someone
// browses. Written whole, the core's lines would wrap the log within an
// hour. So the service's own lines are always written, and the core's are
// held to a budget; the recent lines stay available through get_log.

// The core's first lines after each start, both streams together, up to
// this many lines or this much text, whichever comes first: its start-up,
// and the reason when it fails, are in them. The bytes bound the part when
// the lines are long (1,000 lines of 64 KiB would be 64 MiB, more than the
// Application log's default 20 MB).
inline constexpr std::size_t kCoreLinesAlwaysWritten = 1000;
inline constexpr std::size_t kCoreBytesAlwaysWritten = 1024 * 1024;
// After those, a line costs a token for each started piece of this many
// bytes of its text (a short line one token, a line of 64 KiB 16)...
inline constexpr std::size_t kCoreBytesPerToken = 4096;
// ...and each stream earns this many tokens a second on average: 2 short
// lines, or 8 KiB of long ones (the default log then lasts more than six
// hours, and takes at most about 1 MiB a minute of the core's text)...
inline constexpr int kCoreLinesPerSecond = 2;
// ...in bursts of at most this many tokens. A line of the longest piece the
// relay makes costs less than a burst, so every line can pass in time.
inline constexpr int kCoreLineBurst = 200;
// Lines held back are counted and told in one record at most this often.
inline constexpr std::chrono::seconds kHeldBackReportInterval{60};

// The ring of recent lines, for get_log: the service's own lines and all of
// the core's, held back from the event log or not.
inline constexpr std::size_t kLogHistoryLines = 2000;
inline constexpr std::size_t kLogHistoryBytes = 1024 * 1024;
// The most bytes of one line's text the ring keeps; a longer text is cut
// before a UTF-8 sequence would split and ends with "...". Escaped in a
// response (six bytes for a byte at worst), a line of this length still
// fits in one answer.
inline constexpr std::size_t kLogHistoryTextLimit = 40 * 1024;
// The most bytes a get_log answer holds, its line feed included.
inline constexpr std::size_t kLogResponseLimit = 256 * 1024;

}  // namespace brimlox
