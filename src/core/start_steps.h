#pragma once

// The steps of a start that check, prepare and launch, as the core manager
// runs them one after another with its state's lock held.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_platform.h"
#include "core/manager_state.h"
#include "core/start_holds.h"
#include "core/start_paths.h"
#include "protocol/refusal.h"

namespace brimlox {

inline constexpr std::string_view kFailedPrefix = "Failed to start Clash: ";

// The checks that refuse a start before anything is ended by image name:
// the paths the start goes on with, or the refusal.
Result<StartPaths, Refusal> checkedPaths(ManagerState& state, const std::string& binaryPath,
                                         const std::string& configDir, const std::string& configPath,
                                         const std::string& requesterSid);

// Just before the launch, the trust check once more, through the holds; the
// refusal's text when something changed.
std::optional<std::string> changedSinceTheCheck(ManagerState& state, const StartHolds& holds, const StartPaths& paths,
                                                const std::string& requesterSid);

// Step 2: ends the processes left running the checked core's file.
void endLeftoverCores(ManagerState& state, const StartPaths& paths);

// Copies wintun.dll beside the configuration when it is missing there.
void provideWintun(ManagerState& state, const std::string& binaryPath, const std::string& configDir);

// What a launch of the core runs: the interpreter's command line, its folder
// and environment, or why the paths cannot be put on a command line.
std::shared_ptr<LaunchAttempt> planLaunch(ManagerState& state, const std::string& binaryPath,
                                          const std::string& configDir, const std::string& configPath);

// Starts the planned launch, or fails it before it is tried.
Result<LaunchedCore> launchAttempt(CoreLaunch& launcher, const LaunchAttempt& attempt);

}  // namespace brimlox
