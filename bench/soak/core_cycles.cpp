// Start/stop cycles of the four kinds of core.
#include "load.h"

#include "common/process_probes_win.h"
#include "scene_win.h"

namespace brimlox::soak {

namespace {

// One start or stop, marked as under way while it runs.
std::optional<std::string> coreRequest(Load& load, PipeClient& client, const std::string& line) {
    // Held until the function returns, on failure too, so that hammer can tell through mark and
    // overlapped whether its own request ran beside a start or stop.
    CoreCommands::Scope scope(load.coreCommands);
    Result<std::string> response = client.request(line, 120s);
    if (response.failed()) {
        load.answers.noAnswer("core request: " + response.error().message());
        return std::nullopt;
    }
    return *response;
}

}  // namespace

void cycleCores(Load& load, const Scene& scene) {
    std::optional<PipeClient> client;
    // The index also advances when a connection or request fails, so the next attempt uses the
    // next kind; with four kinds, index 5 picks the second.
    for (std::size_t i = 0; !load.over.load(); ++i) {
        if (!client) {
            client = connectFor(load);
            if (!client) {
                load.pause(100ms);
                continue;
            }
        }
        const CoreKind& kind = Scene::kinds()[i % Scene::kinds().size()];
        std::optional<std::string> started =
            coreRequest(load, *client, startLine(scene.core(), scene.dir(), scene.script(kind)));
        if (!started) {
            // The connection is dropped after a missing answer, since a late one could be taken
            // for the answer to the next request.
            client.reset();
            continue;
        }
        // A refused start is judged wrong but the cycle still goes on to the stop, which then may
        // well answer that nothing is running.
        load.answers.judge(isRunningStart(*started), *started);
        load.count(kind.name, isRunningStart(*started) ? "started" : "start refused");
        // The client may say nothing for longer than the service waits for a line.
        load.pause(kind.runFor);
        const auto stopping = Clock::now();
        std::optional<std::string> stopped = coreRequest(load, *client, requestLine("stop_clash"));
        if (!stopped) {
            client.reset();
            continue;
        }
        raiseTo(load.longestStopMs,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping).count());
        // Both answers are right, because a core may end by itself during kind.runFor.
        const bool stoppedRight = *stopped == kStoppedResponse || *stopped == kNotRunningResponse;
        load.answers.judge(stoppedRight, *stopped);
        load.count(kind.name, *stopped == kStoppedResponse      ? "stopped"
                              : *stopped == kNotRunningResponse ? "had already ended"
                                                                : "stop answered wrong");
        raiseTo(load.mostCoresAfterAStop, static_cast<long long>(bench::processesNamed(kCoreImage).size()));
        load.pause(500ms);
    }
}

}  // namespace brimlox::soak
