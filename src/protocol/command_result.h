#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/log_history.h"
#include "protocol/refusal.h"

namespace brimlox {

struct ClashStatus;
struct VersionInfo;
enum class StopOutcome;

// A response's data as one of the protocol's own encoders wrote it (their
// declarations are in protocol/records.h): one compact JSON value. A
// response appends it as it stands, without reading it again, which is
// sound only because nothing else can make one: text from outside the
// protocol (a request's payload, a decoded answer) never becomes data.
class ResponseData {
public:
    const std::string& text() const noexcept { return text_; }

    bool operator==(const ResponseData&) const = default;

private:
    explicit ResponseData(std::string text) : text_(std::move(text)) {}

    friend ResponseData encodeClashStatus(const ClashStatus& status);
    friend ResponseData encodeStopOutcome(StopOutcome outcome);
    friend ResponseData encodeVersionInfo(const VersionInfo& info);
    friend ResponseData encodeLogPage(const LogHistory::Slice& slice, std::uint64_t after, std::size_t dataLimit);

    std::string text_;
};

// What every command comes to, as the protocol writes it: its encoded data
// on success, or the refusal a client is answered with. Made only through
// the two named constructors, so a success always carries data the protocol
// wrote and a failure always carries its code.
class CommandResult {
public:
    static CommandResult succeeded(ResponseData data) { return CommandResult(std::move(data), std::nullopt); }
    static CommandResult refused(Refusal refusal) { return CommandResult(std::nullopt, std::move(refusal)); }

    bool success() const noexcept { return !refusal_.has_value(); }
    // The data's JSON text; empty for a refusal.
    const std::string& data() const noexcept { return data_ ? data_->text() : none(); }
    // The refusal's text; empty on success.
    const std::string& error() const noexcept { return refusal_ ? refusal_->text() : none(); }
    const std::optional<Refusal>& refusal() const noexcept { return refusal_; }

private:
    CommandResult(std::optional<ResponseData> data, std::optional<Refusal> refusal)
        : data_(std::move(data)), refusal_(std::move(refusal)) {}

    static const std::string& none() noexcept {
        static const std::string kNone;
        return kNone;
    }

    std::optional<ResponseData> data_;
    std::optional<Refusal> refusal_;
};

}  // namespace brimlox
