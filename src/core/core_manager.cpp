#include "core/core_manager.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "core/command_line.h"
#include "core/environment.h"
#include "core/exit_status.h"
#include "core/hand_over.h"
#include "core/output_relay.h"
#include "core/win_path.h"
#include "protocol/records.h"

namespace brimlox {
namespace {

using Record = CoreManager::Record;

constexpr std::string_view kInterpreter = "cmd.exe";
constexpr std::string_view kKillTool = "taskkill";
constexpr std::string_view kWintunName = "wintun.dll";

std::string text(bool value) { return value ? "true" : "false"; }
std::string text(std::int64_t value) { return std::to_string(value); }

void info(Record& record, std::string_view message) { record.log.info(message); }
void warning(Record& record, std::string_view message) { record.log.warning(message); }

// Keeps the lock-free copies in step with the record; called with mutex held.
void setTracked(Record& record, bool running, std::int64_t pid) {
    record.running = running;
    record.pid = pid;
    record.runningSnapshot.store(running);
    record.pidSnapshot.store(pid);
}

void setCommand(Record& record, std::shared_ptr<CoreCommand> command) {
    record.hasCommandSnapshot.store(command != nullptr);
    record.command = std::move(command);
}

std::string encodedStatus(bool running, std::int64_t pid, std::int64_t uptime) {
    return encodeClashStatus(ClashStatus{running, pid, uptime});
}

// Step 1: end the process of the previous start, running or not.
void endTrackedProcess(Record& record) {
    const std::shared_ptr<CoreCommand> command = record.command;
    if (!command || !command->process) {
        info(record, "Step 1: No tracked process to kill");
        return;
    }
    info(record, "Step 1: Killing existing tracked Clash process (PID " + text(record.pid) + ")");
    if (const Error killed = command->process->terminate(); killed.failed())
        warning(record, "Kill error: " + killed.message());
    // How it ended is its exit watcher's to log: the watcher observes the
    // same end, and what it may still change is settled in watchExit.
    (void)command->process->wait();
    info(record, "Step 1: Done killing tracked process");
}

// Step 2: a core that outlived its interpreter (or one started by someone
// else) would hold the TUN adapter and the ports.
void endLeftoverCores(Record& record, const std::string& imageName) {
    info(record, "Step 2: Checking for orphaned Clash processes: " + imageName);
    const ToolRun run = record.platform.runTool(kKillTool, {"/F", "/IM", imageName});
    if (run.launchError.failed()) {
        info(record, "Step 2: taskkill result: " + run.output + " (error: " + run.launchError.message() + ")");
    } else if (run.exitCode != 0) {
        info(record, "Step 2: taskkill result: " + run.output + " (error: " + exitStatusText(run.exitCode) + ")");
    } else {
        info(record, "Step 2: taskkill success: " + run.output);
    }
}

bool isMissing(CorePlatform& platform, const std::string& path) {
    // The system reports an empty path as "path not found".
    return path.empty() || platform.fileStatus(path) == FileStatus::Missing;
}

// The core loads the Wintun library from its working directory. An existing
// copy is never replaced, and a failed copy does not stop the start: the core
// reports a missing library itself.
void provideWintun(Record& record, const std::string& binaryPath, const std::string& configDir) {
    const std::string source = joinPath(pathDirectory(binaryPath), kWintunName);
    const std::string destination = joinPath(configDir, kWintunName);
    if (record.platform.fileStatus(source) != FileStatus::Exists || !isMissing(record.platform, destination)) return;
    const Result<std::string> bytes = record.platform.readWholeFile(source);
    if (bytes.failed()) return;
    if (record.platform.writeWholeFile(destination, *bytes).failed()) return;
    info(record, "Copied wintun.dll to " + destination);
}

std::shared_ptr<CoreCommand> buildCommand(Record& record, const std::string& binaryPath, const std::string& configDir,
                                          const std::string& configPath) {
    auto command = std::make_shared<CoreCommand>();
    command->spec.program = std::string(kInterpreter);
    // The interpreter takes the text after /c as it stands; the line is built
    // so that paths with blanks, quotes or & ^ ( ) still reach the core intact.
    Result<std::string> commandLine = buildCoreLaunchCommandLine(binaryPath, configDir, configPath);
    if (commandLine.ok()) {
        command->spec.commandLine = std::move(*commandLine);
    } else {
        command->commandLineError = commandLine.error();
    }
    command->spec.workingDirectory = configDir;
    command->spec.environment =
        buildCoreEnvironment(record.platform.serviceEnvironment(), configDir, pathDirectory(binaryPath));
    return command;
}

// Waits for the tracked process to end, marks the record not running unless a
// later start has replaced the command, and logs how the process ended.
void watchExit(const std::shared_ptr<Record>& record, const std::shared_ptr<CoreCommand>& command) {
    const Result<std::uint32_t> outcome = command->process->watch();
    {
        std::lock_guard lock(record->mutex);
        // A start that replaced this command waited for the same end; the
        // record now describes the new core and must keep doing so.
        if (record->command == command) setTracked(*record, false, 0);
    }
    const std::string head = "======== CLASH PROCESS EXITED ======== PID " + text(command->process->id());
    if (outcome.failed()) {
        warning(*record, head + ", error: " + outcome.error().message());
    } else if (*outcome == 0) {
        info(*record, head + ", code 0 (normal)");
    } else {
        warning(*record, head + ", code " + std::to_string(*outcome));
    }
}

// A path the interpreter cannot carry (a quote, a line break) fails the launch
// as the system would refuse it, so the client hears the same failure.
Result<LaunchedCore> launchCommand(Record& record, const CoreCommand& command) {
    if (command.commandLineError.failed()) return command.commandLineError;
    return record.platform.launch(command.spec, *record.stdoutPipe, *record.stderrPipe);
}

void startTasks(const std::shared_ptr<Record>& record, const std::shared_ptr<CoreCommand>& command) {
    CorePlatform& platform = record->platform;
    platform.startDetached([record, pipe = record->stdoutPipe] { relayCoreStandardOutput(*pipe, record->log); });
    platform.startDetached([record, pipe = record->stderrPipe] { relayCoreStandardError(*pipe, record->log); });
    platform.startDetached([record, command] { watchExit(record, command); });
}

}  // namespace

CoreManager::CoreManager(CorePlatform& platform, LogSink& log, Clock& clock)
    : record_(std::make_shared<Record>(platform, log, clock)) {}

CommandResult CoreManager::status() {
    Record& record = *record_;
    std::lock_guard lock(record.mutex);
    std::int64_t uptime = 0;
    if (record.running) {
        uptime =
            std::chrono::duration_cast<std::chrono::seconds>(record.clock.monotonicNow() - record.startTime).count();
    }
    return CommandResult::succeeded(encodedStatus(record.running, record.pid, uptime));
}

CommandResult CoreManager::start(const std::string& binaryPath, const std::string& configDir,
                                 const std::string& configPath) {
    Record& record = *record_;
    info(record, "======== START_CLASH REQUEST RECEIVED ========");
    info(record, "Current state: running=" + text(record.runningSnapshot.load()) +
                     ", pid=" + text(record.pidSnapshot.load()) + ", cmd=" + text(record.hasCommandSnapshot.load()));
    std::lock_guard lock(record.mutex);

    endTrackedProcess(record);
    endLeftoverCores(record, pathBaseName(binaryPath));

    info(record, "Step 3: Waiting 500ms for process cleanup...");
    record.platform.pause(kCleanupPause);
    info(record, "Step 3: Wait complete");

    info(record, "Step 4: Resetting internal state");
    setTracked(record, false, 0);
    setCommand(record, nullptr);

    if (isMissing(record.platform, binaryPath)) return CommandResult::failed("Binary not found: " + binaryPath);
    if (isMissing(record.platform, configPath)) return CommandResult::failed("Config not found: " + configPath);
    provideWintun(record, binaryPath, configDir);

    info(record, "Step 4b: Using cmd.exe wrapper: cmd.exe /c \"" + binaryPath + "\" -d \"" + configDir + "\" -f \"" +
                     configPath + "\"");
    setCommand(record, buildCommand(record, binaryPath, configDir, configPath));
    const std::shared_ptr<CoreCommand> command = record.command;

    Result<std::shared_ptr<CoreOutputPipe>> stdoutPipe = record.platform.createOutputPipe();
    record.stdoutPipe = stdoutPipe.ok() ? *stdoutPipe : nullptr;
    if (stdoutPipe.failed())
        return CommandResult::failed("Failed to create stdout pipe: " + stdoutPipe.error().message());
    Result<std::shared_ptr<CoreOutputPipe>> stderrPipe = record.platform.createOutputPipe();
    record.stderrPipe = stderrPipe.ok() ? *stderrPipe : nullptr;
    if (stderrPipe.failed()) {
        record.stdoutPipe->close();
        return CommandResult::failed("Failed to create stderr pipe: " + stderrPipe.error().message());
    }

    info(record, "Step 5: Starting Clash process...");
    info(record, "Command: " + binaryPath + " -d " + configDir + " -f " + configPath);
    Result<LaunchedCore> launched = launchCommand(record, *command);
    if (launched.failed()) {
        record.stdoutPipe->close();
        record.stderrPipe->close();
        const std::string& reason = launched.error().message();
        record.log.error("Step 5: FAILED to start Clash: " + reason);
        return CommandResult::failed("Failed to start Clash: " + reason);
    }
    if (!launched->warning.empty()) warning(record, launched->warning);
    command->process = std::make_shared<TrackedProcess>(
        std::move(launched->process),
        std::vector<std::shared_ptr<CoreOutputPipe>>{record.stdoutPipe, record.stderrPipe});

    setTracked(record, true, command->process->id());
    record.startTime = record.clock.monotonicNow();
    info(record, "Step 6: Clash STARTED with NEW PID: " + text(record.pid));
    info(record, "======== MONITORING CLASH OUTPUT ========");
    startTasks(record_, command);
    info(record, "======== RETURNING SUCCESS, PID=" + text(record.pid) + " ========");
    return CommandResult::succeeded(encodedStatus(true, record.pid, 0));
}

CommandResult CoreManager::stop() {
    Record& record = *record_;
    std::lock_guard lock(record.mutex);
    if (!record.running || !record.command || !record.command->process) {
        return CommandResult::succeeded(std::string(kClashNotRunningData));
    }
    info(record, "Stopping Clash process PID " + text(record.pid));
    // Windows has no polite termination request for a process, so the grace
    // period only gives the core the chance to end on its own.
    const std::shared_ptr<TrackedProcess> process = record.command->process;
    auto handOver = std::make_shared<HandOverPoint<Result<std::uint32_t>>>();
    record.platform.startDetached([process, handOver] { handOver->give(process->wait()); });
    // A termination that fails changes nothing here: the wait below goes on
    // until the process has ended, and how it ended is the exit watcher's to log.
    if (!handOver->waitOffered(record.platform, kStopGracePeriod)) (void)process->terminate();
    (void)handOver->take();

    setTracked(record, false, 0);
    info(record, "Clash stopped successfully");
    return CommandResult::succeeded(std::string(kClashStoppedData));
}

}  // namespace brimlox
