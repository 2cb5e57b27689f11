#include "client/server_check.h"

#include <string_view>

#include "base/constants.h"

namespace brimlox {

namespace {

constexpr std::string_view kNothingSent = "; nothing was sent";

std::string describeProcess(std::uint32_t processId, PipeServerFacts& facts) {
    const Result<std::string> image = facts.imagePath(processId);
    const std::string where = image.ok() ? *image : "image path unreadable: " + image.error().message();
    return "process " + std::to_string(processId) + " (" + where + ")";
}

// Why the installed service's process is not this one; empty when it is.
std::string notTheService(std::uint32_t serverId, PipeServerFacts& facts) {
    const std::string service(kServiceName);
    const Result<std::uint32_t> serviceId = facts.serviceProcessId();
    if (serviceId.failed())
        return "cannot ask the service manager for the process of " + service + " (" + serviceId.error().message() +
               ")";
    if (*serviceId == 0) return "it is not the service " + service + ", which is not running";
    if (*serviceId != serverId) return "the service " + service + " runs as process " + std::to_string(*serviceId);
    return {};
}

// Why this process does not count as one of the client's own user; empty when it does.
std::string notTheClientsUser(std::uint32_t serverId, PipeServerFacts& facts) {
    const Result<bool> sameUser = facts.runsAsClientUser(serverId);
    if (sameUser.failed()) return "cannot read its user account (" + sameUser.error().message() + ")";
    if (!*sameUser) return "it does not run under this client's user account";
    return {};
}

}  // namespace

Error checkPipeServer(ExpectedServer expected, PipeServerFacts& facts) {
    const Result<std::uint32_t> serverId = facts.pipeServerProcessId();
    if (serverId.failed()) {
        return Error::failure("cannot tell which process serves the pipe (" + serverId.error().message() + ")" +
                              std::string(kNothingSent));
    }
    const std::string refusal = expected == ExpectedServer::InstalledService ? notTheService(*serverId, facts)
                                                                             : notTheClientsUser(*serverId, facts);
    if (refusal.empty()) return {};
    return Error::failure("refused its server, " + describeProcess(*serverId, facts) + ": " + refusal +
                          std::string(kNothingSent));
}

}  // namespace brimlox
