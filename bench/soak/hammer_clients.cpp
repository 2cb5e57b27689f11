// Clients asking get_version and get_status without pause.
#include "load.h"

namespace brimlox::soak {

void hammer(Load& load, int index) {
    std::optional<PipeClient> client;
    // Starting at the index makes neighbouring clients begin with different requests: even ones
    // ask for the version, odd ones for the status.
    for (long long i = index; !load.over.load(); ++i) {
        if (!client) {
            client = connectFor(load);
            if (!client) {
                load.pause(100ms);
                continue;
            }
        }
        const bool version = i % 2 == 0;
        // Taken before the request goes out, so that a start or stop during the round trip can be
        // noticed afterwards.
        const CoreCommands::Mark mark = load.coreCommands.mark();
        const auto sent = Clock::now();
        Result<std::string> response = client->request(requestLine(version ? "get_version" : "get_status"), 60s);
        const long long tookUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
        if (response.failed()) {
            load.answers.noAnswer(response.error().message());
            client.reset();
            continue;
        }
        load.answers.judge(version ? *response == kVersionResponse : isStatus(*response), *response);
        // A wrong answer still counts toward the worst time; a request without an answer never
        // gets here.
        raiseTo(load.coreCommands.overlapped(mark) ? load.answers.worstDuringUs : load.answers.worstOutsideUs, tookUs);
    }
}

}  // namespace brimlox::soak
