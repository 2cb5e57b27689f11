#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/constants.h"
#include "base/log_sink.h"
#include "protocol/byte_stream.h"
#include "protocol/core_control.h"
#include "protocol/records.h"

namespace brimlox {

inline constexpr std::string_view kInvalidRequestPrefix = "Invalid request: ";
inline constexpr std::string_view kStaleRequestError = "Request timestamp invalid or expired";
inline constexpr std::string_view kReadFailurePrefix = "Failed to read request: ";
inline constexpr std::string_view kMarshalFailurePrefix = "Failed to marshal response: ";
inline constexpr std::string_view kSendFailurePrefix = "Failed to send response: ";

// What a connection needs from the rest of the service. The three references
// outlive every connection and accept calls from many connections at once.
// The two timeouts are the protocol's own unless a test shortens them. The
// client, when known, lives as long as the connection.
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
};

// Collects request lines from a stream through a fixed read buffer. Bytes
// after a line feed stay buffered for the next line.
class RequestLineReader {
public:
    static constexpr std::size_t kBufferSize = 4096;

    enum class Status { Line, EndOfStream, Failed, TooLong, Pending };
    struct Outcome {
        Status status = Status::Failed;
        Error error;  // with Failed
    };

    // Appends to line up to and including the next line feed. Every read for
    // the line observes the same deadline. A line with more than
    // kRequestLineLimit bytes before its line feed ends as TooLong without
    // being buffered further; with EndOfStream a partial line is dropped. With
    // Pending, line keeps the part read so far: the caller passes it back
    // unchanged to continue the same line.
    Outcome readLine(ByteStream& stream, MonotonicTime deadline, std::string& line);

private:
    std::array<char, kBufferSize> buffer_{};
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
};

// The response to one complete request line: decoding, the freshness rule
// (wall clock read after decoding), then the command.
Response respondToLine(std::string_view line, const ConnectionContext& context);

// What a connection does once a response has been dealt with.
enum class AfterResponse { Continue, Close };

// Encodes a response and writes it with its line feed in one write, which
// the client must take within the context's response timeout (on the clock's
// monotonic time). A write whose time passed is logged and the connection must close:
// a client that never reads would otherwise hold it for ever. Any other
// write failure is ignored: the next read notices a client that went away. A
// response that cannot be encoded is logged and nothing is written.
[[nodiscard]] AfterResponse sendResponse(ByteStream& stream, const Response& response,
                                         const ConnectionContext& context);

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

    ByteStream& stream_;
    ConnectionContext context_;
    RequestLineReader reader_;
    std::string line_;                       // the line read so far
    std::optional<MonotonicTime> deadline_;  // of line_; empty between lines
    bool ended_ = false;
};

// Serves one connection until the client closes, a line's or a response's
// deadline passes, a read fails or a line is too long, then closes the
// stream, exactly once.
// Nothing is thrown: an internal fault ends this connection only. Meant for
// streams that never park; one that does is simply read again at once.
void handleConnection(ByteStream& stream, const ConnectionContext& context) noexcept;

}  // namespace brimlox
