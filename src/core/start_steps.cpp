#include "core/start_steps.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/text.h"
#include "core/command_line.h"
#include "core/core_manager.h"
#include "core/environment.h"
#include "core/exit_status.h"
#include "core/output_relay.h"
#include "core/file_trust.h"
#include "core/leftover_cores.h"
#include "core/win_path.h"

namespace brimlox {
namespace {

constexpr std::string_view kInterpreter = "cmd.exe";
constexpr std::string_view kKillTool = "taskkill.exe";
constexpr std::string_view kWintunName = "wintun.dll";
// The most characters (UTF-16 units) cmd.exe takes on its command line. The
// system would pass a longer line on, but the interpreter cuts or refuses it
// after a launch that looked successful.
constexpr std::size_t kInterpreterLineLimit = 8191;
// The longest folder (UTF-16 units) that can be a process's current
// directory. The system keeps it in a buffer of MAX_PATH characters, with
// room for the backslash it appends and the NUL, whatever the long-path
// setting; a longer one either fails the launch or, under Wine, corrupts the
// service's heap inside process creation.
constexpr std::size_t kWorkingDirectoryLimit = 258;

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
// The kill runs only for a binary seen to exist. A running image file cannot
// be deleted, so a core that still runs has its binary in place.
void endLeftoverCores(ManagerState& state, const StartPaths& paths) {
    const std::string imageName = pathBaseName(paths.binary);
    const std::string loggedName = loggedExcerpt(imageName, kLoggedRequestLimit);
    info(state, "Step 2: Checking for orphaned Clash processes: " + loggedName);
    if (paths.binaryStatus != FileStatus::Exists) {
        info(state, "Step 2: taskkill result:  (error: not run, the binary could not be seen to exist)");
        return;
    }
    Result<std::vector<NamedProcess>> named = state.platform.processesNamed(imageName);
    if (named.failed()) {
        info(state, "Step 2: taskkill result:  (error: not run, the processes could not be listed: " +
                        named.error().message() + ")");
        return;
    }
    const LeftoverCores leftovers = sortByFile(state.platform, std::move(*named), paths.binary, paths.reachedBinary);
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

FileStatus statusOf(CorePlatform& platform, const std::string& path) {
    // The system reports an empty path as "path not found".
    return path.empty() ? FileStatus::Missing : platform.fileStatus(path);
}

bool isMissing(CorePlatform& platform, const std::string& path) {
    return statusOf(platform, path) == FileStatus::Missing;
}

using SecurityReader = std::function<Result<ObjectSecurity>(const std::string& path)>;

// A file or folder whose change would change what runs as LocalSystem.
struct GuardedObject {
    std::string path;
    ObjectKind kind;
};

// The core runs as LocalSystem and loads wintun.dll (and any library it
// looks for by name) from its own folder and from its working directory, the
// configuration folder. If anyone but the trusted accounts can change the
// core, one of those libraries, or what those folders hold, their code would
// run as LocalSystem at this start; the start is refused, naming the first
// such object and account. What does not exist holds nothing to run: a
// missing library is guarded by its folder's rights, and a missing
// configuration folder is refused by the path checks. The owner and access
// lists are read by `readSecurity`: by path at the first check, through the
// holds just before the launch.
std::optional<std::string> changeableByOthers(ManagerState& state, const std::string& binaryPath,
                                              const std::string& configDir, const std::string& requesterSid,
                                              const SecurityReader& readSecurity) {
    const std::string binaryDir = pathDirectory(binaryPath);
    const GuardedObject objects[] = {
        {binaryPath, ObjectKind::File},
        {binaryDir, ObjectKind::Folder},
        {joinPath(binaryDir, kWintunName), ObjectKind::File},
        {configDir, ObjectKind::Folder},
        {joinPath(configDir, kWintunName), ObjectKind::File},
    };
    const std::vector<std::string> trusted = trustedAccounts(requesterSid);
    for (const GuardedObject& object : objects) {
        if (isMissing(state.platform, object.path)) continue;
        const Result<ObjectSecurity> security = readSecurity(object.path);
        // Each object's path holds the client's text, repeated up to the echo limit.
        const std::string named = clippedEcho(object.path, kEchoLimit);
        if (security.failed()) {
            return "Failed to start Clash: cannot read who may change " + named + ": " + security.error().message();
        }
        if (const std::optional<std::string> modifier = untrustedModifier(*security, object.kind, trusted)) {
            return "Failed to start Clash: " + named + " can be modified by " + state.platform.accountName(*modifier) +
                   "; keep the core where only administrators can change it";
        }
    }
    return std::nullopt;
}

}  // namespace

// The checks that refuse a start before anything is ended by image name:
// the paths the start goes on with, or the refusal.
Result<StartPaths, Refusal> checkedPaths(ManagerState& state, const std::string& binaryPath,
                                         const std::string& configDir, const std::string& configPath,
                                         const std::string& requesterSid) {
    Result<StartPaths, Refusal> paths = checkStartPaths(state.platform, binaryPath, configDir, configPath);
    if (paths.failed()) return paths;
    if (const std::size_t length = utf8ToUtf16(configDir).size(); length > kWorkingDirectoryLimit) {
        return Refusal(RefusalCode::PathRefused,
                       "Failed to start Clash: the configuration folder path is " + std::to_string(length) +
                           " characters long; the system takes at most " + std::to_string(kWorkingDirectoryLimit));
    }
    const SecurityReader byPath = [&](const std::string& path) { return state.platform.objectSecurity(path); };
    if (std::optional<std::string> refused =
            changeableByOthers(state, paths->binary, configDir, requesterSid, byPath)) {
        return Refusal(RefusalCode::NotTrusted, std::move(*refused));
    }
    return paths;
}

// Just before the launch, the trust check once more: the core, its folder and
// the configuration folder through the handles held since the first check
// (the objects checked, whatever their names now lead to), the libraries
// beside them by their paths in those folders. What changed refuses the
// start; nothing has been launched.
std::optional<std::string> changedSinceTheCheck(ManagerState& state, const StartHolds& holds, const StartPaths& paths,
                                                const std::string& requesterSid) {
    const SecurityReader throughHolds = [&](const std::string& path) {
        if (HeldPath* held = holds.find(path)) return held->security();
        return state.platform.objectSecurity(path);
    };
    return changeableByOthers(state, paths.binary, paths.configDir, requesterSid, throughHolds);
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
void provideWintun(ManagerState& state, const std::string& binaryPath, const std::string& configDir) {
    const std::string source = joinPath(pathDirectory(binaryPath), kWintunName);
    const std::string destination = joinPath(configDir, kWintunName);
    if (state.platform.fileStatus(source) != FileStatus::Exists || !isMissing(state.platform, destination)) return;
    if (const Error copied = copyWhole(state, source, destination); copied.failed()) {
        warning(state, "Could not copy wintun.dll to " + destination + ": " + copied.message());
        return;
    }
    info(state, "Copied wintun.dll to " + destination);
}

std::shared_ptr<LaunchAttempt> planLaunch(ManagerState& state, const std::string& binaryPath,
                                          const std::string& configDir, const std::string& configPath) {
    auto attempt = std::make_shared<LaunchAttempt>();
    attempt->spec.program = std::string(kInterpreter);
    // The interpreter takes the text after /c as it stands; the line is built
    // so that paths with blanks, quotes or & ^ ( ) still reach the core intact.
    Result<std::string> commandLine = buildCoreLaunchCommandLine(binaryPath, configDir, configPath);
    if (commandLine.ok()) {
        attempt->spec.commandLine = std::move(*commandLine);
    } else {
        attempt->commandLineError = commandLine.error();
    }
    attempt->spec.workingDirectory = configDir;
    attempt->spec.environment =
        buildCoreEnvironment(state.platform.serviceEnvironment(), configDir, pathDirectory(binaryPath));
    return attempt;
}

// A path the interpreter cannot carry (a quote, a line break), or a command
// line longer than the interpreter takes, fails the launch before it is
// tried: cmd.exe would fail on it after a launch that looked successful.
Result<LaunchedCore> launchAttempt(CoreLaunch& launcher, const LaunchAttempt& attempt) {
    if (attempt.commandLineError.failed()) return attempt.commandLineError;
    if (const std::size_t length = utf8ToUtf16(attempt.spec.commandLine).size(); length > kInterpreterLineLimit) {
        return Error::failure("the command line is " + std::to_string(length) +
                              " characters long; the system takes at most " + std::to_string(kInterpreterLineLimit));
    }
    return launcher.start(attempt.spec);
}

}  // namespace brimlox
