#include "core/launch_tasks.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/scope_exit.h"
#include "base/set_once_flag.h"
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

// What the end of a core's run changes once the state's lock is taken:
// the state is marked not running, the end recorded and the exit logged
// (with what the interpreter left, ended as the process was released). The
// lock is given up before the lines are logged.
void endSeen(ManagerState& state, const std::shared_ptr<LaunchAttempt>& attempt, const Result<std::uint32_t>& outcome,
             std::unique_lock<TimedMutex>& lock) {
    markEnded(state, attempt);
    recordEnd(state, *attempt, outcome, CoreEnd::Exited);
    const int leftovers = attempt->process->leftoversEnded();
    lock.unlock();
    logExit(state, *attempt, outcome);
    if (leftovers > 0) {
        warning(state, "Clash process PID " + formatValue(attempt->process->id()) + " left " +
                           std::to_string(leftovers) + " process(es) running; ended them");
    }
}

// The exit watcher, for a core whose end the platform cannot tell: waits for
// the tracked process to end, then, once a stop in progress has returned,
// does what its end changes.
void watchExit(const std::shared_ptr<ManagerState>& state, const std::shared_ptr<LaunchAttempt>& attempt) {
    const Result<std::uint32_t> outcome = attempt->process->waitForExitOrRecorded();
    std::unique_lock lock(state->mutex);
    endSeen(*state, attempt, outcome, lock);
}

// Where the platform tells of the end: the tracked process observes it at
// once, as the watcher's wait would have, and what the end changes waits,
// as the watcher waited for the lock, until no command holds the state. The
// platform's thread must not block on the lock meanwhile: a stop holding it
// may be waiting for that very thread to tell it the job has emptied.
bool exitTold(ManagerState& state, const std::shared_ptr<LaunchAttempt>& attempt, const Result<std::uint32_t>& told) {
    const Result<std::uint32_t> outcome = attempt->process->exitTold(told);
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    endSeen(state, attempt, outcome, lock);
    return true;
}

// The end the platform is to tell of, as a task of the launch, which the
// state's joins wait for as they waited for the exit watcher's thread. Its
// flag says that what the end changes has been done; the hand-off sets it.
class ExitReport final : public CoreTask {
public:
    explicit ExitReport(std::shared_ptr<SetOnceFlag> reported) : reported_(std::move(reported)) {}
    bool finished() const override { return reported_->isSet(); }
    bool joinUntil(Clock& clock, MonotonicTime deadline) override { return reported_->waitUntil(clock, deadline); }

private:
    std::shared_ptr<SetOnceFlag> reported_;
};

// Has the platform tell of the core's end, with the report among the state's
// tasks; false when the platform cannot, and a watcher must wait instead.
// Called with the state's lock held, so the hand-off cannot do its work
// before the report is among the tasks.
bool tellOfExit(const std::shared_ptr<ManagerState>& state, const std::shared_ptr<LaunchAttempt>& attempt) {
    auto reported = std::make_shared<SetOnceFlag>();
    // The end counts as reported once the hand-off goes: the platform lets
    // go of it when it has returned true, or unused when it stops watching,
    // so a join never waits for a hand-off that will not come. Shared, since
    // std::function copies what it holds: it fires with the platform's last
    // copy.
    auto setReported = [reported] { reported->set(); };
    auto whenDropped = std::make_shared<ScopeExit<decltype(setReported)>>(setReported);
    const bool told = attempt->process->tellExit([state, attempt, whenDropped](const Result<std::uint32_t>& outcome) {
        return exitTold(*state, attempt, outcome);
    });
    if (told) state->tasks.push_back(std::make_unique<ExitReport>(reported));
    return told;
}

using Relay = void (*)(CoreOutputPipe&, LogSink&, const OemTextDecoder&);

// Runs a task of the launch on a thread the state owns; called with the
// state's lock held.
Error startTask(ManagerState& state, std::function<void()> task) {
    Result<std::unique_ptr<CoreThread>> thread = state.platform.startThread(std::move(task));
    if (thread.failed()) return thread.error();
    state.tasks.push_back(std::move(*thread));
    return {};
}

// The core's run, as the log counts its lines, ends with the last of its relays.
void relayEnded(ManagerState& state, LaunchAttempt& attempt) {
    if (attempt.relays.ended()) state.log.runEnded();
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
    state->log.runStarted();
    startRelay(state, attempt, state->stdoutPipe, relayCoreStandardOutput, "stdout");
    startRelay(state, attempt, state->stderrPipe, relayCoreStandardError, "stderr");
    if (tellOfExit(state, attempt)) return {};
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
    std::erase_if(state.tasks, [&state](const std::unique_ptr<CoreTask>& task) {
        return task->finished() && task->joinUntil(state.clock, kNoDeadline);
    });
}

// Their relays end once the pipes are drained, their exit watchers once they
// have recorded the end, which takes the state's lock; so this runs without
// it. A task still running at the deadline stays the state's, to be joined
// later.
void joinTasksUntil(ManagerState& state, MonotonicTime deadline) {
    std::vector<std::unique_ptr<CoreTask>> joining;
    {
        // The service's stop waits for the lock no longer than for the
        // tasks: a command that has taken it meanwhile keeps its tasks.
        if (!state.mutex.tryLockUntil(state.clock, deadline)) return;
        std::lock_guard lock(state.mutex, std::adopt_lock);
        joining.swap(state.tasks);
    }
    std::vector<std::unique_ptr<CoreTask>> late;
    for (std::unique_ptr<CoreTask>& task : joining) {
        if (!task->joinUntil(state.clock, deadline)) late.push_back(std::move(task));
    }
    if (late.empty()) return;
    // Given back without a limit: the tasks must stay owned, and a command
    // that holds the lock ends within its own bounds.
    std::lock_guard lock(state.mutex);
    for (std::unique_ptr<CoreTask>& task : late) state.tasks.push_back(std::move(task));
}

}  // namespace brimlox
