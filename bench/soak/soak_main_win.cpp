// A soak of the real service in debug mode with the test core as its core.
// For a bounded time, all at once: a crowd of idle connections (1,000 by
// default) held and then dropped; 64 clients sending get_status and
// get_version without pause; 20 clients that send and never read; one client
// that writes one byte a second; bursts of 64 simultaneous single opens;
// start/stop cycles of four kinds of core (one that ends on Ctrl+C, one that
// ignores it, one that prints a 10 MB line, one that starts children). Once
// the load is gone it stops the core, looks for leftover core processes, lets
// the service settle and measures it again. After the rounds comes a wave of
// expiries: a crowd as large as the idle one opened as fast as the service
// takes it, sending nothing, so that the service's 30-second line deadline
// passes for the whole crowd within seconds, while 8 busy clients ask
// get_version and their round trips are timed. Last, it sends a start naming
// the service's own executable and asks whether the service still answers.
//
//   soak_bench.exe [--seconds N] [--rounds R] [--idle N] [--without PART]...
//
// N seconds of load (default 120), repeated R times (default 1) against the
// same service; each round is measured against the idle service before the
// first, so that a second round shows whether what stays after a round
// grows (a leak) or not. --idle sets the crowd of idle connections, and the
// crowd of the wave with it (--idle 10000: 10,000 connections expire
// together). --rounds 0 runs the wave without any round of load;
// --without expiry leaves the wave out.
//
// Targets: no wrong or missing answer; every idle connection held; the
// service's threads within 16 of idle throughout the load and back to idle
// after it; its working set within 10% of idle once the load is gone (it is
// given up to 60 s), and no higher after a later round than after the first;
// no leftover core process; in the wave, every silent connection closed by
// the service and the busy clients' worst round trip while it closes them
// under 250 ms, none failing; the service answering, also after a start
// naming itself. The soak exits 1 when a target is missed and names each.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "client/pipe_client_win.h"
#include "load.h"
#include "common/process_probes_win.h"
#include "common/test_core_path_win.h"
#include "expiry_wave_win.h"
#include "report.h"
#include "scene_win.h"
#include "service_process_win.h"
#include "support/win_test_files.h"

namespace brimlox::soak {
namespace {

using testsupport::windowsPathOfBuildFile;

struct Options {
    int seconds = kDefaultSeconds;
    int rounds = 1;
    int idle = kDefaultIdleConnections;
    Parts parts;
};

Snapshot snapshotOf(const ServiceProcess& service) {
    return {bench::threadsOf(service.id()), bench::workingSetKiB(service.handle())};
}

bool answersVersion(std::chrono::milliseconds patience) {
    Result<PipeClient> client = PipeClient::connectWhenReady(kPipeName, ExpectedServer::SameUser, patience);
    if (client.failed()) return false;
    Result<std::string> response = client->request(requestLine("get_version"), 10s);
    return response.ok() && *response == kVersionResponse;
}

// A request with the answer it got, or the reason there was none.
std::string ask(const std::string& line) {
    Result<PipeClient> client = PipeClient::connectWhenReady(kPipeName, ExpectedServer::SameUser, 10s);
    if (client.failed()) return "no connection: " + client.error().message();
    Result<std::string> response = client->request(line, 120s);
    if (response.failed()) return "no answer: " + response.error().message();
    return *response;
}

void driveLoad(Load& load, const Options& options, const Scene& scene, const ServiceProcess& service) {
    std::vector<std::thread> workers;
    workers.emplace_back(watchPeak, std::ref(load), std::cref(service));
    const Parts& parts = options.parts;
    if (parts.has("idle") && load.idleWanted > 0)
        for (int i = 0; i < kIdleOpeners; ++i)
            workers.emplace_back(holdIdle, std::ref(load),
                                 load.idleWanted / kIdleOpeners + (i < load.idleWanted % kIdleOpeners ? 1 : 0));
    if (parts.has("hammer"))
        for (int i = 0; i < kHammerClients; ++i) workers.emplace_back(hammer, std::ref(load), i);
    if (parts.has("non-readers"))
        for (int i = 0; i < kNonReaders; ++i) workers.emplace_back(neverRead, std::ref(load));
    if (parts.has("trickle")) workers.emplace_back(trickle, std::ref(load));
    if (parts.has("bursts")) workers.emplace_back(bursts, std::ref(load));
    if (parts.has("cores")) workers.emplace_back(cycleCores, std::ref(load), std::cref(scene));

    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    load.over = true;
    {
        // Sends blocked on a full pipe end now rather than at the service's deadline.
        std::lock_guard lock(load.nonReaderMutex);
        for (HANDLE handle : load.nonReaderHandles) ::CancelIoEx(handle, nullptr);
    }
    for (std::thread& worker : workers) worker.join();
}

// The load is gone: no core may be left, and the service settles, for up to
// a minute, back to its idle figures.
Aftermath settle(const Load& load, const ServiceProcess& service, const Baseline& baseline) {
    Aftermath after;
    after.loadSeconds = secondsSince(load.started);
    after.finalStop = ask(requestLine("stop_clash"));
    const std::vector<DWORD> leftovers = bench::processesNamed(kCoreImage);
    after.leftoverCores = leftovers.size();
    for (DWORD id : leftovers) {
        UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        if (process && ::TerminateProcess(process.get(), 1)) ::WaitForSingleObject(process.get(), 5000);
    }
    const Snapshot& idle = baseline.idle;
    const auto settling = Clock::now();
    after.settled = snapshotOf(service);
    while ((after.settled.threads > idle.threads ||
            after.settled.workingSetKiB > idle.workingSetKiB * (1 + kWorkingSetTolerance)) &&
           Clock::now() - settling < 60s) {
        std::this_thread::sleep_for(500ms);
        after.settled = snapshotOf(service);
    }
    after.settledSeconds = secondsSince(settling);
    after.answering = answersVersion(10s);
    return after;
}

Aftermath runRound(int round, const Options& options, const Scene& scene, const ServiceProcess& service,
                   const Baseline& baseline, Verdicts& verdicts) {
    std::printf("round %d: %d s of load, %d idle connections\n", round, options.seconds,
                options.parts.has("idle") ? options.idle : 0);
    std::fflush(stdout);
    Load load;
    load.idleWanted = options.parts.has("idle") ? options.idle : 0;
    load.idleDropAt = load.started + std::chrono::seconds(options.seconds) * 6 / 10;
    driveLoad(load, options, scene, service);
    const Aftermath after = settle(load, service, baseline);
    reportRound(round, load, after, baseline, verdicts);
    return after;
}

void reportSelfStart(const std::string& serviceExe, const Scene& scene, const ServiceProcess& service,
                     Verdicts& verdicts) {
    // Last, as it may end the service: a start that names the service's own
    // executable, whose clean-up by image name would reach the service.
    const std::string selfStart = ask(startLine(serviceExe, scene.dir(), scene.script(Scene::kinds().front())));
    std::this_thread::sleep_for(2s);
    const bool answering = service.running() && answersVersion(10s);
    const std::string selfStop = answering ? ask(requestLine("stop_clash")) : "-";
    std::printf("a start naming the service's own executable\n");
    std::printf("  answer                            %s\n", selfStart.c_str());
    std::printf("  the service answers afterwards    %10s   target yes: %s\n", answering ? "yes" : "no",
                verdicts.check(answering, "the service answers after a start naming itself"));
    std::printf("  stop afterwards                   %s\n", selfStop.c_str());
}

void reportConsole(const ServiceProcess& service) {
    std::printf("the service's console\n");
    for (const auto& [level, lines] : service.consoleByLevel())
        std::printf("  %-12s lines                %10lld\n", level.c_str(), lines);
    for (const auto& [start, lines] : service.consoleTroubles()) std::printf("  %6lld x %s\n", lines, start.c_str());
}

int runSoak(const Options& options) {
    Baseline baseline;
    baseline.keptPerThreadKiB = bench::keptPerThreadKiB();
    const std::string serviceExe = windowsPathOfBuildFile(BRIMLOX_SERVICE_EXE);
    Scene scene;
    if (!scene.prepare(bench::testCorePath())) return 1;
    if (!bench::processesNamed(kCoreImage).empty()) {
        std::printf("processes named %s run already; stop them first\n", kCoreImage);
        return 1;
    }
    ServiceProcess service;
    if (!service.start(serviceExe)) return 1;
    if (!answersVersion(30s)) {
        std::printf("the service does not answer\n");
        return 1;
    }
    baseline.idle = snapshotOf(service);

    std::printf("soak of %s (debug mode)\n", serviceExe.c_str());
    for (const std::string& part : options.parts.leftOut()) std::printf("  without: %s\n", part.c_str());
    Verdicts verdicts;
    std::vector<double> endedAt;
    for (int round = 1; round <= options.rounds; ++round)
        endedAt.push_back(runRound(round, options, scene, service, baseline, verdicts).settled.workingSetKiB);
    for (std::size_t round = 1; round < endedAt.size(); ++round) {
        const bool noHigher = endedAt[round] <= endedAt.front() * (1 + kRoundGrowthTolerance);
        std::printf("round %zu ended at %.0f KiB, round 1 at %.0f KiB: no higher (within %.0f%%): %s\n", round + 1,
                    endedAt[round], endedAt.front(), kRoundGrowthTolerance * 100,
                    verdicts.check(noHigher, "round " + std::to_string(round + 1) + " ends no higher than round 1"));
    }
    if (options.parts.has("expiry") && options.idle > 0) reportExpiryWave(runExpiryWave(options.idle), verdicts);
    reportSelfStart(serviceExe, scene, service, verdicts);
    reportConsole(service);
    if (verdicts.missed().empty()) std::printf("every target met\n");
    return verdicts.finish();
}

}  // namespace
}  // namespace brimlox::soak

int wmain(int argc, wchar_t** argv) {
    brimlox::soak::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (argument == L"--seconds" && i + 1 < argc) {
            options.seconds = std::max(10, _wtoi(argv[++i]));
        } else if (argument == L"--rounds" && i + 1 < argc) {
            options.rounds = std::max(0, _wtoi(argv[++i]));
        } else if (argument == L"--idle" && i + 1 < argc) {
            options.idle = std::max(0, _wtoi(argv[++i]));
        } else if (argument == L"--without" && i + 1 < argc && options.parts.leaveOut(argv[i + 1])) {
            ++i;
        } else {
            std::printf("usage: soak_bench.exe [--seconds N] [--rounds N] [--idle N] [--without %s]...\n",
                        brimlox::soak::Parts::kNames);
            return 2;
        }
    }
    return brimlox::soak::runSoak(options);
}
