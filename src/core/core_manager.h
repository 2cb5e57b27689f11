#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log_sink.h"
#include "core/core_platform.h"
#include "protocol/core_control.h"

namespace brimlox {

struct ManagerState;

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

// Owns the one tracked core process: starts it, relays its output, notices
// its end and stops it. Every operation holds the one lock from entry to
// return, so requests from all connections are served one after another.
// The relays of each launch run on threads the manager owns, and its end is
// told by the platform (or, for a launch without its job, by an exit watcher
// on a thread of its own): it joins these tasks once they are done, and at
// the latest when it shuts down or goes away.
class CoreManager final : public CoreControl {
public:
    CoreManager(CorePlatform& platform, LogSink& log, Clock& clock);
    // Ends a core still running and joins every task: with the manager gone,
    // nothing would watch the core or relay its output.
    ~CoreManager() override;
    CoreManager(const CoreManager&) = delete;
    CoreManager& operator=(const CoreManager&) = delete;

    StatusResult status() override;
    std::optional<StatusResult> statusWithoutWaiting() override;
    StatusResult start(const std::string& binaryPath, const std::string& configDir, const std::string& configPath,
                       const std::string& requesterSid) override;
    StopResult stop() override;
    StopResult shutDown() override;

private:
    static ClashStatus statusLocked(ManagerState& state);

    // Shared with the tasks of every launch (core/manager_state.h).
    std::shared_ptr<ManagerState> state_;
};

}  // namespace brimlox
