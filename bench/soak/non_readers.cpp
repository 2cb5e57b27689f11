// Clients that send without end and never read a response.
#include "load.h"

namespace brimlox::soak {

void neverRead(Load& load) {
    const std::string line = requestLine("get_version") + "\n";
    while (!load.over.load()) {
        std::optional<PipeClient> client = connectFor(load);
        if (!client) {
            load.pause(100ms);
            continue;
        }
        {
            std::lock_guard lock(load.nonReaderMutex);
            load.nonReaderHandles.push_back(client->nativeHandle());
        }
        // Requests without end, and not one response read: the service's
        // write blocks once the pipe is full, until its deadline closes the
        // connection and this send fails.
        while (!load.over.load() && client->send(line).ok()) {
        }
        {
            std::lock_guard lock(load.nonReaderMutex);
            std::erase(load.nonReaderHandles, client->nativeHandle());
        }
        if (!load.over.load()) load.nonReaderClosures.fetch_add(1);
    }
}

}  // namespace brimlox::soak
