#pragma once

// The core manager's own state, shared by the files that carry out its
// commands and by the tasks a start creates. Nothing outside the manager
// includes this.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log_sink.h"
#include "base/timed_mutex.h"
#include "core/core_platform.h"
#include "core/start_check.h"
#include "core/tracked_process.h"
#include "protocol/records.h"

namespace brimlox {

// The relays of one launch that are still reading.
class RelayCount {
public:
    void started() {
        std::lock_guard lock(mutex_);
        ++reading_;
    }
    // Whether it was the last one reading.
    bool ended() {
        std::lock_guard lock(mutex_);
        --reading_;
        changed_.notify_all();
        return reading_ == 0;
    }
    // Whether every relay has ended by `deadline` on `clock`.
    bool waitUntilNone(Clock& clock, MonotonicTime deadline) {
        std::unique_lock lock(mutex_);
        return clock.waitUntil(lock, changed_, deadline, [this] { return reading_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int reading_ = 0;  // guarded by mutex_
};

// One launch of the core: what is run, and `process` once the launch succeeded.
struct LaunchAttempt {
    LaunchPlan plan;  // as the start's check planned it
    std::shared_ptr<TrackedProcess> process;
    RelayCount relays;
    MonotonicTime launchedAt{};  // set with process
    // Whether the end of its run is in the state's lastExit; guarded by the
    // state's mutex. The first to see the end records it, once.
    bool endRecorded = false;
};

// What the manager knows of the one tracked core, shared with the tasks a
// start creates, so that a task still running when the manager goes away
// never touches freed memory.
struct ManagerState {
    ManagerState(CorePlatform& platform, LogSink& log, Clock& clock) : platform(platform), log(log), clock(clock) {}

    CorePlatform& platform;
    LogSink& log;
    Clock& clock;

    // Guards every field below that is not atomic. Timed, so that the
    // service's stop can give up on a command that never returns.
    TimedMutex mutex;
    std::shared_ptr<LaunchAttempt> launch;  // latest launch attempt, or none
    // The relays of every launch and what tells of its end (its exit watcher,
    // or the end the platform is to hand over), until joined.
    std::vector<std::unique_ptr<CoreTask>> tasks;
    std::int64_t pid = 0;  // the tracked process while running, else 0
    bool running = false;
    MonotonicTime startTime{};                   // read only while running
    std::shared_ptr<CoreOutputPipe> stdoutPipe;  // the service's read ends of the
    std::shared_ptr<CoreOutputPipe> stderrPipe;  // core's output, replaced per launch
    std::uint64_t copySerial = 0;                // names each wintun.dll copy in the making
    std::optional<LastExit> lastExit;            // how the last core to end ended; none before

    // Copies of running, pid and whether a launch is set, written only by
    // setTracked and setLaunch under mutex and read without it, for the
    // informational line that opens a start.
    std::atomic<bool> runningSnapshot{false};
    std::atomic<std::int64_t> pidSnapshot{0};
    std::atomic<bool> hasLaunchSnapshot{false};

    // Set once by shutDown, without the lock, so that a start already
    // waiting for the lock sees it when it gets the lock.
    std::atomic<bool> refusingStarts{false};
};

// A value as the log lines print it: a flag as true or false, a number in decimal.
inline std::string formatValue(bool value) { return value ? "true" : "false"; }
inline std::string formatValue(std::int64_t value) { return std::to_string(value); }

inline void info(ManagerState& state, std::string_view message) { state.log.info(message); }
inline void warning(ManagerState& state, std::string_view message) { state.log.warning(message); }

// Keeps the lock-free copies in step with the state; called with mutex held.
inline void setTracked(ManagerState& state, bool running, std::int64_t pid) {
    state.running = running;
    state.pid = pid;
    state.runningSnapshot.store(running);
    state.pidSnapshot.store(pid);
}

inline void setLaunch(ManagerState& state, std::shared_ptr<LaunchAttempt> launch) {
    state.hasLaunchSnapshot.store(launch != nullptr);
    state.launch = std::move(launch);
}

}  // namespace brimlox
