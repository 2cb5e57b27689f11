// One client writing its request a byte a second.
#include "load.h"

namespace brimlox::soak {

// Sends one request per connection, a byte at a time, and starts over on a new connection until
// the load ends. A failed send counts as a closure and is timed from the opening; a line that goes
// through whole is judged like any other request.
void trickle(Load& load) {
    while (!load.over.load()) {
        std::optional<PipeClient> client = connectFor(load);
        if (!client) {
            load.pause(100ms);
            continue;
        }
        const auto opened = Clock::now();
        const std::string line = requestLine("get_version") + "\n";
        bool closed = false;
        for (std::size_t i = 0; i < line.size() && !load.over.load(); ++i) {
            if (client->send(line.substr(i, 1)).failed()) {
                closed = true;
                break;
            }
            load.pause(1000ms);
        }
        if (closed) {
            const long long lasted =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count();
            // fetch_add returns the count before this closure, so the first closure sets the
            // shortest time whatever it held. Later ones can only lower it: 900 then 700 leaves
            // 700.
            if (load.tricklerClosures.fetch_add(1) == 0 || lasted < load.tricklerShortestMs.load())
                load.tricklerShortestMs = lasted;
            raiseTo(load.tricklerLongestMs, lasted);
        } else if (!load.over.load()) {
            // The whole line went through in time after all: it gets its answer.
            Result<std::string> response = client->readLine(60s);
            if (response.failed())
                load.answers.noAnswer("trickled line: " + response.error().message());
            else
                load.answers.judge(*response == kVersionResponse, *response);
        }
    }
}

}  // namespace brimlox::soak
