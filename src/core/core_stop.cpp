#include "core/core_stop.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "base/deadline.h"
#include "base/service_limits.h"
#include "core/core_manager.h"
#include "core/launch_tasks.h"
#include "protocol/records.h"

namespace brimlox {
namespace {

// The service's stop keeps within its bound only if the manager's part does.
static_assert(kStopLockWait + kStopGracePeriod + kForcedEndBound + kLastLinesBound <= kCoreStopBound);

// The time left until `deadline`, rounded up, and never below zero.
std::chrono::milliseconds timeUntil(ManagerState& state, MonotonicTime deadline) {
    return timeLeftUntil(deadline, state.clock.monotonicNow());
}

// Whether the core has run for less than its settling time.
bool isYoung(ManagerState& state) { return state.clock.monotonicNow() - state.startTime < kCoreSettlingTime; }

// A stop that comes right after a start waits until the core has had its
// settling time, within the grace period, so that its Ctrl+C reaches it;
// whether everything of the core ended meanwhile, with nothing to ask.
bool endedWhileSettling(ManagerState& state, TrackedProcess& process, MonotonicTime graceEnds) {
    const MonotonicTime settled = std::min(state.startTime + kCoreSettlingTime, graceEnds);
    if (state.clock.monotonicNow() >= settled) return false;
    return process.waitForAllEnded(timeUntil(state, settled));
}

// A Ctrl+C lets the core remove its routes, DNS settings and adapter before
// it ends; if it cannot be asked, the grace period still gives it the chance
// to end on its own.
void ask(ManagerState& state, TrackedProcess& process) {
    if (const Error asked = process.interrupt(); asked.failed()) {
        warning(state, "Could not ask Clash to stop with Ctrl+C: " + asked.message());
    }
}

// Asks the core to stop and waits for the rest of the grace period; then
// ends it, and says so, since a forced end leaves the routes and the adapter
// behind. A core that was young when the stop began may still have missed
// the Ctrl+C (on a loaded machine the interpreter can take longer than the
// settling time to start it): when nothing has ended a settling time later,
// it is asked once more. A core that had settled is asked once. How the core
// ended: on its Ctrl+C, or by force after the grace period; nothing when it
// still runs after its forced end.
std::optional<CoreEnd> askThenEnd(ManagerState& state, TrackedProcess& process, MonotonicTime graceEnds,
                                  bool wasYoung) {
    ask(state, process);
    if (wasYoung) {
        const MonotonicTime askAgain = std::min(state.clock.monotonicNow() + kCoreSettlingTime, graceEnds);
        if (process.waitForAllEnded(timeUntil(state, askAgain))) return CoreEnd::Stopped;
        if (state.clock.monotonicNow() < graceEnds) ask(state, process);
    }
    if (process.waitForAllEnded(timeUntil(state, graceEnds))) return CoreEnd::Stopped;
    warning(state, "Clash did not stop within 5 seconds; ending it");
    // A termination that fails changes nothing here: the wait tells whether
    // everything has ended, and how the interpreter ended is the exit
    // watcher's to log.
    (void)process.terminate();
    if (process.waitForAllEnded(kForcedEndBound)) return CoreEnd::EndedAfterGrace;
    return std::nullopt;
}

// The stop's whole path for a running core, once its stop hold is taken: an
// end while it settles, or its Ctrl+C, the grace period, then the job. How
// it ended (Exited when it ended before it was asked); nothing when it still
// runs after its forced end.
std::optional<CoreEnd> endAskingFirst(ManagerState& state, TrackedProcess& process) {
    const MonotonicTime graceEnds = state.clock.monotonicNow() + kStopGracePeriod;
    const bool wasYoung = isYoung(state);
    if (endedWhileSettling(state, process, graceEnds)) return CoreEnd::Exited;
    return askThenEnd(state, process, graceEnds, wasYoung);
}

// How a stop ended the core, in the words of last_exit: a core that ended
// before it was asked ended by itself; for the service's own stop, every
// end that the stop made is the service's.
CoreEnd endOfStop(CoreEnd made, StopKind kind) {
    if (made == CoreEnd::Exited || kind == StopKind::Client) return made;
    return CoreEnd::ServiceStopping;
}

// Step 1 for a core that still runs: a client restarts the core on every
// change of profile or configuration, and a TUN core ended by force leaves
// its routes, DNS settings and adapter behind each time. So it gets what a
// stop gives it (its Ctrl+C, the grace period, then the job), and its last
// lines are relayed before the start goes on. Whether everything of it ended.
bool endedPolitely(ManagerState& state, LaunchAttempt& attempt) {
    info(state, "Step 1: Asking Clash to stop with Ctrl+C first, up to " +
                    std::to_string(kStopGracePeriod.count() / 1000) +
                    " seconds, so that it can restore its routes and DNS");
    TrackedProcess& process = *attempt.process;
    {
        TrackedProcess::StopHold hold(process);
        if (!endAskingFirst(state, process)) return false;
    }
    (void)attempt.relays.waitUntilNone(state.clock, state.clock.monotonicNow() + kLastLinesBound);
    return true;
}

// A core that outlived its forced end: the stop fails, naming what still
// runs, and the state keeps tracking it, so that a later stop or start
// tries again (a start also by image name).
Refusal failedStop(ManagerState& state, TrackedProcess& process) {
    std::string left = process.stillRunning();
    if (left.empty()) left = "unknown processes";
    const std::string reason = "Failed to stop Clash: still running " + std::to_string(kForcedEndBound.count() / 1000) +
                               " seconds after being ended: " + left;
    state.log.error(reason);
    return Refusal(RefusalCode::StopFailed, reason);
}

}  // namespace

// Step 1: end the process of the previous start, running or not. A core that
// still runs is asked first, as a stop asks it.
void endTrackedProcess(ManagerState& state) {
    const std::shared_ptr<LaunchAttempt> attempt = state.launch;
    if (!attempt || !attempt->process) {
        info(state, "Step 1: No tracked process to kill");
        return;
    }
    info(state, "Step 1: Killing existing tracked Clash process (PID " + formatValue(state.pid) + ")");
    bool ended = false;
    const bool wasRunning = state.running;
    if (wasRunning) {
        ended = endedPolitely(state, *attempt);
    } else {
        if (const Error killed = attempt->process->terminate(); killed.failed())
            warning(state, "Kill error: " + killed.message());
        ended = attempt->process->waitForAllEnded(kForcedEndBound);
    }
    // How it ended is its exit watcher's to log (or the platform's hand-off
    // of its end): it observes the same end, and what it may still change is
    // settled in endSeen. A
    // process that does not go is not waited for beyond the bound: step 2
    // tries again by image name.
    if (ended) {
        const Result<std::uint32_t> outcome = attempt->process->waitForExitOrRecorded();
        // A core that had ended by itself before this start has had its end
        // recorded by its exit watcher already.
        if (wasRunning) recordEnd(state, *attempt, outcome, CoreEnd::Replaced);
    } else {
        warning(state, "Step 1: still running " + std::to_string(kForcedEndBound.count() / 1000) +
                           " seconds after being ended: " + attempt->process->stillRunning());
    }
    info(state, "Step 1: Done killing tracked process");
}

// The stop of the tracked core, with the state's lock held; `coreEnded` is
// set to the moment nothing of it ran any more, or to now when there was
// nothing to stop. `kind` says whose stop it is, as last_exit tells.
StopResult stopCoreLocked(ManagerState& state, MonotonicTime& coreEnded, StopKind kind) {
    coreEnded = state.clock.monotonicNow();
    joinFinishedTasks(state);
    if (!state.running || !state.launch || !state.launch->process) {
        return StopOutcome::NotRunning;
    }
    info(state, "Stopping Clash process PID " + formatValue(state.pid));
    const std::shared_ptr<LaunchAttempt> attempt = state.launch;
    const std::shared_ptr<TrackedProcess> process = attempt->process;
    {
        // The stop is over when nothing of the core runs any more, not when
        // the interpreter has ended: until then the process and its output
        // stay with the stop, so the core's last lines are still relayed.
        TrackedProcess::StopHold hold(*process);
        const std::optional<CoreEnd> ended = endAskingFirst(state, *process);
        if (!ended) return failedStop(state, *process);
        // Everything of the core has ended, so the interpreter's outcome is
        // there at once.
        recordEnd(state, *attempt, process->waitForExitOrRecorded(), endOfStop(*ended, kind));
    }
    coreEnded = state.clock.monotonicNow();
    // What the core wrote on its way out is in the log before the stop is
    // reported, and before a service that is stopping ends its process.
    (void)attempt->relays.waitUntilNone(state.clock, coreEnded + kLastLinesBound);
    setTracked(state, false, 0);
    info(state, "Clash stopped successfully");
    return StopOutcome::Stopped;
}

// The service's stop could not take the lock: a command holds it and has
// not returned. The core is not stopped here; the service's process ends
// soon, and the core's job with it.
Refusal lockNotTaken(ManagerState& state) {
    const std::string reason = "Failed to stop Clash: the core manager's lock was still held by a command after " +
                               std::to_string(kStopLockWait.count() / 1000) + " seconds";
    state.log.error(reason);
    return Refusal(RefusalCode::StopFailed, reason);
}

}  // namespace brimlox
