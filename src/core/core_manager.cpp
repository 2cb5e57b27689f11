#include "core/core_manager.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/text.h"
#include "core/core_stop.h"
#include "core/launch_tasks.h"
#include "core/manager_state.h"
#include "core/start_holds.h"
#include "core/start_check.h"
#include "core/start_steps.h"
#include "protocol/records.h"

namespace brimlox {
namespace {

// Step 4: the state forgets the previous launch.
void resetTracking(ManagerState& state) {
    info(state, "Step 4: Resetting internal state");
    setTracked(state, false, 0);
    setLaunch(state, nullptr);
}

Refusal startFailed(std::string text) { return Refusal(RefusalCode::StartFailed, std::move(text)); }

// A start that comes, or is still on its way, when the service has begun to stop.
Refusal refusedStopping(ManagerState& state) {
    warning(state, "Start refused: the service is stopping");
    return Refusal(RefusalCode::BusyStopping, std::string(kStoppingRefusal));
}

}  // namespace

CoreManager::CoreManager(CorePlatform& platform, LogSink& log, Clock& clock)
    : state_(std::make_shared<ManagerState>(platform, log, clock)) {}

// Not on the service's way out: the process-wide manager is never destroyed,
// as the service's process ends by ExitProcess once the service has stopped.
// A manager that goes (a test's, a benchmark's) waits for its core and its
// tasks without a limit, since they use what it was given.
CoreManager::~CoreManager() {
    ManagerState& state = *state_;
    state.refusingStarts.store(true);
    {
        std::lock_guard lock(state.mutex);
        if (state.launch && state.launch->process) {
            const std::shared_ptr<TrackedProcess> process = state.launch->process;
            if (process->terminate().ok()) (void)process->waitForAllEnded(kNoTimeLimit);
        }
    }
    joinTasksUntil(state, kNoDeadline);
}

StatusResult CoreManager::status() {
    ManagerState& state = *state_;
    std::lock_guard lock(state.mutex);
    return statusLocked(state);
}

std::optional<StatusResult> CoreManager::statusWithoutWaiting() {
    ManagerState& state = *state_;
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return statusLocked(state);
}

// With the state's lock held.
ClashStatus CoreManager::statusLocked(ManagerState& state) {
    std::int64_t uptime = 0;
    if (state.running) {
        uptime = std::chrono::duration_cast<std::chrono::seconds>(state.clock.monotonicNow() - state.startTime).count();
    }
    return ClashStatus{state.running, state.pid, uptime, state.lastExit};
}

StatusResult CoreManager::start(const std::string& binaryPath, const std::string& configDir,
                                const std::string& configPath, const std::string& requesterSid) {
    ManagerState& state = *state_;
    info(state, "======== START_CLASH REQUEST RECEIVED ========");
    info(state, "Current state: running=" + formatValue(state.runningSnapshot.load()) + ", pid=" +
                    formatValue(state.pidSnapshot.load()) + ", cmd=" + formatValue(state.hasLaunchSnapshot.load()));
    std::lock_guard lock(state.mutex);
    // A start that was waiting for the lock when the service began to stop
    // starts nothing: the stop that follows it would be the core's only end,
    // and a core started after it would outlive the service.
    if (state.refusingStarts.load()) return refusedStopping(state);
    // A path the system may not even be shown refuses the start before it
    // changes anything: the running core goes on running.
    if (std::optional<Refusal> beyond = refuseBeyondSystemLimits(binaryPath, configDir, configPath))
        return std::move(*beyond);
    joinFinishedTasks(state);

    endTrackedProcess(state);
    // Step 1 may have given the old core seconds to end; a service that
    // began to stop meanwhile launches nothing that would outlive it.
    if (state.refusingStarts.load()) {
        resetTracking(state);
        return refusedStopping(state);
    }

    // A refused start ends nothing by image name; the tracked core has been
    // ended all the same, so the state is reset. From here on the start
    // carries out the plan, on the checked paths only.
    Result<StartPlan, Refusal> checked =
        checkStart(state.platform, StartRequest{binaryPath, configDir, configPath, requesterSid});
    if (checked.failed()) {
        resetTracking(state);
        return checked.error();
    }
    const StartPlan& plan = *checked;
    const StartPaths& paths = plan.paths;
    // Held until the launch, so that nothing checked can be swapped meanwhile.
    Result<StartHolds, Refusal> holds = StartHolds::hold(state.platform, paths.binary, paths.configDir);
    if (holds.failed()) {
        resetTracking(state);
        return holds.error();
    }
    // The header is read through the hold, so the file found to be a program
    // is the file launched.
    if (std::optional<Refusal> notProgram = refuseNonProgram(state.platform, holds->binary(), binaryPath)) {
        resetTracking(state);
        return std::move(*notProgram);
    }
    endLeftoverCores(state, plan);

    info(state, "Step 3: Waiting 500ms for process cleanup...");
    state.platform.pause(kCleanupPause);
    info(state, "Step 3: Wait complete");

    resetTracking(state);
    provideWintun(state, plan.wintun);

    auto planned = std::make_shared<LaunchAttempt>();
    planned->plan = plan.launch;
    setLaunch(state, std::move(planned));
    const std::shared_ptr<LaunchAttempt> attempt = state.launch;
    // The line as the system receives it; a line that cannot be built is
    // never run, and the launch step says why.
    if (attempt->plan.commandLineBuilt) {
        info(state,
             "Step 4b: Using cmd.exe wrapper: " + loggedExcerpt(attempt->plan.spec.commandLine, kLoggedRequestLimit));
    }

    // The launch is this start's alone; the pipes it makes stay with the
    // state and, once the core runs, with its tracked process.
    const std::unique_ptr<CoreLaunch> launcher = state.platform.newLaunch();
    Result<std::shared_ptr<CoreOutputPipe>> stdoutPipe = launcher->createStandardOutput();
    state.stdoutPipe = stdoutPipe.ok() ? *stdoutPipe : nullptr;
    if (stdoutPipe.failed()) return startFailed("Failed to create stdout pipe: " + stdoutPipe.error().message());
    Result<std::shared_ptr<CoreOutputPipe>> stderrPipe = launcher->createStandardError();
    state.stderrPipe = stderrPipe.ok() ? *stderrPipe : nullptr;
    if (stderrPipe.failed()) {
        state.stdoutPipe->close();
        return startFailed("Failed to create stderr pipe: " + stderrPipe.error().message());
    }

    info(state, "Step 5: Starting Clash process...");
    if (std::optional<Refusal> changed = refuseChangedSinceTheCheck(state.platform, *holds, plan, requesterSid)) {
        state.stdoutPipe->close();
        state.stderrPipe->close();
        state.log.error("Step 5: FAILED to start Clash: " + changed->text().substr(kFailedPrefix.size()));
        return std::move(*changed);
    }
    info(state, "Command: " + loggedExcerpt(paths.binary + " -d " + paths.configDir + " -f " + paths.config,
                                            kLoggedRequestLimit));
    Result<LaunchedCore> launched = launchAttempt(*launcher, attempt->plan);
    if (launched.failed()) {
        state.stdoutPipe->close();
        state.stderrPipe->close();
        const std::string& reason = launched.error().message();
        state.log.error("Step 5: FAILED to start Clash: " + reason);
        return startFailed(std::string(kFailedPrefix) + reason);
    }
    if (!launched->warning.empty()) warning(state, launched->warning);
    attempt->process = std::make_shared<TrackedProcess>(
        std::move(launched->process), std::vector<std::shared_ptr<CoreOutputPipe>>{state.stdoutPipe, state.stderrPipe});

    setTracked(state, true, attempt->process->id());
    state.startTime = state.clock.monotonicNow();
    attempt->launchedAt = state.startTime;
    info(state, "Step 6: Clash STARTED with NEW PID: " + formatValue(state.pid));
    info(state, "======== MONITORING CLASH OUTPUT ========");
    if (const Error watched = startTasks(state_, attempt); watched.failed()) {
        return startFailed(std::string(kFailedPrefix) + watched.message());
    }
    info(state, "======== RETURNING SUCCESS, PID=" + formatValue(state.pid) + " ========");
    return ClashStatus{true, state.pid, 0};
}

StopResult CoreManager::stop() {
    ManagerState& state = *state_;
    std::lock_guard lock(state.mutex);
    MonotonicTime coreEnded;
    return stopCoreLocked(state, coreEnded, StopKind::Client);
}

StopResult CoreManager::shutDown() {
    ManagerState& state = *state_;
    state.refusingStarts.store(true);
    if (!state.mutex.tryLockUntil(state.clock, state.clock.monotonicNow() + kStopLockWait)) return lockNotTaken(state);
    std::unique_lock lock(state.mutex, std::adopt_lock);
    MonotonicTime coreEnded;
    StopResult stopped = stopCoreLocked(state, coreEnded, StopKind::Service);
    lock.unlock();
    // The stop has waited for the relays already, within the same bound; what
    // is left is the exit watcher's last line, and relays whose pipes the
    // stop has just closed.
    joinTasksUntil(*state_, coreEnded + kLastLinesBound);
    return stopped;
}

}  // namespace brimlox
