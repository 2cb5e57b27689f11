#include "pipe/request_route.h"

#include <array>

#include "protocol/freshness.h"
#include "protocol/records.h"

namespace brimlox {

namespace {

constexpr std::array<std::string_view, 3> kCoreCommands = {"get_status", "start_clash", "stop_clash"};

}  // namespace

RequestRoute routeOf(std::string_view line, std::int64_t nowSeconds) {
    Result<Request> request = decodeRequest(line);
    if (request.failed() || !isTimestampFresh(request->timestamp, nowSeconds)) return RequestRoute::Immediate;
    for (std::string_view command : kCoreCommands)
        if (request->command == command) return RequestRoute::CoreCommand;
    return RequestRoute::Immediate;
}

}  // namespace brimlox
