#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brimlox {

// Why a request was refused, as a client branches on it: each refusal's
// `code`, written after its `error`. The list is closed: a client may rely on
// a code keeping its meaning, and a new kind of refusal gets a new code.
// To add one: a value here, before kCount, and its row in kRefusalCodes
// below (docs/protocol.md's table follows the same list).
enum class RefusalCode : std::size_t {
    BadRequest,
    LineTooLong,
    StaleTimestamp,
    UnknownCommand,
    BadPayload,
    BinaryNotFound,
    ConfigNotFound,
    PathRefused,
    NotTrusted,
    NotAProgram,
    StartFailed,
    StopFailed,
    BusyStopping,
    InternalError,
    kCount
};

// A code as the wire writes it, and what it means.
struct RefusalCodeEntry {
    RefusalCode code;
    std::string_view name;
    std::string_view meaning;
};

inline constexpr std::array<RefusalCodeEntry, static_cast<std::size_t>(RefusalCode::kCount)> kRefusalCodes{{
    {RefusalCode::BadRequest, "bad_request",
     "the line is not a request: not one JSON object, or a member of the wrong type"},
    {RefusalCode::LineTooLong, "line_too_long", "the line holds more than 1,048,576 bytes; the connection closes"},
    {RefusalCode::StaleTimestamp, "stale_timestamp",
     "timestamp absent or outside the window around the service's clock"},
    {RefusalCode::UnknownCommand, "unknown_command", "no command of that name"},
    {RefusalCode::BadPayload, "bad_payload", "the payload cannot be read as the command's argument"},
    {RefusalCode::BinaryNotFound, "binary_not_found", "binary_path names no file"},
    {RefusalCode::ConfigNotFound, "config_not_found", "config_path names no file, or config_dir no folder"},
    {RefusalCode::PathRefused, "path_refused", "a path of the start is in a form or at a place a start refuses"},
    {RefusalCode::NotTrusted, "not_trusted", "someone beyond the trusted accounts can change the core's files"},
    {RefusalCode::NotAProgram, "not_a_program", "binary_path is not a Windows program for this machine"},
    {RefusalCode::StartFailed, "start_failed", "the core could not be launched"},
    {RefusalCode::StopFailed, "stop_failed", "the core still runs after being ended; it stays tracked"},
    {RefusalCode::BusyStopping, "busy_stopping", "the service is stopping and starts nothing more"},
    {RefusalCode::InternalError, "internal_error",
     "a fault inside the service; the service answers this, then stops with a failure"},
}};

// Each row sits at its code's place, so a code finds its name by index.
constexpr bool refusalCodesInOrder() {
    for (std::size_t i = 0; i < kRefusalCodes.size(); ++i) {
        if (static_cast<std::size_t>(kRefusalCodes[i].code) != i) return false;
    }
    return true;
}
static_assert(refusalCodesInOrder(), "kRefusalCodes must list the codes in the enum's order");

constexpr std::string_view refusalCodeName(RefusalCode code) {
    return kRefusalCodes[static_cast<std::size_t>(code)].name;
}

// A refused request's answer: its text (`error`), its code, and for some
// codes members of their own (a stale timestamp's server_time and window),
// as compact JSON members without braces, written after the code. There is
// no refusal without a code: the code is the first thing a refusal is made
// of.
class Refusal {
public:
    Refusal(RefusalCode code, std::string text, std::string extraMembers = {})
        : code_(code), text_(std::move(text)), extraMembers_(std::move(extraMembers)) {}

    RefusalCode code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }
    const std::string& extraMembers() const noexcept { return extraMembers_; }

    bool operator==(const Refusal&) const = default;

private:
    RefusalCode code_;
    std::string text_;
    std::string extraMembers_;
};

}  // namespace brimlox
