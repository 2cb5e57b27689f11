#pragma once

// The steps of a start that carry out its plan (see checkStart), as the core
// manager runs them one after another with its state's lock held.

#include "base/error.h"
#include "core/core_platform.h"
#include "core/manager_state.h"
#include "core/start_check.h"

namespace brimlox {

// Step 2: ends the processes left running the checked core's file.
void endLeftoverCores(ManagerState& state, const StartPlan& plan);

// Copies wintun.dll beside the configuration when it is missing there.
void provideWintun(ManagerState& state, const WintunCopy& copy);

// Starts the planned launch, or fails it before it is tried.
Result<LaunchedCore> launchAttempt(CoreLaunch& launcher, const LaunchPlan& plan);

}  // namespace brimlox
