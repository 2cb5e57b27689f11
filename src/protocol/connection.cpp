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

// The response's line, with its line feed; nothing when it cannot be encoded,
// which is logged.
std::optional<std::string> responseLine(const Response& response, const ConnectionContext& context) {
    Result<std::string> encoded = encodeResponse(response);
    if (encoded.failed()) {
        context.log.error(std::string(kMarshalFailurePrefix) + encoded.error().message());
        return std::nullopt;
    }
    encoded->push_back('\n');
    return std::move(*encoded);
}

LineAnswer respondWith(const Response& response, const ConnectionContext& context) {
    std::optional<std::string> line = responseLine(response, context);
    return line ? LineAnswer::respond(std::move(*line)) : LineAnswer::silent();
}

void logInternalFault(LogSink& log, std::string_view what) noexcept {
    try {
        log.warning("Connection closed after an internal fault: " + std::string(what));
    } catch (...) {
        // Out of memory even for the log line: the connection still closes.
    }
}

}  // namespace

void ConnectionContext::responseNotTaken(std::string_view reason) const {
    log.warning(std::string(kSendFailurePrefix) + std::string(reason));
}

void ConnectionContext::readFailed(std::string_view reason) const {
    log.warning(std::string(kReadFailurePrefix) + std::string(reason));
}

LineAnswer answerLine(std::string_view line, const ConnectionContext& context) {
    Result<Request> request = decodeRequest(line);
    if (request.failed()) {
        return respondWith(failureResponse(std::string(kInvalidRequestPrefix) + request.error().message()), context);
    }
    // With the wall clock at 1000, timestamps from 970 to 1005 pass, while 969 and 1006 are
    // refused.
    if (!isTimestampFresh(request->timestamp, context.clock.wallSecondsNow())) {
        return respondWith(failureResponse(std::string(kStaleRequestError)), context);
    }
    // The request is handed over decoded and is not checked for freshness again, so time spent
    // waiting for the manager cannot make it stale.
    if (commandCallsCore(request->command)) return LineAnswer::coreCommand(std::move(*request));
    // Only unknown names and commands marked as not calling the core get this far.
    return respondWith(responseFrom(handleCommand(*request, context.core, context.log, context.client)), context);
}

std::optional<std::string> respondToCoreCommand(const Request& request, const ConnectionContext& context) {
    return responseLine(responseFrom(handleCommand(request, context.core, context.log, context.client)), context);
}

std::string tooLongLineRefusal() {
    // Always encodable: a fixed text.
    return *encodeResponse(failureResponse(std::string(kInvalidRequestPrefix) + lineTooLongText())) + '\n';
}

// Shares its text with the refusal, so the log and the client are told the same limit.
void logTooLongLine(const ConnectionContext& context) { context.readFailed(lineTooLongText()); }

RequestLineReader::Outcome RequestLineReader::readLine(ByteStream& stream, MonotonicTime deadline) {
    for (;;) {
        const RequestLineCutter::Cut cut = lines_.cut(std::string_view(buffer_.data() + begin_, end_ - begin_));
        begin_ += cut.consumed;
        if (begin_ == end_) begin_ = end_ = 0;
        switch (cut.status) {
        case RequestLineCutter::Status::Line: return {Status::Line, cut.line, {}};
        case RequestLineCutter::Status::TooLong: return {Status::TooLong, {}, {}};
        case RequestLineCutter::Status::NeedMore: break;
        }
        ReadOutcome read = stream.readSome(buffer_, deadline);
        switch (read.kind) {
        case ReadOutcome::Kind::Data: end_ = std::min(read.bytes, buffer_.size()); break;
        case ReadOutcome::Kind::EndOfStream: return {Status::EndOfStream, {}, {}};
        case ReadOutcome::Kind::Failed: return {Status::Failed, {}, std::move(read.error)};
        case ReadOutcome::Kind::Pending: return {Status::Pending, {}, {}};
        }
    }
}

ConnectionSession::AfterResponse ConnectionSession::send(const std::optional<std::string>& responseLine) {
    if (!responseLine) return AfterResponse::Continue;
    WriteOutcome written = stream_.writeAll(*responseLine, context_.responseDeadline());
    if (written.kind == WriteOutcome::Kind::TimedOut) {
        context_.responseNotTaken(written.error.message());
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
        if (!deadline_) deadline_ = context_.lineDeadline();
        RequestLineReader::Outcome outcome = reader_.readLine(stream_, *deadline_);
        switch (outcome.status) {
        case RequestLineReader::Status::Pending: return Progress::Parked;
        case RequestLineReader::Status::Line: {
            deadline_.reset();
            LineAnswer answer = answerLine(outcome.line, context_);
            std::optional<std::string> response;
            switch (answer.kind) {
            case LineAnswer::Kind::Respond: response = std::move(answer.responseLine); break;
            case LineAnswer::Kind::Silent: break;
            case LineAnswer::Kind::CoreCommand: response = respondToCoreCommand(answer.request, context_); break;
            }
            if (send(response) == AfterResponse::Close) return Progress::Ended;
            continue;
        }
        case RequestLineReader::Status::EndOfStream: return Progress::Ended;
        case RequestLineReader::Status::Failed: context_.readFailed(outcome.error.message()); return Progress::Ended;
        case RequestLineReader::Status::TooLong:
            // Closed either way, so how the refusal's write ended changes nothing more.
            (void)send(tooLongLineRefusal());
            logTooLongLine(context_);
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
