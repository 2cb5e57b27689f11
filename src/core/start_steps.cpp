#include "core/start_steps.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/text.h"
#include "core/core_manager.h"
#include "core/exit_status.h"
#include "core/output_relay.h"
#include "core/leftover_cores.h"
#include "core/win_path.h"

namespace brimlox {
namespace {

constexpr std::string_view kKillTool = "taskkill.exe";

// A tool's output as one line of text: decoded where it is not UTF-8, and
// without the line end that console tools put after their last line.
std::string toolText(ManagerState& state, const std::string& output) {
    std::string decoded;
    std::string text(lineText(output, state.platform.oemTextDecoder(), decoded));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

}  // namespace

// Step 2: a core that outlived its interpreter (or one started by someone
// else) would hold the TUN adapter and the ports. Of the processes of the
// core's file name, only those that run the checked file are ended, by
// identifier: a start may end its own core, never another program that
// shares its name. The list holds them open until taskkill has ended them,
// so that no identifier can have passed to another process meanwhile.
//
// The kill runs only for a binary seen to exist (see LeftoverCoresPlan).
void endLeftoverCores(ManagerState& state, const StartPlan& plan) {
    const std::string& imageName = plan.leftovers.imageName;
    const std::string loggedName = loggedExcerpt(imageName, kLoggedRequestLimit);
    info(state, "Step 2: Checking for orphaned Clash processes: " + loggedName);
    if (!plan.leftovers.binarySeenToExist) {
        info(state, "Step 2: taskkill result:  (error: not run, the binary could not be seen to exist)");
        return;
    }
    Result<std::vector<NamedProcess>> named = state.platform.processesNamed(imageName);
    if (named.failed()) {
        info(state, "Step 2: taskkill result:  (error: not run, the processes could not be listed: " +
                        named.error().message() + ")");
        return;
    }
    const LeftoverCores leftovers =
        sortByFile(state.platform, std::move(*named), plan.paths.binary, plan.paths.reachedBinary);
    if (leftovers.runOtherFile > 0) {
        info(state, "Step 2: left " + std::to_string(leftovers.runOtherFile) + " process(es) named " + loggedName +
                        " that run another file");
    }
    if (leftovers.fileUnknown > 0) {
        info(state, "Step 2: left " + std::to_string(leftovers.fileUnknown) + " process(es) named " + loggedName +
                        " whose file could not be read");
    }
    if (leftovers.ours.empty()) {
        info(state, "Step 2: taskkill result:  (error: not run, no process runs the core's file)");
        return;
    }
    const ToolRun run = state.platform.runTool(kKillTool, taskkillArguments(leftovers.ours), kKillToolTimeLimit);
    const std::string output = toolText(state, run.output);
    if (run.timedOut) {
        warning(state, "Step 2: taskkill result: " + output + " (error: did not end within " +
                           std::to_string(kKillToolTimeLimit.count() / 1000) + " seconds; ended it)");
    } else if (run.launchError.failed()) {
        info(state, "Step 2: taskkill result: " + output + " (error: " + run.launchError.message() + ")");
    } else if (run.exitCode != 0) {
        info(state, "Step 2: taskkill result: " + output + " (error: " + exitStatusText(run.exitCode) + ")");
    } else {
        info(state, "Step 2: taskkill success: " + output);
    }
}

namespace {

// The copy is written under a name of its own beside the destination and
// moved into place only when whole: a copy cut short (a full volume) would
// otherwise stay as wintun.dll, and every later start would keep it. The
// move never replaces, so a copy that appeared meanwhile wins.
Error copyWhole(ManagerState& state, const std::string& source, const std::string& destination) {
    const Result<std::string> bytes = state.platform.readWholeFile(source);
    if (bytes.failed()) return bytes.error();
    const std::string partial = destination + "." + formatValue(state.platform.serviceProcessId()) + "-" +
                                formatValue(static_cast<std::int64_t>(++state.copySerial)) + ".partial";
    // A failed write removes what it wrote itself.
    if (const Error written = state.platform.writeWholeFile(partial, *bytes); written.failed()) return written;
    if (const Error moved = state.platform.moveFileNoReplace(partial, destination); moved.failed()) {
        (void)state.platform.removeFile(partial);
        return moved;
    }
    return {};
}

}  // namespace

// The core loads the Wintun library from its working directory. An existing
// copy is never replaced, and a failed copy does not stop the start: the core
// reports a missing library itself.
void provideWintun(ManagerState& state, const WintunCopy& copy) {
    const std::string& source = copy.source;
    const std::string& destination = copy.destination;
    if (state.platform.fileStatus(source) != FileStatus::Exists ||
        state.platform.fileStatus(destination) != FileStatus::Missing) {
        return;
    }
    if (const Error copied = copyWhole(state, source, destination); copied.failed()) {
        warning(state, "Could not copy wintun.dll to " + destination + ": " + copied.message());
        return;
    }
    info(state, "Copied wintun.dll to " + destination);
}

// A launch the plan says must fail is not tried (see LaunchPlan).
Result<LaunchedCore> launchAttempt(CoreLaunch& launcher, const LaunchPlan& plan) {
    if (plan.cannotLaunch.failed()) return plan.cannotLaunch;
    return launcher.start(plan.spec);
}

}  // namespace brimlox
