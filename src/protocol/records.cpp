/*
 * Translates between the control protocol's structs and one-line JSON text. Each decoder binds
 * member names to the fields of a fresh local struct and lets json::decodeObject fill them, so a
 * missing member keeps the struct's default. The encoders build their text by hand in a fixed
 * member order, sending plain text through json::appendString and raw JSON through
 * json::appendCompact. Those that embed raw JSON can fail and so return a Result; the others
 * return a plain string.
 */
#include "protocol/records.h"

#include <array>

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

std::string encodeClashStatus(const ClashStatus& status) {
    std::string out = "{";
    appendMemberName(out, "running", true);
    out += booleanText(status.running);
    appendMemberName(out, "pid", false);
    out += std::to_string(status.pid);
    appendMemberName(out, "uptime", false);
    out += std::to_string(status.uptime);
    out.push_back('}');
    return out;
}

Result<ClashStatus> decodeClashStatus(std::string_view json) {
    ClashStatus status;
    // The bindings hold pointers into status, which must therefore outlive the decode. On a fault
    // the struct is dropped, so a caller never sees partly decoded fields.
    const std::array<json::MemberBinding, 3> members{{
        {"running", json::BooleanField{&status.running}},
        {"pid", json::IntegerField{&status.pid}},
        {"uptime", json::IntegerField{&status.uptime}},
    }};
    if (Error fault = json::decodeObject(json, members); fault.failed()) return fault;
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

Response responseFrom(CommandResult result) {
    return Response{result.success, std::move(result.data), std::move(result.error)};
}

Result<std::string> encodeResponse(const Response& response) {
    std::string out = "{";
    appendMemberName(out, "success", true);
    out += booleanText(response.success);
    if (!response.data.empty()) {
        appendMemberName(out, "data", false);
        // Compacting keeps the response on one line whatever white space a
        // command's data holds.
        if (Error fault = json::appendCompact(out, response.data); fault.failed()) {
            return Error::failure("data is not valid JSON: " + fault.message());
        }
    }
    // Unlike data, error is plain text and is escaped as a string. With both empty the line is
    // just {"success":false} or {"success":true}.
    if (!response.error.empty()) {
        appendMemberName(out, "error", false);
        json::appendString(out, response.error);
    }
    out.push_back('}');
    return out;
}

Result<Response> decodeResponse(std::string_view line) {
    Response response;
    // A null data comes back as the text null, while a null error leaves the string empty.
    const std::array<json::MemberBinding, 3> members{{
        {"success", json::BooleanField{&response.success}},
        {"data", json::RawField{&response.data}},
        {"error", json::StringField{&response.error}},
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

std::string encodeVersionInfo(const VersionInfo& info) {
    std::string out = "{";
    appendMemberName(out, "service_version", true);
    json::appendString(out, info.serviceVersion);
    out.push_back('}');
    return out;
}

}  // namespace brimlox
