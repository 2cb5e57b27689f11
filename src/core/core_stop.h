#pragma once

#include <chrono>

#include "core/manager_state.h"
#include "protocol/core_control.h"

namespace brimlox {

// Who asked for a stop: a client's stop_clash, or the service's own stop.
enum class StopKind { Client, Service };

// Step 1 of a start: ends the process of the previous start, running or not.
// A core that still runs is asked first, as a stop asks it.
void endTrackedProcess(ManagerState& state);

// The stop of the tracked core, with the state's lock held; `coreEnded` is
// set to the moment nothing of it ran any more, or to now when there was
// nothing to stop. `kind` says whose stop it is, as last_exit tells.
StopResult stopCoreLocked(ManagerState& state, MonotonicTime& coreEnded, StopKind kind);

// The service's stop could not take the lock: a command holds it and has
// not returned.
Refusal lockNotTaken(ManagerState& state);

}  // namespace brimlox
