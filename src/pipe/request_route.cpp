/*
 * Decodes a line only to pick its route; the decoded request itself is dropped.
 */
#include "pipe/request_route.h"

#include "protocol/command_handler.h"
#include "protocol/freshness.h"
#include "protocol/records.h"

namespace brimlox {

RequestRoute routeOf(std::string_view line, std::int64_t nowSeconds) {
    Result<Request> request = decodeRequest(line);
    // The order matters: the timestamp can be read only once decoding has succeeded.
    if (request.failed() || !isTimestampFresh(request->timestamp, nowSeconds)) return RequestRoute::Immediate;
    return commandCallsCore(request->command) ? RequestRoute::CoreCommand : RequestRoute::Immediate;
}

}  // namespace brimlox
