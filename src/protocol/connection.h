#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log_sink.h"
#include "protocol/byte_stream.h"
#include "protocol/core_control.h"
#include "protocol/records.h"

namespace brimlox {

inline constexpr std::string_view kInvalidRequestPrefix = "Invalid request: ";
inline constexpr std::string_view kStaleRequestError = "Request timestamp invalid or expired";
inline constexpr std::string_view kReadFailurePrefix = "Failed to read request: ";
inline constexpr std::string_view kMarshalFailurePrefix = "Failed to marshal response: ";

// What a connection needs from the rest of the service. All three outlive
// every connection and accept calls from many connections at once.
struct ConnectionContext {
    LogSink& log;
    CoreControl& core;
    Clock& clock;
};

// Collects request lines from a stream through a fixed read buffer. Bytes
// after a line feed stay buffered for the next line.
class RequestLineReader {
public:
    static constexpr std::size_t kBufferSize = 4096;

    enum class Status { Line, EndOfStream, Failed, TooLong };
    struct Outcome {
        Status status = Status::Failed;
        Error error;  // with Failed
    };

    // Fills line with the next line, its line feed included. Every read for
    // the line observes the same deadline. A line whose first
    // kRequestLineLimit bytes hold no line feed ends as TooLong without being
    // buffered further; with EndOfStream a partial line is dropped.
    Outcome readLine(ByteStream& stream, MonotonicTime deadline, std::string& line);

private:
    std::array<char, kBufferSize> buffer_{};
    std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
    std::size_t end_ = 0;
};

// The response to one complete request line: decoding, the freshness rule
// (wall clock read after decoding), then the command.
Response respondToLine(std::string_view line, const ConnectionContext& context);

// Encodes a response and writes it with its line feed in one write. A write
// failure is ignored: the next read notices a client that went away. A
// response that cannot be encoded is logged and nothing is written.
void sendResponse(ByteStream& stream, const Response& response, LogSink& log);

// Serves one connection until the client closes, a line's deadline passes,
// a read fails or a line is too long, then closes the stream, exactly once.
// Nothing is thrown: an internal fault ends this connection only.
void handleConnection(ByteStream& stream, const ConnectionContext& context) noexcept;

}  // namespace brimlox
