/*
 * Prints one round's results to standard output in four sections and passes each target to the
 * verdicts, whose answer is printed beside the figure. The round's prefix goes into every target's
 * name, so a target missed in two rounds gives two distinct names. The load's strings and
 * containers are read here without a lock, so the load's threads must have ended before a round is
 * reported.
 */
#include "report.h"

#include <cstdio>

namespace brimlox::soak {

namespace {

void reportAnswers(const Load& load, const std::string& round, Verdicts& verdicts) {
    // A missing answer misses the target just as a wrong one does: 0 wrong and 3 unanswered give
    // 3.
    const long long wrong = load.answers.wrong.load() + load.answers.unanswered.load();
    std::printf("answers\n");
    std::printf("  right                             %10lld\n", load.answers.right.load());
    std::printf("  wrong                             %10lld\n", load.answers.wrong.load());
    std::printf("  none (failed, or connection lost) %10lld   target: no wrong or missing answer: %s\n",
                load.answers.unanswered.load(), verdicts.check(wrong == 0, round + "no wrong or missing answer"));
    for (const std::string& example : load.answers.examples) std::printf("    e.g. %s\n", example.c_str());
    // Latencies are kept in whole microseconds; dividing by 1000.0 rather than 1000 keeps the
    // fraction, so 12345 prints as 12.3 ms.
    std::printf("  worst latency of the %d clients, no start or stop under way   %8.1f ms\n", kHammerClients,
                load.answers.worstOutsideUs.load() / 1000.0);
    std::printf("  worst latency of the %d clients, a start or stop under way    %8.1f ms\n", kHammerClients,
                load.answers.worstDuringUs.load() / 1000.0);
}

void reportMisbehaving(const Load& load, const std::string& round, Verdicts& verdicts) {
    std::printf("misbehaving clients\n");
    // The moment counts only if it lies before the drop. With the drop at 72 s and the last
    // connection opened at 10 s, this prints 62.0 s held and 10.0 s to open; otherwise it prints
    // 0.0 and -1.0, the latter meaning that they were not all open in time.
    const Clock::time_point allOpen = load.idleAllOpenAt.load();
    std::printf(
        "  idle connections held             %10d   all at once for %.1f s (opened in %.1f s), then dropped "
        "together\n",
        load.idleOpened.load(),
        allOpen < load.idleDropAt ? std::chrono::duration<double>(load.idleDropAt - allOpen).count() : 0.0,
        allOpen < load.idleDropAt ? std::chrono::duration<double>(allOpen - load.started).count() : -1.0);
    // A round that wants no idle connections has no such target. The count alone would not prove
    // it met, as the last connection may open only after the drop time.
    if (load.idleWanted > 0)
        std::printf("  target: all %d idle connections held at once: %s\n", load.idleWanted,
                    verdicts.check(load.idleOpened.load() >= load.idleWanted && allOpen < load.idleDropAt,
                                   round + "every idle connection held"));
    std::printf("  non-readers closed by the service %10d   (%d clients that never read)\n",
                load.nonReaderClosures.load(), kNonReaders);
    std::printf("  byte-a-second client closed       %10d   after %.1f to %.1f s\n", load.tricklerClosures.load(),
                load.tricklerShortestMs.load() / 1000.0, load.tricklerLongestMs.load() / 1000.0);
    std::printf("  bursts of %d single opens          %10d   ERROR_PIPE_BUSY %d, other failures %d\n", kBurstClients,
                load.bursts.load(), load.burstBusy.load(), load.burstOtherFailures.load());
    std::printf("    busy in each burst:%s\n", load.busyPerBurst.c_str());
}

void reportCores(const Load& load, const Aftermath& after, const std::string& round, Verdicts& verdicts) {
    std::printf("core cycles\n");
    // Only outcomes that were counted have an entry, so one that did not occur is absent rather
    // than shown as 0.
    for (const auto& [kind, outcomes] : load.cycles) {
        std::printf("  %-12s", kind.c_str());
        for (const auto& [what, times] : outcomes) std::printf("  %s %d", what.c_str(), times);
        std::printf("\n");
    }
    std::printf("  longest stop                      %10.1f s\n", load.longestStopMs.load() / 1000.0);
    std::printf("  most core processes right after a stop %5lld\n", load.mostCoresAfterAStop.load());
    std::printf("  final stop                        %s\n", after.finalStop.c_str());
    std::printf("  leftover core processes           %10zu   target 0: %s\n", after.leftoverCores,
                verdicts.check(after.leftoverCores == 0, round + "no leftover core process"));
}

// The idle working set is the divisor of both percentages, so the baseline must hold a real,
// non-zero measurement.
void reportService(const Load& load, const Aftermath& after, const Baseline& baseline, const std::string& round,
                   Verdicts& verdicts) {
    const Snapshot& idle = baseline.idle;
    std::printf("the service's process                 threads   working set KiB\n");
    std::printf("  idle, before any load             %10d   %12.0f\n", idle.threads, idle.workingSetKiB);
    std::printf("  peak (sampled every 100 ms)       %10lld   %12lld\n", load.peakThreads.load(),
                load.peakWorkingSetKiB.load());
    std::string timeline;
    // One figure per time step, oldest first; a 0 marks a step in which no sample was taken.
    for (const long long threads : load.threadTimeline) timeline += " " + std::to_string(threads);
    std::printf("    most threads in each %lld s of the load:%s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kTimelineStep).count()),
                timeline.c_str());
    // Growth over idle, not the absolute peak, is held against the bound: 12 threads idle and a
    // peak of 40 give +28.
    const long long aboveIdle = load.peakThreads.load() - idle.threads;
    std::printf("  target: threads within %d of idle throughout (peak %+lld): %s\n", kThreadBound, aboveIdle,
                verdicts.check(aboveIdle <= kThreadBound, round + "thread bound"));
    std::printf("  after the load (settled %.1f s)    %10d   %12.0f   (%+.1f%%)\n", after.settledSeconds,
                after.settled.threads, after.settled.workingSetKiB,
                (after.settled.workingSetKiB / idle.workingSetKiB - 1) * 100);
    // Threads get no tolerance, so a single one above idle misses the target, while fewer than
    // idle meets it.
    const bool threadsBack = after.settled.threads <= idle.threads;
    // The tolerance applies upwards only: at 0.10, an idle 20000 KiB allows up to 22000 KiB.
    const bool memoryBack = after.settled.workingSetKiB <= idle.workingSetKiB * (1 + kWorkingSetTolerance);
    // The two checks stand in separate calls because C++ leaves the order of evaluating one call's
    // arguments open; this way the thread target is always checked first.
    std::printf("  target: threads back to idle: %s; ", verdicts.check(threadsBack, round + "threads back to idle"));
    std::printf("working set within %.0f%% of idle: %s\n", kWorkingSetTolerance * 100,
                verdicts.check(memoryBack, round + "working set back within 10% of idle"));
    // An estimate for the reader with no verdict of its own; the memory target above uses the
    // figure without this deduction. At 20 KiB per thread and 100 extra threads it is 2000 KiB, so
    // a settled 23000 KiB counts as 21000, which is +5.0% against an idle 20000.
    const double platformKeeps = baseline.keptPerThreadKiB * static_cast<double>(aboveIdle);
    std::printf(
        "  the platform keeps %.1f KiB per thread once run (measured here), for the peak's extra threads\n"
        "    %.0f KiB; after the load less that         %12.0f   (%+.1f%%)\n",
        baseline.keptPerThreadKiB, platformKeeps, after.settled.workingSetKiB - platformKeeps,
        ((after.settled.workingSetKiB - platformKeeps) / idle.workingSetKiB - 1) * 100);
    std::printf("the service answers                 %10s   target yes: %s\n", after.answering ? "yes" : "no",
                verdicts.check(after.answering, round + "the service answers"));
}

}  // namespace

// The flush at the end brings out the whole round even when output is redirected and buffered, so
// a later crash cannot lose it.
void reportRound(int round, const Load& load, const Aftermath& after, const Baseline& baseline, Verdicts& verdicts) {
    const std::string name = "round " + std::to_string(round) + ": ";
    std::printf("  load ran %.1f s\n", after.loadSeconds);
    reportAnswers(load, name, verdicts);
    reportMisbehaving(load, name, verdicts);
    reportCores(load, after, name, verdicts);
    reportService(load, after, baseline, name, verdicts);
    std::fflush(stdout);
}

}  // namespace brimlox::soak
