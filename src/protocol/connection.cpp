#include "protocol/connection.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/constants.h"
#include "protocol/command_handler.h"
#include "protocol/freshness.h"

namespace brimlox {

namespace {

std::string lineTooLongText() { return "request line exceeds " + std::to_string(kRequestLineLimit) + " bytes"; }

Response failureResponse(std::string error) { return Response{false, {}, std::move(error)}; }

void logInternalFault(LogSink& log, std::string_view what) noexcept {
    try {
        log.warning("Connection closed after an internal fault: " + std::string(what));
    } catch (...) {
        // Out of memory even for the log line: the connection still closes.
    }
}

}  // namespace

RequestLineReader::Outcome RequestLineReader::readLine(ByteStream& stream, MonotonicTime deadline, std::string& line) {
    for (;;) {
        const char* const first = buffer_.data() + begin_;
        const char* const last = buffer_.data() + end_;
        const char* const lineFeed = std::find(first, last, '\n');
        if (lineFeed != last) {
            line.append(first, lineFeed + 1);
            begin_ += static_cast<std::size_t>(lineFeed + 1 - first);
            // The line feed itself does not count towards the limit.
            if (line.size() - 1 > kRequestLineLimit) return {Status::TooLong, {}};
            return {Status::Line, {}};
        }
        line.append(first, last);
        begin_ = end_ = 0;
        // Past the limit with no line feed yet: whatever follows, the line is too long.
        if (line.size() > kRequestLineLimit) return {Status::TooLong, {}};

        ReadOutcome read = stream.readSome(buffer_, deadline);
        switch (read.kind) {
        case ReadOutcome::Kind::Data: end_ = std::min(read.bytes, buffer_.size()); break;
        case ReadOutcome::Kind::EndOfStream: return {Status::EndOfStream, {}};
        case ReadOutcome::Kind::Failed: return {Status::Failed, std::move(read.error)};
        case ReadOutcome::Kind::Pending: return {Status::Pending, {}};
        }
    }
}

Response respondToLine(std::string_view line, const ConnectionContext& context) {
    Result<Request> request = decodeRequest(line);
    if (request.failed()) return failureResponse(std::string(kInvalidRequestPrefix) + request.error().message());
    if (!isTimestampFresh(request->timestamp, context.clock.wallSecondsNow())) {
        return failureResponse(std::string(kStaleRequestError));
    }
    return responseFrom(handleCommand(*request, context.core, context.log, context.client));
}

AfterResponse sendResponse(ByteStream& stream, const Response& response, const ConnectionContext& context) {
    Result<std::string> encoded = encodeResponse(response);
    if (encoded.failed()) {
        context.log.error(std::string(kMarshalFailurePrefix) + encoded.error().message());
        return AfterResponse::Continue;
    }
    encoded->push_back('\n');
    // Measured from the write's start: a slow command takes nothing from it.
    WriteOutcome written = stream.writeAll(*encoded, context.clock.monotonicNow() + context.responseTimeout);
    if (written.kind == WriteOutcome::Kind::TimedOut) {
        context.log.warning(std::string(kSendFailurePrefix) + written.error.message());
        return AfterResponse::Close;
    }
    // Any other failure is left alone on purpose: a client that has gone away
    // shows up at the next read.
    return AfterResponse::Continue;
}

ConnectionSession::ConnectionSession(ByteStream& stream, const ConnectionContext& context)
    : stream_(stream), context_(context) {}

ConnectionSession::~ConnectionSession() { end(); }

ConnectionSession::Progress ConnectionSession::serveUntilParked() noexcept {
    if (ended_) return Progress::Ended;
    try {
        if (serveLines() == Progress::Parked) return Progress::Parked;
    } catch (const std::exception& fault) {
        logInternalFault(context_.log, fault.what());
    } catch (...) {
        logInternalFault(context_.log, "unknown exception");
    }
    end();
    return Progress::Ended;
}

ConnectionSession::Progress ConnectionSession::serveLines() {
    for (;;) {
        // Set afresh for every line, after the previous response, so a slow
        // command does not eat into the client's time for the next line; a
        // park in the middle of a line leaves it as it was.
        if (!deadline_) deadline_ = context_.clock.monotonicNow() + context_.lineTimeout;
        RequestLineReader::Outcome outcome = reader_.readLine(stream_, *deadline_, line_);
        switch (outcome.status) {
        case RequestLineReader::Status::Pending: return Progress::Parked;
        case RequestLineReader::Status::Line: {
            // Taken out whole: an idle connection does not keep the memory
            // of its longest line.
            const std::string line = std::exchange(line_, std::string());
            deadline_.reset();
            const Response response = respondToLine(line, context_);
            if (sendResponse(stream_, response, context_) == AfterResponse::Close) {
                return Progress::Ended;
            }
            continue;
        }
        case RequestLineReader::Status::EndOfStream: return Progress::Ended;
        case RequestLineReader::Status::Failed:
            context_.log.warning(std::string(kReadFailurePrefix) + outcome.error.message());
            return Progress::Ended;
        case RequestLineReader::Status::TooLong:
            // Closed either way, so how the refusal's write ended changes nothing more.
            (void)sendResponse(stream_, failureResponse(std::string(kInvalidRequestPrefix) + lineTooLongText()),
                               context_);
            context_.log.warning(std::string(kReadFailurePrefix) + lineTooLongText());
            return Progress::Ended;
        }
    }
}

void ConnectionSession::end() noexcept {
    if (ended_) return;
    ended_ = true;
    try {
        stream_.close();
    } catch (...) {
        // Nothing is left to tell: the connection is gone either way.
    }
}

void handleConnection(ByteStream& stream, const ConnectionContext& context) noexcept {
    ConnectionSession session(stream, context);
    while (session.serveUntilParked() == ConnectionSession::Progress::Parked) {
        // A stream that parks keeps its read in flight; reading again
        // continues it.
    }
}

}  // namespace brimlox
