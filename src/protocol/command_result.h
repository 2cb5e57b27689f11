#pragma once

#include <optional>
#include <string>
#include <utility>

#include "protocol/refusal.h"

namespace brimlox {

// What every command produces: its data on success (raw JSON text, may be
// empty), or the refusal a client is answered with. Made only through the two
// named constructors, so a failure always carries its code.
class CommandResult {
public:
    static CommandResult succeeded(std::string data) { return CommandResult(std::move(data), std::nullopt); }
    static CommandResult refused(Refusal refusal) { return CommandResult({}, std::move(refusal)); }

    bool success() const noexcept { return !refusal_.has_value(); }
    const std::string& data() const noexcept { return data_; }
    // The refusal's text; empty on success.
    const std::string& error() const noexcept {
        static const std::string kNone;
        return refusal_ ? refusal_->text() : kNone;
    }
    const std::optional<Refusal>& refusal() const noexcept { return refusal_; }

private:
    CommandResult(std::string data, std::optional<Refusal> refusal)
        : data_(std::move(data)), refusal_(std::move(refusal)) {}

    std::string data_;
    std::optional<Refusal> refusal_;
};

}  // namespace brimlox
