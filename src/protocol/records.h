#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log_history.h"
#include "protocol/command_result.h"

namespace brimlox {

// How a core's run ended, as get_status's last_exit names it.
enum class CoreEnd {
    Exited,           // it ended by itself
    Stopped,          // it ended on the Ctrl+C of a stop
    EndedAfterGrace,  // a stop ended it by force once the grace period had passed
    Replaced,         // a start ended it to launch another
    ServiceStopping,  // the service's own stop ended it
};

std::string_view coreEndName(CoreEnd end);

// The end of the last core of the service's life: the tracked process (the
// interpreter), its exit code (none when the system would not tell it), how
// it ended, when (Unix seconds) and how long it had run.
struct LastExit {
    std::int64_t pid = 0;
    std::optional<std::int64_t> code = std::nullopt;
    CoreEnd ended = CoreEnd::Exited;
    std::int64_t at = 0;
    std::int64_t ranMs = 0;

    bool operator==(const LastExit&) const = default;
};

// The status of the tracked core, as get_status and a successful start_clash
// report it. Written as {"running":...,"pid":...,"uptime":...}, followed by
// "last_exit":{"pid":...,"code":...,"ended":"...","at":...,"ran_ms":...}
// once a core has ended.
struct ClashStatus {
    bool running = false;
    std::int64_t pid = 0;
    std::int64_t uptime = 0;  // whole seconds
    std::optional<LastExit> lastExit = std::nullopt;

    bool operator==(const ClashStatus&) const = default;
};

ResponseData encodeClashStatus(const ClashStatus& status);
Result<ClashStatus> decodeClashStatus(std::string_view json);

// How a stop that was not refused ended: the core was stopped, or none ran.
enum class StopOutcome { Stopped, NotRunning };

// The two data objects of stop_clash, one for each outcome.
inline constexpr std::string_view kClashStoppedData = R"({"message":"Clash stopped"})";
inline constexpr std::string_view kClashNotRunningData = R"({"message":"Clash not running"})";

ResponseData encodeStopOutcome(StopOutcome outcome);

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

// One response line as a client reads it. data is the raw JSON text of the
// data member; data, error and code are empty when absent.
struct Response {
    bool success = false;
    std::string data;
    std::string error;
    std::string code = {};

    bool operator==(const Response&) const = default;
};

// The compact JSON of a command's response, without its line feed: written
// once, here, with the data appended as its encoder wrote it. Fails only when
// a refusal's members of its own (compact JSON members, without braces) are
// not valid JSON, so that no malformed line ever reaches a client; they are
// the one text of a response that is not the protocol's encoders' own.
Result<std::string> encodeResponse(const CommandResult& result);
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

// The data of get_version: the release, the protocol's number (counted up by
// each change of the protocol) and the commands the service answers.
struct VersionInfo {
    std::string serviceVersion;
    std::int64_t protocol = 0;
    std::vector<std::string_view> commands = {};
};

ResponseData encodeVersionInfo(const VersionInfo& info);

// The argument of get_log: {"after":N}, the sequence number of the last line
// the client has; 0 when absent (no payload, null, no member), which asks
// for the oldest lines kept. The fault text is what follows "Invalid payload: ".
Result<std::uint64_t> decodeGetLogPayload(std::string_view json);

// The data of get_log: {"lines":[{"seq":...,"time":...,"level":"...","text":"..."},...],"next":N,"lost":K}.
// next is the sequence number to ask after next time, lost the number of
// lines that left the ring after `after` before the client asked.
struct LogPage {
    std::vector<LoggedLine> lines;
    std::uint64_t next = 0;
    std::uint64_t lost = 0;

    bool operator==(const LogPage&) const = default;
};

// The page for a request after `after` from what the ring holds: the lines
// of the slice, in order, as many as keep the data within `dataLimit`
// bytes.
ResponseData encodeLogPage(const LogHistory::Slice& slice, std::uint64_t after, std::size_t dataLimit);
Result<LogPage> decodeLogPage(std::string_view json);

}  // namespace brimlox
