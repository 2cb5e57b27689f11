#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/command_result.h"

namespace brimlox {

// The status of the tracked core, as get_status and a successful start_clash
// report it. Written as {"running":...,"pid":...,"uptime":...}.
struct ClashStatus {
    bool running = false;
    std::int64_t pid = 0;
    std::int64_t uptime = 0;  // whole seconds

    bool operator==(const ClashStatus&) const = default;
};

std::string encodeClashStatus(const ClashStatus& status);
Result<ClashStatus> decodeClashStatus(std::string_view json);

// The two data objects of stop_clash.
inline constexpr std::string_view kClashStoppedData = R"({"message":"Clash stopped"})";
inline constexpr std::string_view kClashNotRunningData = R"({"message":"Clash not running"})";

// One request line from a client.
struct Request {
    std::string command;         // matched byte for byte; empty when absent
    std::string payload;         // exact source text of the value; empty when absent, "null" when null
    std::int64_t timestamp = 0;  // client's clock in Unix seconds; 0 when absent

    bool operator==(const Request&) const = default;
};

// Decodes one request line (its line feed may be included: it is white
// space). The fault text is what follows "Invalid request: ".
Result<Request> decodeRequest(std::string_view line);

// The compact JSON of a request, without a line feed; the payload member is
// left out when empty. Fails when the payload is not one JSON value.
Result<std::string> encodeRequest(const Request& request);

// One response line to a client. data is raw JSON text; data and error are
// left out of the line when empty.
struct Response {
    bool success = false;
    std::string data;
    std::string error;

    bool operator==(const Response&) const = default;
};

Response responseFrom(CommandResult result);

// The compact JSON of a response, without its line feed. Fails when data is
// not one JSON value, so no malformed line ever reaches a client.
Result<std::string> encodeResponse(const Response& response);
Result<Response> decodeResponse(std::string_view line);

// The argument of start_clash.
struct StartClashPayload {
    std::string binaryPath;
    std::string configDir;
    std::string configPath;

    bool operator==(const StartClashPayload&) const = default;
};

// The fault text is what follows "Invalid payload: ". An empty text (no
// payload at all) is a fault; null leaves all three paths empty.
Result<StartClashPayload> decodeStartClashPayload(std::string_view json);
std::string encodeStartClashPayload(const StartClashPayload& payload);

// The data of get_version.
struct VersionInfo {
    std::string serviceVersion;
};

std::string encodeVersionInfo(const VersionInfo& info);

}  // namespace brimlox
