#pragma once

#include <windows.h>

#include <memory>

#include "base/error.h"

namespace brimlox {

// The security every control-pipe instance is created with: full access for
// LocalSystem, the Administrators group and the account that runs this
// server (LocalSystem for the service, the user who started debug mode), and
// nothing for anyone else. The DACL is protected, so nothing is inherited into
// it. The system's default for named pipes would also let every local user,
// and anonymous users, open the pipe for reading: such a client can never
// send a request, yet each open holds an instance, a connection and a log
// line until its deadline.
class PipeSecurity {
public:
    // Builds the descriptor from the well-known SIDs and this process's token
    // user.
    static Result<PipeSecurity> forThisProcess();

    PipeSecurity(PipeSecurity&&) noexcept;
    PipeSecurity& operator=(PipeSecurity&&) noexcept;
    ~PipeSecurity();

    // For CreateNamedPipeW, which only reads it; valid while this object
    // lives.
    SECURITY_ATTRIBUTES* attributes() const noexcept;

private:
    struct Parts;
    explicit PipeSecurity(std::unique_ptr<Parts> parts) noexcept;

    // The descriptor points into the ACL, so both stay at one address.
    std::unique_ptr<Parts> parts_;
};

}  // namespace brimlox
