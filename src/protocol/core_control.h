#pragma once

#include <optional>
#include <string>
#include <utility>

#include "protocol/records.h"
#include "protocol/refusal.h"

namespace brimlox {

// The client at the other end of a connection. Its account is read only when
// a command needs it (a start trusts that account with the core's files), so
// the other commands cost no look-up.
class RequestClient {
public:
    virtual ~RequestClient() = default;
    // The SID text of the account the client's process runs as; empty when
    // it cannot be learnt.
    virtual std::string accountSid() const = 0;
};

// What a core command comes to: its value (a status record, a stop's
// outcome), or the refusal the client is answered with; never both. Made
// from the one or the other, so a command returns either as it stands. The
// protocol encodes the value for the wire; the manager knows no JSON.
template <typename Value>
class CoreResult {
public:
    CoreResult(Value value) : value_(std::move(value)) {}
    CoreResult(Refusal refusal) : refusal_(std::move(refusal)) {}

    bool success() const noexcept { return value_.has_value(); }
    // Empty for a refusal.
    const std::optional<Value>& value() const noexcept { return value_; }
    // Empty on success.
    const std::optional<Refusal>& refusal() const noexcept { return refusal_; }
    // The refusal's text; empty on success.
    const std::string& error() const noexcept {
        static const std::string kNone;
        return refusal_ ? refusal_->text() : kNone;
    }

    bool operator==(const CoreResult&) const = default;

private:
    std::optional<Value> value_;
    std::optional<Refusal> refusal_;
};

// What get_status and a successful start_clash report.
using StatusResult = CoreResult<ClashStatus>;
// What stop_clash and the service's own stop report.
using StopResult = CoreResult<StopOutcome>;

// What the request dispatcher needs of the core manager. Each call runs to
// completion under the manager's own lock, so calls from different
// connections are served one after another.
class CoreControl {
public:
    virtual ~CoreControl() = default;
    virtual StatusResult status() = 0;
    // The status when the manager's lock is free at once, taken without
    // waiting for it; empty when a command holds it (or when this control
    // cannot tell), and the caller then asks status() where waiting is fine.
    virtual std::optional<StatusResult> statusWithoutWaiting() { return std::nullopt; }
    // requesterSid: the account of the client that asks, as its SID text;
    // empty when it is not known.
    virtual StatusResult start(const std::string& binaryPath, const std::string& configDir,
                               const std::string& configPath, const std::string& requesterSid) = 0;
    virtual StopResult stop() = 0;
    // For a service that is stopping, once: from the call on, every start
    // that has not begun is refused; the command in progress ends, then the
    // core is stopped as stop() stops it, and what the core wrote last is
    // relayed (within a bound) before this returns.
    virtual StopResult shutDown() = 0;
};

}  // namespace brimlox
