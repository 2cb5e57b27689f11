#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/constants.h"
#include "base/log_sink.h"
#include "protocol/byte_stream.h"
#include "protocol/core_control.h"
#include "protocol/records.h"
#include "protocol/request_lines.h"

namespace brimlox {

inline constexpr std::string_view kInvalidRequestPrefix = "Invalid request: ";
inline constexpr std::string_view kStaleRequestError = "Request timestamp invalid or expired";
inline constexpr std::string_view kReadFailurePrefix = "Failed to read request: ";
inline constexpr std::string_view kMarshalFailurePrefix = "Failed to marshal response: ";
inline constexpr std::string_view kSendFailurePrefix = "Failed to send response: ";

// What a connection needs from the rest of the service. The three references
// outlive every connection and accept calls from many connections at once.
// The two timeouts are the protocol's own unless a test shortens them. Each
// connection keeps its own copy, and a core command is run with the copy of
// the connection that asked for it: what is known of the requesting client
// belongs here. The client, when known, lives as long as the connection.
struct ConnectionContext {
    LogSink& log;
    CoreControl& core;
    Clock& clock;
    // How long a client may take to deliver a request line, counted from
    // the previous response (or from connecting).
    std::chrono::nanoseconds lineTimeout = kRequestLineTimeout;
    // How long a client may take to read a response, counted from the
    // start of its write.
    std::chrono::nanoseconds responseTimeout = kRequestLineTimeout;
    const RequestClient* client = nullptr;

    // The deadline of a line that begins now.
    MonotonicTime lineDeadline() const { return clock.monotonicNow() + lineTimeout; }
    // The deadline of a response whose write begins now: measured from the
    // write's start, so a slow command takes nothing from it. A response not
    // taken by then is told with responseNotTaken and the connection closes,
    // since a client that never reads would otherwise hold it for ever.
    MonotonicTime responseDeadline() const { return clock.monotonicNow() + responseTimeout; }
    void responseNotTaken(std::string_view reason) const;
    // A read that failed or whose deadline passed; the connection closes.
    void readFailed(std::string_view reason) const;
};

// What a complete request line comes to, decided on the thread that read it.
// Made through the named constructors below.
struct LineAnswer {
    // Respond: write responseLine now. Silent: nothing is written (the
    // response could not be encoded, which has been logged). CoreCommand:
    // the request goes through the core manager, which may keep it waiting
    // behind a start or stop, so it is run elsewhere with
    // respondToCoreCommand.
    enum class Kind { Respond, Silent, CoreCommand };
    Kind kind = Kind::Silent;
    std::string responseLine;  // with Respond: the encoded response and its line feed
    Request request;           // with CoreCommand: decoded and found fresh

    static LineAnswer respond(std::string line) { return {Kind::Respond, std::move(line), {}}; }
    static LineAnswer silent() { return {Kind::Silent, {}, {}}; }
    static LineAnswer coreCommand(Request request) { return {Kind::CoreCommand, {}, std::move(request)}; }
};

// Answers one complete request line (with its line feed), decoding it once:
// the decoding, the freshness rule (wall clock read after decoding), then
// the command, unless it is one for the core manager.
LineAnswer answerLine(std::string_view line, const ConnectionContext& context);

// Runs a core command that answerLine handed out and returns its response
// line, or nothing when the response could not be encoded (logged).
std::optional<std::string> respondToCoreCommand(const Request& request, const ConnectionContext& context);

// A line past the cap: its refusal's response line, and the read failure
// it is logged as (after the refusal's write has begun). The connection
// closes once the refusal's write has ended.
std::string tooLongLineRefusal();
void logTooLongLine(const ConnectionContext& context);

// Collects request lines from a stream through a fixed read buffer, cut by
// RequestLineCutter. Bytes after a line feed stay buffered for the next line.
class RequestLineReader {
public:
    static constexpr std::size_t kBufferSize = 4096;

    enum class Status { Line, EndOfStream, Failed, TooLong, Pending };
    struct Outcome {
        Status status = Status::Failed;
        std::string_view line;  // with Line: valid until the next readLine
        Error error;            // with Failed
    };

    // Reads up to and including the next line feed. Every read for the line
    // observes the same deadline. With EndOfStream a partial line is dropped;
    // with Pending the part read so far is kept, and the next call continues
    // the same line.
    Outcome readLine(ByteStream& stream, MonotonicTime deadline);

private:
    RequestLineCutter lines_;
    std::array<char, kBufferSize> buffer_{};
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
};

// One connection's conversation, kept in an object so that it can stop when
// the stream parks (its read pending, no bytes yet) and be continued later,
// possibly on another thread, exactly where it stopped: the partial line and
// the line's deadline are kept. One thread at a time may be inside it.
class ConnectionSession {
public:
    enum class Progress { Parked, Ended };

    // Both must outlive the session.
    ConnectionSession(ByteStream& stream, const ConnectionContext& context);
    ConnectionSession(const ConnectionSession&) = delete;
    ConnectionSession& operator=(const ConnectionSession&) = delete;
    // Closes the stream if the session never ended.
    ~ConnectionSession();

    // Serves lines until the stream parks (Parked) or the connection ends
    // (Ended: end of stream, read failure, read or write time-out, too-long
    // line or an internal fault). On Ended the stream has been closed, exactly once;
    // later calls do nothing and return Ended. Nothing is thrown.
    Progress serveUntilParked() noexcept;

    // The deadline of the line being read, set when the line began (after
    // the previous response); empty before the first read.
    std::optional<MonotonicTime> lineDeadline() const noexcept { return deadline_; }

private:
    Progress serveLines();
    void end() noexcept;

    // Writes a response line, if there is one; Close when it was not taken in time.
    enum class AfterResponse { Continue, Close };
    AfterResponse send(const std::optional<std::string>& responseLine);

    ByteStream& stream_;
    ConnectionContext context_;
    RequestLineReader reader_;
    std::optional<MonotonicTime> deadline_;  // of the line being read; empty between lines
    bool ended_ = false;
};

// Serves one connection until the client closes, a line's or a response's
// deadline passes, a read fails or a line is too long, then closes the
// stream, exactly once.
// Nothing is thrown: an internal fault ends this connection only. Meant for
// streams that never park; one that does is simply read again at once.
void handleConnection(ByteStream& stream, const ConnectionContext& context) noexcept;

}  // namespace brimlox
