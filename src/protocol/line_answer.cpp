#include "protocol/line_answer.h"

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
    if (!isTimestampFresh(request->timestamp, context.clock.wallSecondsNow())) {
        return respondWith(failureResponse(std::string(kStaleRequestError)), context);
    }
    if (commandCallsCore(request->command)) {
        // With no core command under way, a status needs no hop to the
        // command thread: it is answered here when the manager's lock is
        // free at once. A status during a start or a stop still waits for it.
        if (context.coreIdle()) {
            if (std::optional<CommandResult> atOnce = answerWithoutWaiting(*request, context.core))
                return respondWith(responseFrom(*atOnce), context);
        }
        return LineAnswer::coreCommand(std::move(*request));
    }
    return respondWith(
        responseFrom(handleCommand(*request, context.core, context.log, context.client, context.history)), context);
}

std::optional<std::string> respondToCoreCommand(const Request& request, const ConnectionContext& context) {
    return responseLine(
        responseFrom(handleCommand(request, context.core, context.log, context.client, context.history)), context);
}

std::string tooLongLineRefusal() {
    // Always encodable: a fixed text.
    return *encodeResponse(failureResponse(std::string(kInvalidRequestPrefix) + lineTooLongText())) + '\n';
}

void logTooLongLine(const ConnectionContext& context) { context.readFailed(lineTooLongText()); }

}  // namespace brimlox
