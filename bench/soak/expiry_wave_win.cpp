// The wave of expiries: silent connections opened together, their deadline
// passing together, and busy clients timed meanwhile.
#include "expiry_wave_win.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "base/owned_thread_win.h"
#include "client/pipe_client_win.h"
#include "soak_common.h"

namespace brimlox::soak {
namespace {

constexpr int kBusyClients = 8;
constexpr double kWorstTripTargetMs = 250;
// The busy clients' round trips count toward the expiry from this long
// before the first silent connection's deadline, so that the first closures
// are inside the window whatever the clocks' small differences.
constexpr auto kWindowLead = 1s;
// How long past the last open's deadline the service is given to close the
// whole crowd before the soak stops waiting.
constexpr auto kClosingPatience = 60s;

// How often the watcher looks again at the oldest silent connection not yet
// seen closed.
constexpr auto kLookInterval = 10ms;

// A busy client's request: when it went out and how long its answer took.
struct Trip {
    Clock::time_point sent;
    double ms = 0;
};

// What the wave's threads share. Each thread is started and joined by
// runExpiryWave.
struct WaveState {
    std::atomic<bool> openingDone{false};
    std::atomic<bool> busyStop{false};
    Clock::time_point watchEnded;  // the watcher's own until it is joined

    std::mutex mutex;  // guards everything below
    // The silent connections in the order they were opened, with the time
    // of each open. A connection stays where it is once added, so the
    // watcher may use it outside the lock.
    std::vector<std::unique_ptr<PipeClient>> silent;
    std::vector<Clock::time_point> opens;
    std::vector<Clock::time_point> closures;  // seen ended by the service
    int endedOtherwise = 0;                   // data arrived, or the pipe failed some other way
    long long busyFailures = 0;
    std::string firstFailure;
    std::string openFailure;  // why an opener stopped short of its share

    void noteEnd(DWORD code, Clock::time_point at) {
        std::lock_guard lock(mutex);
        if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED)
            closures.push_back(at);
        else
            ++endedOtherwise;
    }
    void noteOpenFailure(const std::string& what) {
        std::lock_guard lock(mutex);
        if (openFailure.empty()) openFailure = what.substr(0, 200);
    }
    void noteFailure(const std::string& what) {
        std::lock_guard lock(mutex);
        if (busyFailures++ == 0) firstFailure = what.substr(0, 200);
    }
};

// Opens `share` silent connections one after another, as fast as the
// service takes them.
void openSilent(WaveState& state, int share) {
    for (int i = 0; i < share; ++i) {
        Result<PipeClient> client = PipeClient::connectWhenReady(kPipeName, ExpectedServer::SameUser, 30s);
        if (client.failed()) {
            state.noteOpenFailure(client.error().message());
            return;  // a crowd the service refuses is shown by the count opened
        }
        std::lock_guard lock(state.mutex);
        state.opens.push_back(Clock::now());
        state.silent.push_back(std::make_unique<PipeClient>(std::move(*client)));
    }
}

// Whether the service has ended a silent connection: the pipe is broken, or
// (never expected) something arrived on it. Nothing is read, so a look
// costs the platform one call and leaves no operation pending: under Wine
// the wave's own work goes through the same server process as the
// service's, so the wave keeps its own as small as it can.
std::optional<DWORD> endOf(const PipeClient& silent) {
    DWORD available = 0;
    if (!::PeekNamedPipe(silent.nativeHandle(), nullptr, 0, nullptr, &available, nullptr)) return ::GetLastError();
    if (available > 0) return ERROR_MORE_DATA;
    return std::nullopt;
}

// Notes when each silent connection ends, in the order they were opened,
// which is the order of their deadlines: it looks at the oldest one not yet
// seen ended, and at the next as soon as that one has. A time so noted is at
// most one look late. It stops once every connection has ended, or once the
// service has had its patience.
void watchClosures(WaveState& state) {
    std::size_t next = 0;
    std::optional<Clock::time_point> giveUp;
    for (;;) {
        const PipeClient* silent = nullptr;
        {
            std::lock_guard lock(state.mutex);
            if (next < state.silent.size()) {
                silent = state.silent[next].get();
            } else if (state.openingDone.load()) {
                break;
            }
            if (state.openingDone.load() && !giveUp && !state.opens.empty())
                giveUp = state.opens.back() + kRequestLineTimeout + kClosingPatience;
        }
        if (silent != nullptr) {
            if (const std::optional<DWORD> code = endOf(*silent)) {
                state.noteEnd(*code, Clock::now());
                ++next;
                continue;
            }
        }
        if (giveUp && Clock::now() >= *giveUp) break;
        std::this_thread::sleep_for(kLookInterval);
    }
    state.watchEnded = Clock::now();
}

// Asks get_version again as soon as each answer arrives, timing every one.
void askWithoutPause(WaveState& state, std::vector<Trip>& trips) {
    std::optional<PipeClient> client;
    while (!state.busyStop.load()) {
        if (!client) {
            Result<PipeClient> opened = PipeClient::connectWhenReady(kPipeName, ExpectedServer::SameUser, 30s);
            if (opened.failed()) {
                state.noteFailure("busy client: " + opened.error().message());
                std::this_thread::sleep_for(100ms);
                continue;
            }
            client.emplace(std::move(*opened));
        }
        const Clock::time_point sent = Clock::now();
        Result<std::string> response = client->request(requestLine("get_version"), 60s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (response.failed()) {
            state.noteFailure("busy client: " + response.error().message());
            client.reset();
            continue;
        }
        if (*response != kVersionResponse) {
            state.noteFailure("busy client, wrong answer: " + *response);
            continue;
        }
        trips.push_back({sent, ms});
    }
}

bench::Spread tripsSent(const std::vector<std::vector<Trip>>& trips, Clock::time_point from, Clock::time_point to) {
    std::vector<double> ms;
    for (const std::vector<Trip>& some : trips)
        for (const Trip& trip : some)
            if (trip.sent >= from && trip.sent < to) ms.push_back(trip.ms);
    return bench::spreadOf(std::move(ms));
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Starts `count` threads running body(i); a thread that cannot start is
// reported as a failure of the wave.
std::vector<OwnedThread> startThreads(WaveState& state, int count, const std::function<void(int)>& body) {
    std::vector<OwnedThread> threads;
    for (int i = 0; i < count; ++i) {
        Result<OwnedThread> thread = OwnedThread::start([body, i] { body(i); });
        if (thread.failed())
            state.noteFailure("cannot start a thread: " + thread.error().message());
        else
            threads.push_back(std::move(*thread));
    }
    return threads;
}

}  // namespace

ExpiryWave runExpiryWave(int crowd) {
    ExpiryWave wave;
    wave.wanted = crowd;
    WaveState state;
    std::vector<std::vector<Trip>> trips(kBusyClients);
    {
        std::vector<OwnedThread> busy =
            startThreads(state, kBusyClients, [&](int i) { askWithoutPause(state, trips[i]); });
        std::this_thread::sleep_for(500ms);  // the busy clients connected and asking
        std::vector<OwnedThread> watcher = startThreads(state, 1, [&](int) { watchClosures(state); });
        {
            std::vector<OwnedThread> openers = startThreads(state, kIdleOpeners, [&](int i) {
                openSilent(state, crowd / kIdleOpeners + (i < crowd % kIdleOpeners ? 1 : 0));
            });
        }  // every opener joined
        state.openingDone = true;
        for (OwnedThread& thread : watcher) thread.join();
        state.busyStop = true;
    }  // every busy client joined

    state.silent.clear();

    wave.busyFailures = state.busyFailures;
    wave.firstFailure = state.firstFailure;
    wave.openFailure = state.openFailure;
    wave.opened = static_cast<int>(state.opens.size());
    wave.closedByService = static_cast<int>(state.closures.size());
    wave.endedOtherwise = state.endedOtherwise;
    if (state.opens.empty()) return wave;
    const Clock::time_point first = state.opens.front();
    const Clock::time_point windowFrom = first + kRequestLineTimeout - kWindowLead;
    const Clock::time_point windowTo =
        wave.closedByService == wave.opened && !state.closures.empty() ? state.closures.back() : state.watchEnded;
    wave.openedWithin = secondsBetween(first, state.opens.back());
    if (!state.closures.empty()) {
        wave.firstClosed = secondsBetween(first, state.closures.front());
        wave.lastClosed = secondsBetween(first, state.closures.back());
    }
    wave.windowFrom = secondsBetween(first, windowFrom);
    wave.windowTo = secondsBetween(first, windowTo);
    wave.whileHeld = tripsSent(trips, state.opens.back(), windowFrom);
    wave.whileExpiring = tripsSent(trips, windowFrom, windowTo);
    return wave;
}

void reportExpiryWave(const ExpiryWave& wave, bench::Verdicts& verdicts) {
    std::printf("a wave of expiries: %d connections that send nothing, the service's %lld s line deadline passing\n",
                wave.wanted, static_cast<long long>(kRequestLineTimeout.count()));
    std::printf("  silent connections opened         %10d   in %.1f s\n", wave.opened, wave.openedWithin);
    if (!wave.openFailure.empty()) std::printf("    e.g. %s\n", wave.openFailure.c_str());
    std::printf("  closed by the service             %10d   %.1f to %.1f s after the first open (over %.1f s)\n",
                wave.closedByService, wave.firstClosed, wave.lastClosed, wave.lastClosed - wave.firstClosed);
    std::printf("  ended otherwise                   %10d\n", wave.endedOtherwise);
    std::printf("  %d busy get_version clients        requests  median ms   p99 ms  worst ms\n", kBusyClients);
    const auto tripLine = [](const char* when, const bench::Spread& spread) {
        std::printf("    %-30s%10zu %10.2f %8.2f %9.2f\n", when, spread.count, spread.median, spread.p99, spread.worst);
    };
    tripLine("the crowd held, none expired", wave.whileHeld);
    tripLine("the crowd expiring", wave.whileExpiring);
    std::printf("    (expiring: sent %.1f to %.1f s after the first open)\n", wave.windowFrom, wave.windowTo);
    std::printf("  busy requests failed or wrong     %10lld\n", wave.busyFailures);
    if (!wave.firstFailure.empty()) std::printf("    e.g. %s\n", wave.firstFailure.c_str());
    const bool wholeCrowd = wave.opened == wave.wanted && wave.closedByService == wave.opened;
    std::printf("  target: every silent connection opened and closed by the service: %s\n",
                verdicts.check(wholeCrowd, "every silent connection opened and closed by the service"));
    const std::string target = "worst round trip under " + std::to_string(static_cast<int>(kWorstTripTargetMs)) +
                               " ms while " + std::to_string(wave.wanted) + " connections expire together";
    const bool met = wholeCrowd && wave.busyFailures == 0 && wave.whileExpiring.count > 0 &&
                     wave.whileExpiring.worst < kWorstTripTargetMs;
    std::printf("  target: %s, no busy request failed (worst %.1f ms): %s\n", target.c_str(), wave.whileExpiring.worst,
                verdicts.check(met, target));
    std::fflush(stdout);
}

}  // namespace brimlox::soak
