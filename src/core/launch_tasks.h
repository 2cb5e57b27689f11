#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "core/core_platform.h"
#include "core/manager_state.h"
#include "protocol/records.h"

namespace brimlox {

// The end of a core's run, recorded once, by the first to see it with the
// state's lock held: the stop or the start that ended it, which know how,
// or else what tells of the end of a core that ended by itself.
void recordEnd(ManagerState& state, LaunchAttempt& attempt, const Result<std::uint32_t>& outcome, CoreEnd ended);

// Starts the relays of a launched core, on threads the state owns, and has
// the platform tell of its end; called with the state's lock held. Where the
// platform cannot tell (a launch without its job), an exit watcher waits for
// the end on a thread of its own. Without a watcher nothing would notice the
// core's end, so the core is ended and the watcher's work done here; the
// failure is returned for the start's answer.
Error startTasks(const std::shared_ptr<ManagerState>& state, const std::shared_ptr<LaunchAttempt>& attempt);

// Joins the tasks that have returned; they need nothing more, the lock
// included, so this may run with the state's lock held.
void joinFinishedTasks(ManagerState& state);

// Joins every task until `deadline` on the state's clock (kNoDeadline for no
// limit), without the state's lock, for a manager whose cores have all ended.
void joinTasksUntil(ManagerState& state, MonotonicTime deadline);

}  // namespace brimlox
