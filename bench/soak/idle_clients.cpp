// The crowd of idle connections, held and then dropped together.
#include "load.h"

namespace brimlox::soak {

// One of the openers of the idle connections: opens its share, then keeps
// each connection open with a request every kIdleRefresh, timed from that
// connection's own last answer, and drops them all at the set time. The
// requests of the connections that are due go out together before any answer
// is awaited, as from as many separate clients: one slow answer then delays
// no other connection's keep-alive.
void holdIdle(Load& load, int share) {
    struct Held {
        PipeClient client;
        Clock::time_point lastAnswer;
        bool lost = false;
    };
    std::vector<Held> idle;
    idle.reserve(share);
    auto noAnswer = [&](Held& held, const Error& error) {
        load.answers.noAnswer("idle connection: " + error.message());
        held.lost = true;
    };
    for (int i = 0; i < share && !load.over.load(); ++i) {
        std::optional<PipeClient> client = connectFor(load);
        if (!client) continue;
        Result<std::string> response = client->request(requestLine("get_version"), 60s);
        if (response.failed()) {
            load.answers.noAnswer("idle connection: " + response.error().message());
            continue;
        }
        load.answers.judge(*response == kVersionResponse, *response);
        idle.push_back(Held{std::move(*client), Clock::now()});
        if (load.idleOpened.fetch_add(1) + 1 == load.idleWanted) load.idleAllOpenAt = Clock::now();
    }
    while (!load.over.load() && Clock::now() < load.idleDropAt) {
        std::vector<Held*> due;
        for (Held& held : idle)
            if (Clock::now() - held.lastAnswer >= kIdleRefresh) due.push_back(&held);
        for (Held* held : due) {
            const Error sent = held->client.send(requestLine("get_version") + "\n");
            if (sent.failed()) noAnswer(*held, sent);
        }
        for (Held* held : due) {
            if (held->lost) continue;
            Result<std::string> response = held->client.readLine(60s);
            if (response.failed()) {
                noAnswer(*held, response.error());
                continue;
            }
            load.answers.judge(*response == kVersionResponse, *response);
            held->lastAnswer = Clock::now();
        }
        std::erase_if(idle, [](const Held& held) { return held.lost; });
        load.pause(50ms);
    }
    idle.clear();  // dropped together with the other openers' at the set time
}

}  // namespace brimlox::soak
