#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace brimlox {

// Whom a client accepts at the far end of the pipe before it sends anything.
// Any process can create a pipe of the service's name while the service is
// not serving it (stopped, crashed, not yet restarted), and an elevated
// client must not hand its requests to that process.
enum class ExpectedServer {
    // The process the service manager runs for the installed service.
    InstalledService,
    // A process under the client's own user account: the service in debug
    // mode, or a server inside the same program.
    SameUser,
};

// What the system tells about the server of one open pipe connection. Every
// question may fail; the check then refuses rather than guesses.
class PipeServerFacts {
public:
    virtual ~PipeServerFacts() = default;

    // The process at the server end of the connection.
    virtual Result<std::uint32_t> pipeServerProcessId() = 0;
    // The process the service manager reports for the installed service; 0
    // when the service has no process (it is stopped).
    virtual Result<std::uint32_t> serviceProcessId() = 0;
    // Whether the process runs under the same user account as the client.
    virtual Result<bool> runsAsClientUser(std::uint32_t processId) = 0;
    // The full path of the process's executable.
    virtual Result<std::string> imagePath(std::uint32_t processId) = 0;
};

// Succeeds when the pipe's server is the expected one. Otherwise the failure
// names the process found (its id, and its image path where it can be read)
// and why it was refused.
Error checkPipeServer(ExpectedServer expected, PipeServerFacts& facts);

}  // namespace brimlox
