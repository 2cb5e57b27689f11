#include "core/launch_tasks.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/output_relay.h"

namespace brimlox {
namespace {

// Marks the state not running, unless a later start has replaced the
// launch; called with the state's lock held.
void markEnded(ManagerState& state, const std::shared_ptr<LaunchAttempt>& attempt) {
    // A start that replaced this launch waited for the same end; the state
    // now describes the new core and must keep doing so.
    if (state.launch == attempt) setTracked(state, false, 0);
}

void logExit(ManagerState& state, const LaunchAttempt& attempt, const Result<std::uint32_t>& outcome) {
    const std::string head = "======== CLASH PROCESS EXITED ======== PID " + formatValue(attempt.process->id());
    if (outcome.failed()) {
        warning(state, head + ", error: " + outcome.error().message());
    } else if (*outcome == 0) {
        info(state, head + ", code 0 (normal)");
    } else {
        warning(state, head + ", code " + std::to_string(*outcome));
    }
}

// The exit watcher: waits for the tracked process to end, marks the state
// and logs how the process ended.
void watchExit(const std::shared_ptr<ManagerState>& state, const std::shared_ptr<LaunchAttempt>& attempt) {
    const Result<std::uint32_t> outcome = attempt->process->waitForExitOrRecorded();
    int leftovers = 0;
    {
        // Once a stop in progress has returned: what the interpreter left
        // has been ended by then, as the process was released.
        std::lock_guard lock(state->mutex);
        markEnded(*state, attempt);
        recordEnd(*state, *attempt, outcome, CoreEnd::Exited);
        leftovers = attempt->process->leftoversEnded();
    }
    logExit(*state, *attempt, outcome);
    if (leftovers > 0) {
        warning(*state, "Clash process PID " + formatValue(attempt->process->id()) + " left " +
                            std::to_string(leftovers) + " process(es) running; ended them");
    }
}

using Relay = void (*)(CoreOutputPipe&, LogSink&, const OemTextDecoder&);

// Runs a task of the launch on a thread the state owns; called with the
// state's lock held.
Error startTask(ManagerState& state, std::function<void()> task) {
    Result<std::unique_ptr<CoreThread>> thread = state.platform.startThread(std::move(task));
    if (thread.failed()) return thread.error();
    state.threads.push_back(std::move(*thread));
    return {};
}

// The core's run, as the log counts its lines, ends with the last of its relays.
void relayEnded(ManagerState& state, LaunchAttempt& attempt) {
    if (attempt.relays.ended()) state.log.coreEnded();
}

// A relay without a thread of its own would leave its pipe unread until the
// core blocks on it. So the pipe is closed, which makes the core's writes
// fail instead, and the relay runs here: it relays what the pipe held and
// ends with its "reader exited" line.
void startRelay(const std::shared_ptr<ManagerState>& state, const std::shared_ptr<LaunchAttempt>& attempt,
                const std::shared_ptr<CoreOutputPipe>& pipe, Relay relay, std::string_view stream) {
    attempt->relays.started();
    const Error started = startTask(*state, [state, attempt, pipe, relay] {
        relay(*pipe, state->log, state->platform.oemTextDecoder());
        relayEnded(*state, *attempt);
    });
    if (started.ok()) return;
    state->log.error("Could not start the Clash " + std::string(stream) + " reader: " + started.message());
    pipe->close();
    relay(*pipe, state->log, state->platform.oemTextDecoder());
    relayEnded(*state, *attempt);
}

}  // namespace

void recordEnd(ManagerState& state, LaunchAttempt& attempt, const Result<std::uint32_t>& outcome, CoreEnd ended) {
    if (attempt.endRecorded || !attempt.process) return;
    attempt.endRecorded = true;
    LastExit last;
    last.pid = attempt.process->id();
    if (outcome.ok()) last.code = static_cast<std::int64_t>(*outcome);
    last.ended = ended;
    last.at = state.clock.wallSecondsNow();
    last.ranMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(state.clock.monotonicNow() - attempt.launchedAt).count();
    state.lastExit = last;
}

Error startTasks(const std::shared_ptr<ManagerState>& state, const std::shared_ptr<LaunchAttempt>& attempt) {
    state->log.coreStarted();
    startRelay(state, attempt, state->stdoutPipe, relayCoreStandardOutput, "stdout");
    startRelay(state, attempt, state->stderrPipe, relayCoreStandardError, "stderr");
    const Error started = startTask(*state, [state, attempt] { watchExit(state, attempt); });
    if (started.ok()) return {};
    state->log.error("Could not start the Clash exit watcher: " + started.message());
    const Error killed = attempt->process->terminate();
    // A process that could not be ended is not waited for: the next start's
    // step 1 tries again.
    const Result<std::uint32_t> outcome =
        killed.ok() ? attempt->process->waitForExitOrRecorded() : Result<std::uint32_t>(killed);
    markEnded(*state, attempt);
    logExit(*state, *attempt, outcome);
    return Error::failure("could not start the exit watcher: " + started.message());
}

void joinFinishedTasks(ManagerState& state) {
    std::erase_if(state.threads, [&state](const std::unique_ptr<CoreThread>& thread) {
        return thread->finished() && thread->joinUntil(state.clock, kNoDeadline);
    });
}

// Their relays end once the pipes are drained, their exit watchers once they
// have recorded the end, which takes the state's lock; so this runs without
// it. A task still running at the deadline stays the state's, to be joined
// later.
void joinTasksUntil(ManagerState& state, MonotonicTime deadline) {
    std::vector<std::unique_ptr<CoreThread>> joining;
    {
        // The service's stop waits for the lock no longer than for the
        // tasks: a command that has taken it meanwhile keeps its tasks.
        if (!state.mutex.tryLockUntil(state.clock, deadline)) return;
        std::lock_guard lock(state.mutex, std::adopt_lock);
        joining.swap(state.threads);
    }
    std::vector<std::unique_ptr<CoreThread>> late;
    for (std::unique_ptr<CoreThread>& thread : joining) {
        if (!thread->joinUntil(state.clock, deadline)) late.push_back(std::move(thread));
    }
    if (late.empty()) return;
    // Given back without a limit: the threads must stay owned, and a command
    // that holds the lock ends within its own bounds.
    std::lock_guard lock(state.mutex);
    for (std::unique_ptr<CoreThread>& thread : late) state.threads.push_back(std::move(thread));
}

}  // namespace brimlox
