/*
 * Opens a connection to the load's pipe; a failure is recorded and returned as empty, leaving the
 * caller to try again.
 */
#include "load.h"

#include <utility>

namespace brimlox::soak {

std::optional<PipeClient> connectFor(Load& load, std::chrono::milliseconds patience) {
    Result<PipeClient> client = PipeClient::connectWhenReady(load.pipe, ExpectedServer::SameUser, patience);
    if (client.failed()) {
        load.answers.noAnswer("connect: " + client.error().message());
        return std::nullopt;
    }
    return std::move(*client);
}

}  // namespace brimlox::soak
