#pragma once

#include <string_view>

#include "base/log_sink.h"

// The core's lines as the service writes them, and what each kind may take of
// the event log's budget, in one place: the relays tag a line with its stream
// and take its prefix from here, and the budget tells a TUN line by that
// prefix. A new kind of line, or a change to which lines are TUN lines, is
// made here alone.
namespace brimlox {

// The prefixes of the core's relayed lines: standard output, standard output
// about the TUN adapter, standard error.
inline constexpr std::string_view kCoreOutputPrefix = "[Clash] ";
inline constexpr std::string_view kTunLinePrefix = "[TUN ACTIVITY] ";
inline constexpr std::string_view kCoreErrorPrefix = "[Clash ERR] ";

// Whether a standard-output line reports on the TUN adapter: it holds "TUN",
// "Tun" or "tun" anywhere, matched byte for byte (not "tUn" or "TuN").
bool isTunLine(std::string_view text) noexcept;

// The prefix of the relayed line of `text` from a stream of the core.
std::string_view coreLinePrefix(LogSource stream, std::string_view text) noexcept;

// Which of the core's lines a relayed line is, as the budget counts it. Each
// stream has a bucket of its own; the TUN lines draw on standard output's.
enum class CoreLineKind { Output, Tun, Error };

// The kind of a line relayed from `stream`, told by the prefix the relay gave
// `message`.
CoreLineKind coreLineKind(LogSource stream, std::string_view message) noexcept;

// The part of a stream's burst that only "[TUN ACTIVITY]" lines may use, so
// that a burst of other lines never crowds them out while the budget has room
// (the budget's other figures are in base/log_limits.h).
inline constexpr int kTunLineReserve = 20;

// The tokens a line of `kind` must leave in its stream's bucket.
constexpr int tokensLeftBy(CoreLineKind kind) noexcept { return kind == CoreLineKind::Tun ? 0 : kTunLineReserve; }

}  // namespace brimlox
