#include "protocol/records.h"

#include <algorithm>
#include <array>
#include <utility>

#include "protocol/json.h"

namespace brimlox {

namespace {

// The comma goes before a member, not after it, so an optional member can be skipped without
// leaving a stray comma. Only the first member of an object may pass true for first.
void appendMemberName(std::string& out, std::string_view key, bool first) {
    if (!first) out.push_back(',');
    json::appendString(out, key);
    out.push_back(':');
}

std::string_view booleanText(bool value) { return value ? "true" : "false"; }

}  // namespace

namespace {

constexpr std::array<std::pair<CoreEnd, std::string_view>, 5> kCoreEndNames{{
    {CoreEnd::Exited, "exited"},
    {CoreEnd::Stopped, "stopped"},
    {CoreEnd::EndedAfterGrace, "ended_after_grace"},
    {CoreEnd::Replaced, "replaced"},
    {CoreEnd::ServiceStopping, "service_stopping"},
}};

void appendLastExit(std::string& out, const LastExit& last) {
    out.push_back('{');
    appendMemberName(out, "pid", true);
    out += std::to_string(last.pid);
    appendMemberName(out, "code", false);
    out += last.code ? std::to_string(*last.code) : "null";
    appendMemberName(out, "ended", false);
    json::appendString(out, coreEndName(last.ended));
    appendMemberName(out, "at", false);
    out += std::to_string(last.at);
    appendMemberName(out, "ran_ms", false);
    out += std::to_string(last.ranMs);
    out.push_back('}');
}

Result<LastExit> decodeLastExit(std::string_view json) {
    LastExit last;
    std::string ended;
    const std::array<json::MemberBinding, 5> members{{
        {"pid", json::IntegerField{&last.pid}},
        {"code", json::OptionalIntegerField{&last.code}},
        {"ended", json::StringField{&ended}},
        {"at", json::IntegerField{&last.at}},
        {"ran_ms", json::IntegerField{&last.ranMs}},
    }};
    if (Error fault = json::decodeObject(json, members); fault.failed()) return fault;
    const auto named = std::find_if(kCoreEndNames.begin(), kCoreEndNames.end(),
                                    [&](const auto& entry) { return entry.second == ended; });
    if (named == kCoreEndNames.end()) return Error::failure("unknown end \"" + ended + "\"");
    last.ended = named->first;
    return last;
}

}  // namespace

std::string_view coreEndName(CoreEnd end) {
    for (const auto& [value, name] : kCoreEndNames) {
        if (value == end) return name;
    }
    return "exited";
}

ResponseData encodeClashStatus(const ClashStatus& status) {
    std::string out = "{";
    appendMemberName(out, "running", true);
    out += booleanText(status.running);
    appendMemberName(out, "pid", false);
    out += std::to_string(status.pid);
    appendMemberName(out, "uptime", false);
    out += std::to_string(status.uptime);
    if (status.lastExit) {
        appendMemberName(out, "last_exit", false);
        appendLastExit(out, *status.lastExit);
    }
    out.push_back('}');
    return ResponseData(std::move(out));
}

ResponseData encodeStopOutcome(StopOutcome outcome) {
    return ResponseData(std::string(outcome == StopOutcome::Stopped ? kClashStoppedData : kClashNotRunningData));
}

Result<ClashStatus> decodeClashStatus(std::string_view json) {
    ClashStatus status;
    std::string lastExit;
    const std::array<json::MemberBinding, 4> members{{
        {"running", json::BooleanField{&status.running}},
        {"pid", json::IntegerField{&status.pid}},
        {"uptime", json::IntegerField{&status.uptime}},
        {"last_exit", json::RawField{&lastExit}},
    }};
    if (Error fault = json::decodeObject(json, members); fault.failed()) return fault;
    if (!lastExit.empty() && lastExit != "null") {
        Result<LastExit> last = decodeLastExit(lastExit);
        if (last.failed()) return Error::failure("last_exit: " + last.error().message());
        status.lastExit = std::move(*last);
    }
    return status;
}

Result<Request> decodeRequest(std::string_view line) {
    Request request;
    // With {"command":"x","payload":{"a":1}} the payload becomes the text {"a":1}, ready for a
    // command's own decoder, and timestamp stays 0.
    const std::array<json::MemberBinding, 3> members{{
        {"command", json::StringField{&request.command}},
        {"payload", json::RawField{&request.payload}},
        {"timestamp", json::IntegerField{&request.timestamp}},
    }};
    if (Error fault = json::decodeObject(line, members); fault.failed()) return fault;
    return request;
}

Result<std::string> encodeRequest(const Request& request) {
    std::string out = "{";
    appendMemberName(out, "command", true);
    json::appendString(out, request.command);
    // Empty text is not a JSON value, so appendCompact would fail on it. A payload holding the
    // text null is not empty and is written.
    if (!request.payload.empty()) {
        appendMemberName(out, "payload", false);
        // On failure out already ends in "payload": but it is local, so the unfinished line is
        // discarded.
        if (Error fault = json::appendCompact(out, request.payload); fault.failed()) {
            return Error::failure("payload is not valid JSON: " + fault.message());
        }
    }
    appendMemberName(out, "timestamp", false);
    out += std::to_string(request.timestamp);
    out.push_back('}');
    return out;
}

Result<std::string> encodeResponse(const CommandResult& result) {
    std::string out = "{";
    appendMemberName(out, "success", true);
    out += booleanText(result.success());
    if (result.success()) {
        appendMemberName(out, "data", false);
        // The protocol's own encoders wrote it, compact and on one line (a
        // get_log page runs to 256 KiB): it goes in as it stands.
        out += result.data();
        out.push_back('}');
        return out;
    }
    const Refusal& refusal = *result.refusal();
    if (!refusal.text().empty()) {
        appendMemberName(out, "error", false);
        json::appendString(out, refusal.text());
    }
    appendMemberName(out, "code", false);
    json::appendString(out, refusalCodeName(refusal.code()));
    if (!refusal.extraMembers().empty()) {
        // Members of a refusal's own come with its maker's text: they are
        // checked as one object, so that they cannot break the line.
        std::string members;
        if (Error fault = json::appendCompact(members, "{" + refusal.extraMembers() + "}"); fault.failed()) {
            return Error::failure("refusal members are not valid JSON: " + fault.message());
        }
        out += ',';
        out.append(members, 1, members.size() - 2);
    }
    out.push_back('}');
    return out;
}

Result<Response> decodeResponse(std::string_view line) {
    Response response;
    const std::array<json::MemberBinding, 4> members{{
        {"success", json::BooleanField{&response.success}},
        {"data", json::RawField{&response.data}},
        {"error", json::StringField{&response.error}},
        {"code", json::StringField{&response.code}},
    }};
    if (Error fault = json::decodeObject(line, members); fault.failed()) return fault;
    return response;
}

Result<StartClashPayload> decodeStartClashPayload(std::string_view json) {
    StartClashPayload payload;
    const std::array<json::MemberBinding, 3> members{{
        {"binary_path", json::StringField{&payload.binaryPath}},
        {"config_dir", json::StringField{&payload.configDir}},
        {"config_path", json::StringField{&payload.configPath}},
    }};
    // No member is required: {} decodes to three empty paths, so a caller that needs them has to
    // check.
    if (Error fault = json::decodeObject(json, members); fault.failed()) return fault;
    return payload;
}

std::string encodeStartClashPayload(const StartClashPayload& payload) {
    std::string out = "{";
    appendMemberName(out, "binary_path", true);
    json::appendString(out, payload.binaryPath);
    appendMemberName(out, "config_dir", false);
    json::appendString(out, payload.configDir);
    appendMemberName(out, "config_path", false);
    json::appendString(out, payload.configPath);
    out.push_back('}');
    return out;
}

ResponseData encodeVersionInfo(const VersionInfo& info) {
    std::string out = "{";
    appendMemberName(out, "service_version", true);
    json::appendString(out, info.serviceVersion);
    appendMemberName(out, "protocol", false);
    out += std::to_string(info.protocol);
    appendMemberName(out, "commands", false);
    out.push_back('[');
    for (std::string_view command : info.commands) {
        if (out.back() != '[') out.push_back(',');
        json::appendString(out, command);
    }
    out += "]}";
    return ResponseData(std::move(out));
}

Result<std::uint64_t> decodeGetLogPayload(std::string_view json) {
    if (json.empty()) return std::uint64_t{0};
    std::int64_t after = 0;
    const std::array<json::MemberBinding, 1> members{{{"after", json::IntegerField{&after}}}};
    if (Error fault = json::decodeObject(json, members); fault.failed()) return fault;
    if (after < 0) return Error::failure("after must be 0 or more");
    return static_cast<std::uint64_t>(after);
}

namespace {

void appendLoggedLine(std::string& out, const LoggedLine& line) {
    out.push_back('{');
    appendMemberName(out, "seq", true);
    out += std::to_string(line.seq);
    appendMemberName(out, "time", false);
    out += std::to_string(line.time);
    appendMemberName(out, "level", false);
    json::appendString(out, logLevelName(line.level));
    appendMemberName(out, "text", false);
    json::appendString(out, line.text);
    out.push_back('}');
}

// What closes the page: the end of the lines, next and lost.
std::string pageTail(std::uint64_t next, std::uint64_t lost) {
    std::string tail = "]";
    appendMemberName(tail, "next", false);
    tail += std::to_string(next);
    appendMemberName(tail, "lost", false);
    tail += std::to_string(lost);
    tail.push_back('}');
    return tail;
}

Result<LoggedLine> decodeLoggedLine(std::string_view json) {
    LoggedLine line;
    std::int64_t seq = -1, time = 0;
    std::string level;
    const std::array<json::MemberBinding, 4> members{{
        {"seq", json::IntegerField{&seq}},
        {"time", json::IntegerField{&time}},
        {"level", json::StringField{&level}},
        {"text", json::StringField{&line.text}},
    }};
    if (Error fault = json::decodeObject(json, members); fault.failed()) return fault;
    if (seq < 0) return Error::failure("a line without its sequence number");
    line.seq = static_cast<std::uint64_t>(seq);
    line.time = time;
    if (level == logLevelName(LogLevel::Warning)) line.level = LogLevel::Warning;
    if (level == logLevelName(LogLevel::Error)) line.level = LogLevel::Error;
    return line;
}

}  // namespace

ResponseData encodeLogPage(const LogHistory::Slice& slice, std::uint64_t after, std::size_t dataLimit) {
    const std::uint64_t lost = after + 1 < slice.oldest ? slice.oldest - after - 1 : 0;
    // With no line in the page, the next request asks after the lines the
    // client has or those gone; after the newest at most, so that a client
    // that kept a number from an earlier run of the service picks up again.
    std::uint64_t next = std::min(std::max(after, slice.oldest - 1), slice.newest);
    std::string out = "{";
    appendMemberName(out, "lines", true);
    out.push_back('[');
    std::string line;
    for (const LoggedLine& kept : slice.lines) {
        line.clear();
        if (out.back() != '[') line.push_back(',');
        appendLoggedLine(line, kept);
        if (out.size() + line.size() + pageTail(kept.seq, lost).size() > dataLimit) break;
        out += line;
        next = kept.seq;
    }
    out += pageTail(next, lost);
    return ResponseData(std::move(out));
}

Result<LogPage> decodeLogPage(std::string_view json) {
    LogPage page;
    std::string lines;
    std::int64_t next = 0, lost = 0;
    const std::array<json::MemberBinding, 3> members{{
        {"lines", json::RawField{&lines}},
        {"next", json::IntegerField{&next}},
        {"lost", json::IntegerField{&lost}},
    }};
    if (Error fault = json::decodeObject(json, members); fault.failed()) return fault;
    if (next < 0 || lost < 0) return Error::failure("next and lost must be 0 or more");
    page.next = static_cast<std::uint64_t>(next);
    page.lost = static_cast<std::uint64_t>(lost);
    if (lines.empty()) return page;
    Result<std::vector<std::string_view>> elements = json::arrayElements(lines);
    if (elements.failed()) return elements.error();
    for (std::string_view element : *elements) {
        Result<LoggedLine> line = decodeLoggedLine(element);
        if (line.failed()) return line.error();
        page.lines.push_back(std::move(*line));
    }
    return page;
}

}  // namespace brimlox
