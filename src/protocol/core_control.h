#pragma once

#include <optional>
#include <string>

#include "protocol/command_result.h"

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

// What the request dispatcher needs of the core manager. Each call runs to
// completion under the manager's own lock, so calls from different
// connections are served one after another.
class CoreControl {
public:
    virtual ~CoreControl() = default;
    virtual CommandResult status() = 0;
    // The status when the manager's lock is free at once, taken without
    // waiting for it; empty when a command holds it (or when this control
    // cannot tell), and the caller then asks status() where waiting is fine.
    virtual std::optional<CommandResult> statusWithoutWaiting() { return std::nullopt; }
    // requesterSid: the account of the client that asks, as its SID text;
    // empty when it is not known.
    virtual CommandResult start(const std::string& binaryPath, const std::string& configDir,
                                const std::string& configPath, const std::string& requesterSid) = 0;
    virtual CommandResult stop() = 0;
    // For a service that is stopping, once: from the call on, every start
    // that has not begun is refused; the command in progress ends, then the
    // core is stopped as stop() stops it, and what the core wrote last is
    // relayed (within a bound) before this returns.
    virtual CommandResult shutDown() = 0;
};

}  // namespace brimlox
