/*
 * Decides whether the process at the far end of a pipe is the one the client expects.
 * checkPipeServer first gets that process's id, then runs one of two tests on it; an empty Refusal
 * means accepted, a text says why not. A question that fails during the test refuses the server as
 * well.
 */
#include "client/server_check.h"

#include <optional>
#include <string_view>

#include "base/constants.h"

namespace brimlox {

namespace {

// Holds only while callers run the check before their first write, as PipeClient::connect does.
constexpr std::string_view kNothingSent = "; nothing was sent";

// Runs only after a refusal, so an unreadable path alters the message and not the verdict.
std::string describeProcess(std::uint32_t processId, PipeServerFacts& facts) {
    const Result<std::string> image = facts.imagePath(processId);
    const std::string where = image.ok() ? *image : "image path unreadable: " + image.error().message();
    return "process " + std::to_string(processId) + " (" + where + ")";
}

// Why a pipe server is refused; none when it is the one expected.
using Refusal = std::optional<std::string>;

Refusal refusalUnlessTheService(std::uint32_t serverId, PipeServerFacts& facts) {
    const std::string service(kServiceName);
    const Result<std::uint32_t> serviceId = facts.serviceProcessId();
    if (serviceId.failed())
        return "cannot ask the service manager for the process of " + service + " (" + serviceId.error().message() +
               ")";
    // Zero stands for no process, so it is handled before the ids are compared.
    if (*serviceId == 0) return "it is not the service " + service + ", which is not running";
    // With the service in process 812 and the pipe served by 4040, the reason names 812 and
    // describeProcess adds 4040.
    if (*serviceId != serverId) return "the service " + service + " runs as process " + std::to_string(*serviceId);
    return std::nullopt;
}

Refusal refusalUnlessTheClientsUser(std::uint32_t serverId, PipeServerFacts& facts) {
    const Result<bool> sameUser = facts.runsAsClientUser(serverId);
    if (sameUser.failed()) return "cannot read its user account (" + sameUser.error().message() + ")";
    if (!*sameUser) return "it does not run under this client's user account";
    return std::nullopt;
}

}  // namespace

Error checkPipeServer(ExpectedServer expected, PipeServerFacts& facts) {
    const Result<std::uint32_t> serverId = facts.pipeServerProcessId();
    if (serverId.failed()) {
        return Error::failure("cannot tell which process serves the pipe (" + serverId.error().message() + ")" +
                              std::string(kNothingSent));
    }
    // Any value other than InstalledService gets the user account test, so a new enumerator needs
    // its own branch here.
    const Refusal refusal = expected == ExpectedServer::InstalledService
                                ? refusalUnlessTheService(*serverId, facts)
                                : refusalUnlessTheClientsUser(*serverId, facts);
    if (!refusal) return {};
    return Error::failure("refused its server, " + describeProcess(*serverId, facts) + ": " + *refusal +
                          std::string(kNothingSent));
}

}  // namespace brimlox
