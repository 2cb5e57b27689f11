#pragma once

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
#include "core/tracked_process.h"
#include "protocol/core_control.h"
#include "protocol/records.h"

namespace brimlox {

// How long a stop lets the core end on its own before it ends it by force.
inline constexpr std::chrono::milliseconds kStopGracePeriod{5000};
// How long a core must have run before a Ctrl+C can be trusted to reach it.
// Sent earlier, it can reach the console before the interpreter has started
// the core, or before the core has set up its handling: the core is then
// not asked at all, or ended without removing its routes and adapter.
inline constexpr std::chrono::milliseconds kCoreSettlingTime{1000};
// The pause after ending old cores, so the system has let go of their files.
inline constexpr std::chrono::milliseconds kCleanupPause{500};
// How long a stop, once nothing of the core runs, lets the relays pass on
// what the core wrote last. They need far less unless something outside the
// core still holds its output.
inline constexpr std::chrono::milliseconds kLastLinesBound{2000};
// How long a stop, or a start's step 1, waits for the core to go once it has
// been ended by force. A process stuck in a driver call cannot be ended; the
// manager must not wait for it with its lock held, or every later command
// would wait behind it.
inline constexpr std::chrono::milliseconds kForcedEndBound{10000};
// How long the service's stop waits for the manager's lock, which a start or
// a stop in progress holds. A command that never returns (a system call that
// hangs) would otherwise hold the service's stop for ever; past this the
// stop gives up on the core, says which lock it could not take, and leaves
// the core to its job, which ends it with the service's process.
inline constexpr std::chrono::milliseconds kStopLockWait{5000};
// How long taskkill may run before it is ended.
inline constexpr std::chrono::milliseconds kKillToolTimeLimit{30000};
// The answer to a start that comes after the service began to stop.
inline constexpr std::string_view kStoppingRefusal = "Failed to start Clash: the service is stopping";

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
    // Whether every relay has ended within `timeout` (real time).
    bool waitUntilNone(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return reading_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int reading_ = 0;  // guarded by mutex_
};

// One launch of the core: what is run, and `process` once the launch succeeded.
struct LaunchAttempt {
    CoreLaunchSpec spec;
    Error commandLineError;  // set when the paths cannot be put on a command line
    std::shared_ptr<TrackedProcess> process;
    RelayCount relays;
    MonotonicTime launchedAt{};  // set with process
    // Whether the end of its run is in the record's lastExit; guarded by the
    // record's mutex. The first to see the end records it, once.
    bool endRecorded = false;
};

// Owns the one tracked core process: starts it, relays its output, notices
// its end and stops it. Every operation holds the one lock from entry to
// return, so requests from all connections are served one after another.
// The relays and the exit watcher of each launch run on threads the manager
// owns: it joins them once they have returned, and at the latest when it
// shuts down or goes away.
class CoreManager final : public CoreControl {
public:
    CoreManager(CorePlatform& platform, LogSink& log, Clock& clock);
    // Ends a core still running and joins every task: with the manager gone,
    // nothing would watch the core or relay its output.
    ~CoreManager() override;
    CoreManager(const CoreManager&) = delete;
    CoreManager& operator=(const CoreManager&) = delete;

    CommandResult status() override;
    std::optional<CommandResult> statusWithoutWaiting() override;
    CommandResult start(const std::string& binaryPath, const std::string& configDir, const std::string& configPath,
                        const std::string& requesterSid) override;
    CommandResult stop() override;
    CommandResult shutDown() override;

    // The record, shared with the tasks a start creates, so that a task still
    // running when the manager goes away never touches freed memory.
    struct Record {
        Record(CorePlatform& platform, LogSink& log, Clock& clock) : platform(platform), log(log), clock(clock) {}

        CorePlatform& platform;
        LogSink& log;
        Clock& clock;

        // Guards every field below that is not atomic. Timed, so that the
        // service's stop can give up on a command that never returns.
        TimedMutex mutex;
        std::shared_ptr<LaunchAttempt> command;  // latest launch attempt, or none
        // The relays and exit watchers of every launch, until joined.
        std::vector<std::unique_ptr<CoreThread>> threads;
        std::int64_t pid = 0;  // the tracked process while running, else 0
        bool running = false;
        MonotonicTime startTime{};                   // read only while running
        std::shared_ptr<CoreOutputPipe> stdoutPipe;  // the service's read ends of the
        std::shared_ptr<CoreOutputPipe> stderrPipe;  // core's output, replaced per launch
        std::uint64_t copySerial = 0;                // names each wintun.dll copy in the making
        std::optional<LastExit> lastExit;            // how the last core to end ended; none before

        // Copies of running, pid and whether command is set, written under mutex and
        // read without it, for the informational line that opens a start.
        std::atomic<bool> runningSnapshot{false};
        std::atomic<std::int64_t> pidSnapshot{0};
        std::atomic<bool> hasCommandSnapshot{false};

        // Set once by shutDown, without the lock, so that a start already
        // waiting for the lock sees it when it gets the lock.
        std::atomic<bool> refusingStarts{false};
    };

private:
    static CommandResult statusLocked(Record& record);

    std::shared_ptr<Record> record_;
};

}  // namespace brimlox
