#include "protocol/line_answer.h"

#include <utility>

#include "base/constants.h"
#include "protocol/command_handler.h"
#include "protocol/freshness.h"

namespace brimlox {

namespace {

std::string lineTooLongText() { return "request line exceeds " + std::to_string(kRequestLineLimit) + " bytes"; }

// The response's line, with its line feed; nothing when it cannot be encoded,
// which is logged.
std::optional<std::string> responseLine(const CommandResult& result, const ConnectionContext& context) {
    Result<std::string> encoded = encodeResponse(result);
    if (encoded.failed()) {
        context.log.error(std::string(kMarshalFailurePrefix) + encoded.error().message());
        return std::nullopt;
    }
    encoded->push_back('\n');
    return std::move(*encoded);
}

LineAnswer respondWith(const CommandResult& result, const ConnectionContext& context) {
    std::optional<std::string> line = responseLine(result, context);
    return line ? LineAnswer::respond(std::move(*line)) : LineAnswer::silent();
}

}  // namespace

void ConnectionContext::responseNotTaken(std::string_view reason) const {
    log.warning(std::string(kSendFailurePrefix) + std::string(reason));
}

void ConnectionContext::readFailed(std::string_view reason) const {
    log.warning(std::string(kReadFailurePrefix) + std::string(reason));
}

Refusal staleTimestampRefusal(std::int64_t nowSeconds) {
    return Refusal(RefusalCode::StaleTimestamp, std::string(kStaleRequestError),
                   R"("server_time":)" + std::to_string(nowSeconds) + R"(,"window":{"behind":)" +
                       std::to_string(kRequestMaxAge.count()) + R"(,"ahead":)" +
                       std::to_string(kRequestMaxLead.count()) + "}");
}

LineAnswer answerLine(std::string_view line, const ConnectionContext& context) {
    Result<Request> request = decodeRequest(line);
    if (request.failed()) {
        return respondWith(CommandResult::refused(Refusal(RefusalCode::BadRequest, std::string(kInvalidRequestPrefix) +
                                                                                       request.error().message())),
                           context);
    }
    if (const std::int64_t now = context.clock.wallSecondsNow(); !isTimestampFresh(request->timestamp, now)) {
        return respondWith(CommandResult::refused(staleTimestampRefusal(now)), context);
    }
    const ProtocolCommand* command = findCommand(request->command);
    if (commandCallsCore(command)) {
        // With no core command under way, a status needs no hop to the
        // command thread: it is answered here when the manager's lock is
        // free at once. A status during a start or a stop still waits for it.
        if (context.coreIdle()) {
            if (std::optional<CommandResult> atOnce = answerWithoutWaiting(command, context.core))
                return respondWith(*atOnce, context);
        }
        return LineAnswer::coreCommand(RoutedRequest{std::move(*request), command});
    }
    return respondWith(runCommand(command, *request, context.core, context.log, context.client, context.history),
                       context);
}

std::optional<std::string> respondToCoreCommand(const RoutedRequest& routed, const ConnectionContext& context) {
    return responseLine(
        runCommand(routed.command, routed.request, context.core, context.log, context.client, context.history),
        context);
}

std::string tooLongLineRefusal() {
    // Always encodable: a fixed text.
    return *encodeResponse(CommandResult::refused(
               Refusal(RefusalCode::LineTooLong, std::string(kInvalidRequestPrefix) + lineTooLongText()))) +
           '\n';
}

void logTooLongLine(const ConnectionContext& context) { context.readFailed(lineTooLongText()); }

}  // namespace brimlox
