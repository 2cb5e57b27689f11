#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace brimlox {

// The outcome of one read from a connection or from one of the core's
// output pipes. Made through the named constructors below.
struct ReadOutcome {
    // Pending: no bytes yet, and the stream keeps its read in flight. The
    // caller returns without closing and is resumed later, when the stream
    // has something to report (data, end, failure or the deadline passing).
    enum class Kind { Data, EndOfStream, Failed, Pending };
    Kind kind = Kind::Failed;
    std::size_t bytes = 0;  // with Data: how many bytes were stored, at least 1
    Error error;            // with Failed: the reason, e.g. the deadline's time-out text

    static ReadOutcome data(std::size_t bytes) { return {Kind::Data, bytes, {}}; }
    static ReadOutcome endOfStream() { return {Kind::EndOfStream, 0, {}}; }
    static ReadOutcome failed(Error error) { return {Kind::Failed, 0, std::move(error)}; }
    static ReadOutcome pending() { return {Kind::Pending, 0, {}}; }
};

// The outcome of one whole write to a connection. Made through the named
// constructors below.
struct WriteOutcome {
    // TimedOut: the peer took too few of the bytes before the deadline (a
    // client that does not read); the stream cancelled the write and the
    // connection is of no further use.
    enum class Kind { Written, TimedOut, Failed };
    Kind kind = Kind::Failed;
    Error error;  // with TimedOut or Failed: the reason, e.g. the deadline's time-out text

    static WriteOutcome written() { return {Kind::Written, {}}; }
    static WriteOutcome timedOut(Error error) { return {Kind::TimedOut, std::move(error)}; }
    static WriteOutcome failed(Error error) { return {Kind::Failed, std::move(error)}; }
};

// A connected, bidirectional byte stream: what the connection loop needs of a
// transport. The named-pipe server provides one per client; tests use an
// in-memory one.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Waits until at least one byte is available, the peer has closed its end,
    // or the deadline (on the monotonic clock) has passed, then stores what is
    // available. A read that begins after the deadline fails at once. A
    // stream that can park an idle connection may instead return Pending;
    // the next readSome then continues that same read.
    virtual ReadOutcome readSome(std::span<char> buffer, MonotonicTime deadline) = 0;

    // Writes all bytes in one write and waits until the system has taken
    // them, or until the deadline (on the monotonic clock) has passed, when
    // the write is cancelled and reported as TimedOut.
    virtual WriteOutcome writeAll(std::string_view bytes, MonotonicTime deadline) = 0;

    // Releases the connection without flushing. Called once, last.
    virtual void close() = 0;
};

}  // namespace brimlox
