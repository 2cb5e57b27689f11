// Times stop round trips through the core manager's real start and stop on
// the Win32 platform, with the test core as the core: a core that ends on the
// Ctrl+C (the median and the worst of several rounds) and, for comparison,
// one that ignores it and is ended after the grace period. Target: a stop of
// a core that ends on the Ctrl+C within 200 ms. Those cores have run for the
// settling time before their stop; a few more rounds stop the core right
// after the start's answer, when the stop first waits for the core to settle,
// and show how many of those cores said goodbye and how many were ended by
// force. Last, the service's own stop as service mode runs it (cores that
// end with this process), of a core that ignores the Ctrl+C, with a client's
// start sent one second into it: how long the stop takes (target: within the
// grace period plus 1 s), what the start was answered, and how many core
// processes are left (target: none, and no start succeeded).
//
// Restarts, beside the plain stop: a start that replaces a running core that
// ends on the Ctrl+C asks it first, as a stop does, and lets it say goodbye.
// Its extra time is the median restart less the median start with no core
// running (both include the start's own 500 ms pause). Target: at most the
// 500 ms pause plus 200 ms.
//
//   stop_bench.exe [rounds]      (default 20)
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "common/process_probes_win.h"
#include "common/spread.h"
#include "common/test_core_path_win.h"
#include "core/console_interrupt_win.h"
#include "core/core_manager.h"
#include "core/core_platform_win.h"
#include "support/own_account_win.h"
#include "support/win_test_files.h"

namespace {

using namespace brimlox;
using Timer = std::chrono::steady_clock;

constexpr int kDefaultRounds = 20;
constexpr std::string_view kReady = "[Clash] ready";
constexpr std::string_view kGoodbye = "[Clash] goodbye";
constexpr std::string_view kExited = "======== CLASH PROCESS EXITED ========";
constexpr std::string_view kForced = "Clash did not stop within 5 seconds; ending it";
constexpr int kYoungRounds = 5;

// Counts the lines a round waits for; everything else is dropped.
class WatchingSink final : public LogSink {
public:
    void write(LogLevel level, LogSource, std::string_view message) override {
        const bool shown = level == LogLevel::Error ||
                           (level == LogLevel::Warning && message.find("Ctrl+C") != std::string_view::npos);
        if (shown) std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
        if (level != LogLevel::Error) note(message);
    }
    void close() override {}

    // Waits until `line` has been seen `count` times in all.
    bool waitFor(std::string_view line, int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen(line) >= count; });
    }
    int goodbyes() {
        std::lock_guard lock(mutex_);
        return goodbyes_;
    }
    int forced() {
        std::lock_guard lock(mutex_);
        return forced_;
    }

private:
    void note(std::string_view message) {
        std::lock_guard lock(mutex_);
        if (message == kReady) ++ready_;
        if (message == kGoodbye) ++goodbyes_;
        if (message == kForced) ++forced_;
        if (message.rfind(kExited, 0) == 0) ++exited_;
        changed_.notify_all();
    }
    int seen(std::string_view line) const {
        if (line == kReady) return ready_;
        if (line == kGoodbye) return goodbyes_;
        return exited_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int ready_ = 0;     // guarded by mutex_
    int goodbyes_ = 0;  // guarded by mutex_
    int forced_ = 0;    // guarded by mutex_
    int exited_ = 0;    // guarded by mutex_
};

double milliseconds(Timer::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const auto helperExit = runAsConsoleInterruptHelper()) return static_cast<int>(*helperExit);
    const int rounds = argc > 1 ? std::max(1, static_cast<int>(std::wcstol(argv[1], nullptr, 10))) : kDefaultRounds;
    const std::string directory =
        testsupport::temporaryDirectory() + "\\brimlox stop bench " + std::to_string(::GetCurrentProcessId());
    ::CreateDirectoryW(toWide(directory).c_str(), nullptr);
    const std::string core = directory + "\\stop_bench_core.exe";
    const std::string cooperative = directory + "\\cooperative.txt";
    const std::string stubborn = directory + "\\stubborn.txt";
    if (!::CopyFileW(toWide(bench::testCorePath()).c_str(), toWide(core).c_str(), FALSE) ||
        !testsupport::writeWholeFile(cooperative, "ctrl-c-exit 0 goodbye\nout ready\nwait-forever\n") ||
        !testsupport::writeWholeFile(stubborn, "ctrl-c-ignore\nout ready\nwait-forever\n")) {
        std::fprintf(stderr, "cannot prepare %s\n", directory.c_str());
        return 1;
    }

    WatchingSink sink;
    SystemClock clock;
    WindowsCorePlatform platform;
    CoreManager manager(platform, sink, clock);
    int started = 0;
    // One round: start a core, wait until it runs its script and has had its
    // settling time (or not at all, for a young core), time the stop.
    const auto stopRound = [&](const std::string& script, bool young = false) -> double {
        const StatusResult result = manager.start(core, directory, script, testsupport::ownAccountSid());
        const Timer::time_point answered = Timer::now();
        ++started;
        if (!result.success() || (!young && !sink.waitFor(kReady, started))) {
            std::fprintf(stderr, "start failed: %s\n", result.error().c_str());
            std::exit(1);
        }
        if (!young) std::this_thread::sleep_until(answered + kCoreSettlingTime);
        const Timer::time_point before = Timer::now();
        (void)manager.stop();
        const double took = milliseconds(Timer::now() - before);
        // The exit watcher logs after the stop; the next start waits for it.
        sink.waitFor(kExited, started);
        return took;
    };

    std::vector<double> cooperativeStops;
    for (int round = 0; round < rounds; ++round) cooperativeStops.push_back(stopRound(cooperative));
    const int goodbyes = sink.goodbyes();
    const int forcedBefore = sink.forced();
    std::vector<double> youngStops;
    for (int round = 0; round < kYoungRounds; ++round) youngStops.push_back(stopRound(cooperative, true));
    const int youngGoodbyes = sink.goodbyes() - goodbyes;
    const int youngForced = sink.forced() - forcedBefore;
    const double stubbornStop = stopRound(stubborn);

    const bench::Spread cooperativeSpread = bench::spreadOf(cooperativeStops);
    std::printf(
        "stop of a core that ends on Ctrl+C: median %.1f ms, worst %.1f ms, best %.1f ms (%d rounds, "
        "goodbye relayed %d of %d)\n",
        cooperativeSpread.median, cooperativeSpread.worst, cooperativeSpread.best, rounds, goodbyes, rounds);
    const bench::Spread young = bench::spreadOf(youngStops);
    std::printf(
        "stop right after the start's answer: median %.1f ms, worst %.1f ms (%d rounds, goodbye relayed %d, "
        "ended by force %d; the stop waits until the core has run %lld ms)\n",
        young.median, young.worst, kYoungRounds, youngGoodbyes, youngForced,
        static_cast<long long>(kCoreSettlingTime.count()));
    std::printf("stop of a core that ignores Ctrl+C: %.1f ms (grace period %lld ms, then the job is ended)\n",
                stubbornStop, static_cast<long long>(kStopGracePeriod.count()));
    std::printf("target: median at most 200 ms for a core that ends on Ctrl+C\n");

    // Restarts: each round starts a core with none running, then starts
    // another over it, and stops that one.
    const auto timedStart = [&](const std::string& script) -> double {
        const Timer::time_point before = Timer::now();
        const StatusResult result = manager.start(core, directory, script, testsupport::ownAccountSid());
        const double took = milliseconds(Timer::now() - before);
        ++started;
        if (!result.success() || !sink.waitFor(kReady, started)) {
            std::fprintf(stderr, "start failed: %s\n", result.error().c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(kCoreSettlingTime);
        return took;
    };
    std::vector<double> freshStarts;
    std::vector<double> restarts;
    const int goodbyesBeforeRestarts = sink.goodbyes();
    const int forcedBeforeRestarts = sink.forced();
    for (int round = 0; round < rounds; ++round) {
        freshStarts.push_back(timedStart(cooperative));
        restarts.push_back(timedStart(cooperative));
        (void)manager.stop();
        sink.waitFor(kExited, started);
    }
    // Each round's stop says goodbye too; the rest came from the restarts.
    const int restartGoodbyes = sink.goodbyes() - goodbyesBeforeRestarts - rounds;
    const int restartsForced = sink.forced() - forcedBeforeRestarts;
    const bench::Spread fresh = bench::spreadOf(freshStarts);
    const bench::Spread restart = bench::spreadOf(restarts);
    const double restartExtra = restart.median - fresh.median;
    const double restartTarget = static_cast<double>((kCleanupPause + std::chrono::milliseconds(200)).count());
    std::printf(
        "restart over a core that ends on Ctrl+C: median %.1f ms, worst %.1f ms; start with no core running: median "
        "%.1f ms (%d rounds, goodbye relayed %d of %d, ended by force %d)\n",
        restart.median, restart.worst, fresh.median, rounds, restartGoodbyes, rounds, restartsForced);
    std::printf("restart's extra time: %.1f ms (target at most %.0f ms: %s)\n", restartExtra, restartTarget,
                restartExtra <= restartTarget ? "met" : "MISSED");

    // The service's stop with a start racing it.
    platform.endCoresWithThisProcess();
    if (!manager.start(core, directory, stubborn, testsupport::ownAccountSid()).success() ||
        !sink.waitFor(kReady, ++started)) {
        std::fprintf(stderr, "start before the service stop failed\n");
        return 1;
    }
    std::this_thread::sleep_for(kCoreSettlingTime);
    const Timer::time_point stopBegan = Timer::now();
    auto shutDown = std::async(std::launch::async, [&] { return manager.shutDown(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const StatusResult racing = manager.start(core, directory, cooperative, testsupport::ownAccountSid());
    (void)shutDown.get();
    const double shutDownTook = milliseconds(Timer::now() - stopBegan);
    const std::size_t left = bench::processesNamed("stop_bench_core.exe").size();
    const double bound = static_cast<double>((kStopGracePeriod + std::chrono::seconds(1)).count());
    const bool stopMet = shutDownTook <= bound;
    const bool nothingLeft = left == 0 && !racing.success();
    std::printf("service stop with a start 1 s into it: %.1f ms (target at most %.0f ms: %s); the start: %s\n",
                shutDownTook, bound, stopMet ? "met" : "MISSED",
                racing.success() ? "SUCCEEDED" : racing.error().c_str());
    std::printf("core processes left after the service stop: %zu (target none, and no start: %s)\n", left,
                nothingLeft ? "met" : "MISSED");

    for (const std::string& file : {core, cooperative, stubborn}) ::DeleteFileW(toWide(file).c_str());
    ::RemoveDirectoryW(toWide(directory).c_str());
    // Every core has ended and the manager has joined its tasks; what is
    // left goes with the destructors.
    return stopMet && nothingLeft ? 0 : 1;
}
