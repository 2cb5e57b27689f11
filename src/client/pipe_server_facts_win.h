#pragma once

#include <windows.h>

#include "client/server_check.h"

namespace brimlox {

// The system's answers about the server of one client end of a pipe. The
// questions need no rights beyond what every user has: the service's status
// (SERVICE_QUERY_STATUS) and a limited query of the server process.
class Win32PipeServerFacts final : public PipeServerFacts {
public:
    explicit Win32PipeServerFacts(HANDLE clientEnd) : clientEnd_(clientEnd) {}

    Result<std::uint32_t> pipeServerProcessId() override;
    Result<std::uint32_t> serviceProcessId() override;
    Result<bool> runsAsClientUser(std::uint32_t processId) override;
    Result<std::string> imagePath(std::uint32_t processId) override;

private:
    HANDLE clientEnd_;  // not owned
};

}  // namespace brimlox
