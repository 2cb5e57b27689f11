#include "protocol/connection.h"

#include <algorithm>
#include <exception>

#include "base/constants.h"
#include "protocol/command_handler.h"
#include "protocol/freshness.h"

namespace brimlox {

namespace {

std::string lineTooLongText() {
    return "request line exceeds " + std::to_string(kRequestLineLimit) + " bytes";
}

Response failureResponse(std::string error) { return Response{false, {}, std::move(error)}; }

// Closes the stream when the connection's task leaves, whichever way.
class CloseOnExit {
public:
    explicit CloseOnExit(ByteStream& stream) : stream_(stream) {}
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;
    ~CloseOnExit() {
        try {
            stream_.close();
        } catch (...) {
            // Nothing is left to tell: the connection is gone either way.
        }
    }

private:
    ByteStream& stream_;
};

void logInternalFault(LogSink& log, std::string_view what) noexcept {
    try {
        log.Warning(kEventId, "Connection closed after an internal fault: " + std::string(what));
    } catch (...) {
        // Out of memory even for the log line: the connection still closes.
    }
}

void serveConnection(ByteStream& stream, const ConnectionContext& context) {
    RequestLineReader reader;
    for (;;) {
        // Set afresh for every line, after the previous response, so a slow
        // command does not eat into the client's time for the next line.
        const MonotonicTime deadline = context.clock.monotonicNow() + kRequestLineTimeout;
        // A fresh buffer per line: an idle connection does not keep the
        // memory of its longest line.
        std::string line;
        RequestLineReader::Outcome outcome = reader.readLine(stream, deadline, line);
        switch (outcome.status) {
        case RequestLineReader::Status::Line:
            sendResponse(stream, respondToLine(line, context), context.log);
            continue;
        case RequestLineReader::Status::EndOfStream:
            return;
        case RequestLineReader::Status::Failed:
            context.log.Warning(kEventId, std::string(kReadFailurePrefix) + outcome.error.message());
            return;
        case RequestLineReader::Status::TooLong:
            sendResponse(stream, failureResponse(std::string(kInvalidRequestPrefix) + lineTooLongText()),
                         context.log);
            context.log.Warning(kEventId, std::string(kReadFailurePrefix) + lineTooLongText());
            return;
        }
    }
}

}  // namespace

RequestLineReader::Outcome RequestLineReader::readLine(ByteStream& stream, MonotonicTime deadline,
                                                       std::string& line) {
    line.clear();
    for (;;) {
        const char* const first = buffer_.data() + begin_;
        const char* const last = buffer_.data() + end_;
        const char* const lineFeed = std::find(first, last, '\n');
        if (lineFeed != last) {
            line.append(first, lineFeed + 1);
            begin_ += static_cast<std::size_t>(lineFeed + 1 - first);
            // The line feed itself does not count towards the limit.
            if (line.size() - 1 >= kRequestLineLimit) return {Status::TooLong, {}};
            return {Status::Line, {}};
        }
        line.append(first, last);
        begin_ = end_ = 0;
        if (line.size() >= kRequestLineLimit) return {Status::TooLong, {}};

        ReadOutcome read = stream.readSome(buffer_, deadline);
        switch (read.kind) {
        case ReadOutcome::Kind::Data:
            end_ = std::min(read.bytes, buffer_.size());
            break;
        case ReadOutcome::Kind::EndOfStream:
            return {Status::EndOfStream, {}};
        case ReadOutcome::Kind::Failed:
            return {Status::Failed, std::move(read.error)};
        }
    }
}

Response respondToLine(std::string_view line, const ConnectionContext& context) {
    Result<Request> request = decodeRequest(line);
    if (!request) return failureResponse(std::string(kInvalidRequestPrefix) + request.error().message());
    if (!isTimestampFresh(request->timestamp, context.clock.wallSecondsNow())) {
        return failureResponse(std::string(kStaleRequestError));
    }
    return responseFrom(handleCommand(*request, context.core, context.log));
}

void sendResponse(ByteStream& stream, const Response& response, LogSink& log) {
    Result<std::string> encoded = encodeResponse(response);
    if (!encoded) {
        log.Error(kEventId, std::string(kMarshalFailurePrefix) + encoded.error().message());
        return;
    }
    encoded->push_back('\n');
    // Ignored on purpose: a client that has gone away shows up at the next read.
    (void)stream.writeAll(*encoded);
}

void handleConnection(ByteStream& stream, const ConnectionContext& context) noexcept {
    CloseOnExit closer(stream);
    try {
        serveConnection(stream, context);
    } catch (const std::exception& fault) {
        logInternalFault(context.log, fault.what());
    } catch (...) {
        logInternalFault(context.log, "unknown exception");
    }
}

}  // namespace brimlox
