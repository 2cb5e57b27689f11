#include "core/core_manager.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/service_limits.h"
#include "base/text.h"
#include "core/command_line.h"
#include "core/environment.h"
#include "core/exit_status.h"
#include "core/file_trust.h"
#include "core/leftover_cores.h"
#include "core/output_relay.h"
#include "core/start_holds.h"
#include "core/start_paths.h"
#include "core/win_path.h"
#include "protocol/records.h"

namespace brimlox {
namespace {

using Record = CoreManager::Record;

// The service's stop keeps within its bound only if the manager's part does.
static_assert(kStopLockWait + kStopGracePeriod + kForcedEndBound + kLastLinesBound <= kCoreStopBound);

constexpr std::string_view kInterpreter = "cmd.exe";
constexpr std::string_view kKillTool = "taskkill.exe";
constexpr std::string_view kWintunName = "wintun.dll";
constexpr std::string_view kFailedPrefix = "Failed to start Clash: ";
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

// A value as the log lines print it: a flag as true or false, a number in decimal.
std::string formatValue(bool value) { return value ? "true" : "false"; }
std::string formatValue(std::int64_t value) { return std::to_string(value); }

void info(Record& record, std::string_view message) { record.log.info(message); }
void warning(Record& record, std::string_view message) { record.log.warning(message); }

// Keeps the lock-free copies in step with the record; called with mutex held.
void setTracked(Record& record, bool running, std::int64_t pid) {
    record.running = running;
    record.pid = pid;
    record.runningSnapshot.store(running);
    record.pidSnapshot.store(pid);
}

void setCommand(Record& record, std::shared_ptr<LaunchAttempt> command) {
    record.hasCommandSnapshot.store(command != nullptr);
    record.command = std::move(command);
}

// Step 4: the record forgets the previous command.
void resetRecord(Record& record) {
    info(record, "Step 4: Resetting internal state");
    setTracked(record, false, 0);
    setCommand(record, nullptr);
}

std::string encodedStatus(bool running, std::int64_t pid, std::int64_t uptime,
                          std::optional<LastExit> lastExit = std::nullopt) {
    return encodeClashStatus(ClashStatus{running, pid, uptime, std::move(lastExit)});
}

CommandResult startFailed(std::string text) {
    return CommandResult::refused(Refusal(RefusalCode::StartFailed, std::move(text)));
}

// The end of a core's run, recorded once, by the first to see it with the
// record's lock held: the stop or the start that ended it, which know how,
// or else its exit watcher, for a core that ended by itself.
void recordEnd(Record& record, LaunchAttempt& command, const Result<std::uint32_t>& outcome, CoreEnd ended) {
    if (command.endRecorded || !command.process) return;
    command.endRecorded = true;
    LastExit last;
    last.pid = command.process->id();
    if (outcome.ok()) last.code = static_cast<std::int64_t>(*outcome);
    last.ended = ended;
    last.at = record.clock.wallSecondsNow();
    last.ranMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(record.clock.monotonicNow() - command.launchedAt).count();
    record.lastExit = last;
}

bool endedPolitely(Record& record, LaunchAttempt& command);

// Step 1: end the process of the previous start, running or not. A core that
// still runs is asked first, as a stop asks it.
void endTrackedProcess(Record& record) {
    const std::shared_ptr<LaunchAttempt> command = record.command;
    if (!command || !command->process) {
        info(record, "Step 1: No tracked process to kill");
        return;
    }
    info(record, "Step 1: Killing existing tracked Clash process (PID " + formatValue(record.pid) + ")");
    bool ended = false;
    const bool wasRunning = record.running;
    if (wasRunning) {
        ended = endedPolitely(record, *command);
    } else {
        if (const Error killed = command->process->terminate(); killed.failed())
            warning(record, "Kill error: " + killed.message());
        ended = command->process->waitForAllEnded(kForcedEndBound);
    }
    // How it ended is its exit watcher's to log: the watcher observes the
    // same end, and what it may still change is settled in watchExit. A
    // process that does not go is not waited for beyond the bound: step 2
    // tries again by image name.
    if (ended) {
        const Result<std::uint32_t> outcome = command->process->waitForExitOrRecorded();
        // A core that had ended by itself before this start has had its end
        // recorded by its exit watcher already.
        if (wasRunning) recordEnd(record, *command, outcome, CoreEnd::Replaced);
    } else {
        warning(record, "Step 1: still running " + std::to_string(kForcedEndBound.count() / 1000) +
                            " seconds after being ended: " + command->process->stillRunning());
    }
    info(record, "Step 1: Done killing tracked process");
}

// A tool's output as one line of text: decoded where it is not UTF-8, and
// without the line end that console tools put after their last line.
std::string toolText(Record& record, const std::string& output) {
    std::string decoded;
    std::string text(lineText(output, record.platform.oemTextDecoder(), decoded));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

// Step 2: a core that outlived its interpreter (or one started by someone
// else) would hold the TUN adapter and the ports. Of the processes of the
// core's file name, only those that run the checked file are ended, by
// identifier: a start may end its own core, never another program that
// shares its name. The list holds them open until taskkill has ended them,
// so that no identifier can have passed to another process meanwhile.
//
// The kill runs only for a binary seen to exist. A running image file cannot
// be deleted, so a core that still runs has its binary in place.
void endLeftoverCores(Record& record, const StartPaths& paths) {
    const std::string imageName = pathBaseName(paths.binary);
    const std::string loggedName = loggedExcerpt(imageName, kLoggedRequestLimit);
    info(record, "Step 2: Checking for orphaned Clash processes: " + loggedName);
    if (paths.binaryStatus != FileStatus::Exists) {
        info(record, "Step 2: taskkill result:  (error: not run, the binary could not be seen to exist)");
        return;
    }
    Result<std::vector<NamedProcess>> named = record.platform.processesNamed(imageName);
    if (named.failed()) {
        info(record, "Step 2: taskkill result:  (error: not run, the processes could not be listed: " +
                         named.error().message() + ")");
        return;
    }
    const LeftoverCores leftovers = sortByFile(record.platform, std::move(*named), paths.binary, paths.reachedBinary);
    if (leftovers.runOtherFile > 0) {
        info(record, "Step 2: left " + std::to_string(leftovers.runOtherFile) + " process(es) named " + loggedName +
                         " that run another file");
    }
    if (leftovers.fileUnknown > 0) {
        info(record, "Step 2: left " + std::to_string(leftovers.fileUnknown) + " process(es) named " + loggedName +
                         " whose file could not be read");
    }
    if (leftovers.ours.empty()) {
        info(record, "Step 2: taskkill result:  (error: not run, no process runs the core's file)");
        return;
    }
    const ToolRun run = record.platform.runTool(kKillTool, taskkillArguments(leftovers.ours), kKillToolTimeLimit);
    const std::string output = toolText(record, run.output);
    if (run.timedOut) {
        warning(record, "Step 2: taskkill result: " + output + " (error: did not end within " +
                            std::to_string(kKillToolTimeLimit.count() / 1000) + " seconds; ended it)");
    } else if (run.launchError.failed()) {
        info(record, "Step 2: taskkill result: " + output + " (error: " + run.launchError.message() + ")");
    } else if (run.exitCode != 0) {
        info(record, "Step 2: taskkill result: " + output + " (error: " + exitStatusText(run.exitCode) + ")");
    } else {
        info(record, "Step 2: taskkill success: " + output);
    }
}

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
std::optional<std::string> changeableByOthers(Record& record, const std::string& binaryPath,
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
        if (isMissing(record.platform, object.path)) continue;
        const Result<ObjectSecurity> security = readSecurity(object.path);
        // Each object's path holds the client's text, repeated up to the echo limit.
        const std::string named = clippedEcho(object.path, kEchoLimit);
        if (security.failed()) {
            return "Failed to start Clash: cannot read who may change " + named + ": " + security.error().message();
        }
        if (const std::optional<std::string> modifier = untrustedModifier(*security, object.kind, trusted)) {
            return "Failed to start Clash: " + named + " can be modified by " + record.platform.accountName(*modifier) +
                   "; keep the core where only administrators can change it";
        }
    }
    return std::nullopt;
}

// The checks that refuse a start before anything is ended by image name:
// the paths the start goes on with, or the refusal.
Result<StartPaths, Refusal> checkedPaths(Record& record, const std::string& binaryPath, const std::string& configDir,
                                         const std::string& configPath, const std::string& requesterSid) {
    Result<StartPaths, Refusal> paths = checkStartPaths(record.platform, binaryPath, configDir, configPath);
    if (paths.failed()) return paths;
    if (const std::size_t length = utf8ToUtf16(configDir).size(); length > kWorkingDirectoryLimit) {
        return Refusal(RefusalCode::PathRefused,
                       "Failed to start Clash: the configuration folder path is " + std::to_string(length) +
                           " characters long; the system takes at most " + std::to_string(kWorkingDirectoryLimit));
    }
    const SecurityReader byPath = [&](const std::string& path) { return record.platform.objectSecurity(path); };
    if (std::optional<std::string> refused =
            changeableByOthers(record, paths->binary, configDir, requesterSid, byPath)) {
        return Refusal(RefusalCode::NotTrusted, std::move(*refused));
    }
    return paths;
}

// Just before the launch, the trust check once more: the core, its folder and
// the configuration folder through the handles held since the first check
// (the objects checked, whatever their names now lead to), the libraries
// beside them by their paths in those folders. What changed refuses the
// start; nothing has been launched.
std::optional<std::string> changedSinceTheCheck(Record& record, const StartHolds& holds, const StartPaths& paths,
                                                const std::string& requesterSid) {
    const SecurityReader throughHolds = [&](const std::string& path) {
        if (HeldPath* held = holds.find(path)) return held->security();
        return record.platform.objectSecurity(path);
    };
    return changeableByOthers(record, paths.binary, paths.configDir, requesterSid, throughHolds);
}

// The copy is written under a name of its own beside the destination and
// moved into place only when whole: a copy cut short (a full volume) would
// otherwise stay as wintun.dll, and every later start would keep it. The
// move never replaces, so a copy that appeared meanwhile wins.
Error copyWhole(Record& record, const std::string& source, const std::string& destination) {
    const Result<std::string> bytes = record.platform.readWholeFile(source);
    if (bytes.failed()) return bytes.error();
    const std::string partial = destination + "." + formatValue(record.platform.serviceProcessId()) + "-" +
                                formatValue(static_cast<std::int64_t>(++record.copySerial)) + ".partial";
    // A failed write removes what it wrote itself.
    if (const Error written = record.platform.writeWholeFile(partial, *bytes); written.failed()) return written;
    if (const Error moved = record.platform.moveFileNoReplace(partial, destination); moved.failed()) {
        (void)record.platform.removeFile(partial);
        return moved;
    }
    return {};
}

// The core loads the Wintun library from its working directory. An existing
// copy is never replaced, and a failed copy does not stop the start: the core
// reports a missing library itself.
void provideWintun(Record& record, const std::string& binaryPath, const std::string& configDir) {
    const std::string source = joinPath(pathDirectory(binaryPath), kWintunName);
    const std::string destination = joinPath(configDir, kWintunName);
    if (record.platform.fileStatus(source) != FileStatus::Exists || !isMissing(record.platform, destination)) return;
    if (const Error copied = copyWhole(record, source, destination); copied.failed()) {
        warning(record, "Could not copy wintun.dll to " + destination + ": " + copied.message());
        return;
    }
    info(record, "Copied wintun.dll to " + destination);
}

std::shared_ptr<LaunchAttempt> buildCommand(Record& record, const std::string& binaryPath, const std::string& configDir,
                                            const std::string& configPath) {
    auto command = std::make_shared<LaunchAttempt>();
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

// Marks the record not running, unless a later start has replaced the
// command; called with the record's lock held.
void markEnded(Record& record, const std::shared_ptr<LaunchAttempt>& command) {
    // A start that replaced this command waited for the same end; the record
    // now describes the new core and must keep doing so.
    if (record.command == command) setTracked(record, false, 0);
}

void logExit(Record& record, const LaunchAttempt& command, const Result<std::uint32_t>& outcome) {
    const std::string head = "======== CLASH PROCESS EXITED ======== PID " + formatValue(command.process->id());
    if (outcome.failed()) {
        warning(record, head + ", error: " + outcome.error().message());
    } else if (*outcome == 0) {
        info(record, head + ", code 0 (normal)");
    } else {
        warning(record, head + ", code " + std::to_string(*outcome));
    }
}

// The exit watcher: waits for the tracked process to end, marks the record
// and logs how the process ended.
void watchExit(const std::shared_ptr<Record>& record, const std::shared_ptr<LaunchAttempt>& command) {
    const Result<std::uint32_t> outcome = command->process->waitForExitOrRecorded();
    int leftovers = 0;
    {
        // Once a stop in progress has returned: what the interpreter left
        // has been ended by then, as the process was released.
        std::lock_guard lock(record->mutex);
        markEnded(*record, command);
        recordEnd(*record, *command, outcome, CoreEnd::Exited);
        leftovers = command->process->leftoversEnded();
    }
    logExit(*record, *command, outcome);
    if (leftovers > 0) {
        warning(*record, "Clash process PID " + formatValue(command->process->id()) + " left " +
                             std::to_string(leftovers) + " process(es) running; ended them");
    }
}

// A path the interpreter cannot carry (a quote, a line break), or a command
// line longer than the interpreter takes, fails the launch before it is
// tried: cmd.exe would fail on it after a launch that looked successful.
Result<LaunchedCore> launchCommand(CoreLaunch& launch, const LaunchAttempt& command) {
    if (command.commandLineError.failed()) return command.commandLineError;
    if (const std::size_t length = utf8ToUtf16(command.spec.commandLine).size(); length > kInterpreterLineLimit) {
        return Error::failure("the command line is " + std::to_string(length) +
                              " characters long; the system takes at most " + std::to_string(kInterpreterLineLimit));
    }
    return launch.start(command.spec);
}

using Relay = void (*)(CoreOutputPipe&, LogSink&, const OemTextDecoder&);

// Runs a task of the launch on a thread the record owns; called with the
// record's lock held.
Error startTask(Record& record, std::function<void()> task) {
    Result<std::unique_ptr<CoreThread>> thread = record.platform.startThread(std::move(task));
    if (thread.failed()) return thread.error();
    record.threads.push_back(std::move(*thread));
    return {};
}

// The core's run, as the log counts its lines, ends with the last of its relays.
void relayEnded(Record& record, LaunchAttempt& command) {
    if (command.relays.ended()) record.log.coreEnded();
}

// A relay without a thread of its own would leave its pipe unread until the
// core blocks on it. So the pipe is closed, which makes the core's writes
// fail instead, and the relay runs here: it relays what the pipe held and
// ends with its "reader exited" line.
void startRelay(const std::shared_ptr<Record>& record, const std::shared_ptr<LaunchAttempt>& command,
                const std::shared_ptr<CoreOutputPipe>& pipe, Relay relay, std::string_view stream) {
    command->relays.started();
    const Error started = startTask(*record, [record, command, pipe, relay] {
        relay(*pipe, record->log, record->platform.oemTextDecoder());
        relayEnded(*record, *command);
    });
    if (started.ok()) return;
    record->log.error("Could not start the Clash " + std::string(stream) + " reader: " + started.message());
    pipe->close();
    relay(*pipe, record->log, record->platform.oemTextDecoder());
    relayEnded(*record, *command);
}

// Starts the relays and the exit watcher. Without a watcher nothing would
// notice the core's end, so the core is ended and the watcher's work done
// here, with the lock held; the failure is returned for the start's answer.
Error startTasks(const std::shared_ptr<Record>& record, const std::shared_ptr<LaunchAttempt>& command) {
    record->log.coreStarted();
    startRelay(record, command, record->stdoutPipe, relayCoreStandardOutput, "stdout");
    startRelay(record, command, record->stderrPipe, relayCoreStandardError, "stderr");
    const Error started = startTask(*record, [record, command] { watchExit(record, command); });
    if (started.ok()) return {};
    record->log.error("Could not start the Clash exit watcher: " + started.message());
    const Error killed = command->process->terminate();
    // A process that could not be ended is not waited for: the next start's
    // step 1 tries again.
    const Result<std::uint32_t> outcome =
        killed.ok() ? command->process->waitForExitOrRecorded() : Result<std::uint32_t>(killed);
    markEnded(*record, command);
    logExit(*record, *command, outcome);
    return Error::failure("could not start the exit watcher: " + started.message());
}

// Joins the tasks that have returned; they need nothing more, the lock
// included, so this may run with the record's lock held.
void joinFinishedTasks(Record& record) {
    std::erase_if(record.threads, [](const std::unique_ptr<CoreThread>& thread) {
        return thread->finished() && thread->join(kNoTimeLimit);
    });
}

using RealTime = std::chrono::steady_clock::time_point;

// Who asked for a stop: a client's stop_clash, or the service's own stop.
enum class StopKind { Client, Service };

// Joins every task until `deadline` (real time), for a manager whose cores
// have all ended: their relays end once the pipes are drained, their exit
// watchers once they have recorded the end, which takes the record's lock.
// So this runs without it. A task still running at the deadline stays the
// record's, to be joined later.
void joinTasksUntil(Record& record, RealTime deadline) {
    std::vector<std::unique_ptr<CoreThread>> joining;
    {
        // The service's stop waits for the lock no longer than for the
        // tasks: a command that has taken it meanwhile keeps its tasks.
        std::unique_lock lock(record.mutex, std::defer_lock);
        if (deadline == RealTime::max())
            lock.lock();
        else if (!lock.try_lock_until(deadline))
            return;
        joining.swap(record.threads);
    }
    std::vector<std::unique_ptr<CoreThread>> late;
    for (std::unique_ptr<CoreThread>& thread : joining) {
        std::chrono::milliseconds left = kNoTimeLimit;
        if (deadline != RealTime::max()) {
            left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                            std::chrono::milliseconds::zero());
        }
        if (!thread->join(left)) late.push_back(std::move(thread));
    }
    if (late.empty()) return;
    // Given back without a limit: the threads must stay owned, and a command
    // that holds the lock ends within its own bounds.
    std::lock_guard lock(record.mutex);
    for (std::unique_ptr<CoreThread>& thread : late) record.threads.push_back(std::move(thread));
}

// The time left until `deadline`, rounded up, and never below zero.
std::chrono::milliseconds timeUntil(Record& record, MonotonicTime deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - record.clock.monotonicNow());
    return std::max(left, std::chrono::milliseconds::zero());
}

// Whether the core has run for less than its settling time.
bool isYoung(Record& record) { return record.clock.monotonicNow() - record.startTime < kCoreSettlingTime; }

// A stop that comes right after a start waits until the core has had its
// settling time, within the grace period, so that its Ctrl+C reaches it;
// whether everything of the core ended meanwhile, with nothing to ask.
bool endedWhileSettling(Record& record, TrackedProcess& process, MonotonicTime graceEnds) {
    const MonotonicTime settled = std::min(record.startTime + kCoreSettlingTime, graceEnds);
    if (record.clock.monotonicNow() >= settled) return false;
    return process.waitForAllEnded(timeUntil(record, settled));
}

// A Ctrl+C lets the core remove its routes, DNS settings and adapter before
// it ends; if it cannot be asked, the grace period still gives it the chance
// to end on its own.
void ask(Record& record, TrackedProcess& process) {
    if (const Error asked = process.interrupt(); asked.failed()) {
        warning(record, "Could not ask Clash to stop with Ctrl+C: " + asked.message());
    }
}

// Asks the core to stop and waits for the rest of the grace period; then
// ends it, and says so, since a forced end leaves the routes and the adapter
// behind. A core that was young when the stop began may still have missed
// the Ctrl+C (on a loaded machine the interpreter can take longer than the
// settling time to start it): when nothing has ended a settling time later,
// it is asked once more. A core that had settled is asked once. How the core
// ended: on its Ctrl+C, or by force after the grace period; nothing when it
// still runs after its forced end.
std::optional<CoreEnd> askThenEnd(Record& record, TrackedProcess& process, MonotonicTime graceEnds, bool wasYoung) {
    ask(record, process);
    if (wasYoung) {
        const MonotonicTime askAgain = std::min(record.clock.monotonicNow() + kCoreSettlingTime, graceEnds);
        if (process.waitForAllEnded(timeUntil(record, askAgain))) return CoreEnd::Stopped;
        if (record.clock.monotonicNow() < graceEnds) ask(record, process);
    }
    if (process.waitForAllEnded(timeUntil(record, graceEnds))) return CoreEnd::Stopped;
    warning(record, "Clash did not stop within 5 seconds; ending it");
    // A termination that fails changes nothing here: the wait tells whether
    // everything has ended, and how the interpreter ended is the exit
    // watcher's to log.
    (void)process.terminate();
    if (process.waitForAllEnded(kForcedEndBound)) return CoreEnd::EndedAfterGrace;
    return std::nullopt;
}

// The stop's whole path for a running core, once its stop hold is taken: an
// end while it settles, or its Ctrl+C, the grace period, then the job. How
// it ended (Exited when it ended before it was asked); nothing when it still
// runs after its forced end.
std::optional<CoreEnd> endAskingFirst(Record& record, TrackedProcess& process) {
    const MonotonicTime graceEnds = record.clock.monotonicNow() + kStopGracePeriod;
    const bool wasYoung = isYoung(record);
    if (endedWhileSettling(record, process, graceEnds)) return CoreEnd::Exited;
    return askThenEnd(record, process, graceEnds, wasYoung);
}

// How a stop ended the core, in the words of last_exit: a core that ended
// before it was asked ended by itself; for the service's own stop, every
// end that the stop made is the service's.
CoreEnd endOfStop(CoreEnd made, StopKind kind) {
    if (made == CoreEnd::Exited || kind == StopKind::Client) return made;
    return CoreEnd::ServiceStopping;
}

// Step 1 for a core that still runs: a client restarts the core on every
// change of profile or configuration, and a TUN core ended by force leaves
// its routes, DNS settings and adapter behind each time. So it gets what a
// stop gives it (its Ctrl+C, the grace period, then the job), and its last
// lines are relayed before the start goes on. Whether everything of it ended.
bool endedPolitely(Record& record, LaunchAttempt& command) {
    info(record, "Step 1: Asking Clash to stop with Ctrl+C first, up to " +
                     std::to_string(kStopGracePeriod.count() / 1000) +
                     " seconds, so that it can restore its routes and DNS");
    TrackedProcess& process = *command.process;
    {
        TrackedProcess::StopHold hold(process);
        if (!endAskingFirst(record, process)) return false;
    }
    (void)command.relays.waitUntilNone(kLastLinesBound);
    return true;
}

// A core that outlived its forced end: the stop fails, naming what still
// runs, and the record keeps tracking it, so that a later stop or start
// tries again (a start also by image name).
CommandResult failedStop(Record& record, TrackedProcess& process) {
    std::string left = process.stillRunning();
    if (left.empty()) left = "unknown processes";
    const std::string reason = "Failed to stop Clash: still running " + std::to_string(kForcedEndBound.count() / 1000) +
                               " seconds after being ended: " + left;
    record.log.error(reason);
    return CommandResult::refused(Refusal(RefusalCode::StopFailed, reason));
}

// The stop of the tracked core, with the record's lock held; `coreEnded` is
// set to the moment nothing of it ran any more, or to now when there was
// nothing to stop. `kind` says whose stop it is, as last_exit tells.
CommandResult stopCoreLocked(Record& record, RealTime& coreEnded, StopKind kind) {
    coreEnded = std::chrono::steady_clock::now();
    joinFinishedTasks(record);
    if (!record.running || !record.command || !record.command->process) {
        return CommandResult::succeeded(std::string(kClashNotRunningData));
    }
    info(record, "Stopping Clash process PID " + formatValue(record.pid));
    const std::shared_ptr<LaunchAttempt> command = record.command;
    const std::shared_ptr<TrackedProcess> process = command->process;
    {
        // The stop is over when nothing of the core runs any more, not when
        // the interpreter has ended: until then the process and its output
        // stay with the stop, so the core's last lines are still relayed.
        TrackedProcess::StopHold hold(*process);
        const std::optional<CoreEnd> ended = endAskingFirst(record, *process);
        if (!ended) return failedStop(record, *process);
        // Everything of the core has ended, so the interpreter's outcome is
        // there at once.
        recordEnd(record, *command, process->waitForExitOrRecorded(), endOfStop(*ended, kind));
    }
    coreEnded = std::chrono::steady_clock::now();
    // What the core wrote on its way out is in the log before the stop is
    // reported, and before a service that is stopping ends its process.
    (void)command->relays.waitUntilNone(kLastLinesBound);
    setTracked(record, false, 0);
    info(record, "Clash stopped successfully");
    return CommandResult::succeeded(std::string(kClashStoppedData));
}

// The service's stop could not take the lock: a command holds it and has
// not returned. The core is not stopped here; the service's process ends
// soon, and the core's job with it.
CommandResult lockNotTaken(Record& record) {
    const std::string reason = "Failed to stop Clash: the core manager's lock was still held by a command after " +
                               std::to_string(kStopLockWait.count() / 1000) + " seconds";
    record.log.error(reason);
    return CommandResult::refused(Refusal(RefusalCode::StopFailed, reason));
}

}  // namespace

CoreManager::CoreManager(CorePlatform& platform, LogSink& log, Clock& clock)
    : record_(std::make_shared<Record>(platform, log, clock)) {}

// Not on the service's way out: the process-wide manager is never destroyed,
// as the service's process ends by ExitProcess once the service has stopped.
// A manager that goes (a test's, a benchmark's) waits for its core and its
// tasks without a limit, since they use what it was given.
CoreManager::~CoreManager() {
    Record& record = *record_;
    record.refusingStarts.store(true);
    {
        std::lock_guard lock(record.mutex);
        if (record.command && record.command->process) {
            const std::shared_ptr<TrackedProcess> process = record.command->process;
            if (process->terminate().ok()) (void)process->waitForAllEnded(kNoTimeLimit);
        }
    }
    joinTasksUntil(record, RealTime::max());
}

CommandResult CoreManager::status() {
    Record& record = *record_;
    std::lock_guard lock(record.mutex);
    return statusLocked(record);
}

std::optional<CommandResult> CoreManager::statusWithoutWaiting() {
    Record& record = *record_;
    std::unique_lock lock(record.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return statusLocked(record);
}

// With the record's lock held.
CommandResult CoreManager::statusLocked(Record& record) {
    std::int64_t uptime = 0;
    if (record.running) {
        uptime =
            std::chrono::duration_cast<std::chrono::seconds>(record.clock.monotonicNow() - record.startTime).count();
    }
    return CommandResult::succeeded(encodedStatus(record.running, record.pid, uptime, record.lastExit));
}

CommandResult CoreManager::start(const std::string& binaryPath, const std::string& configDir,
                                 const std::string& configPath, const std::string& requesterSid) {
    Record& record = *record_;
    info(record, "======== START_CLASH REQUEST RECEIVED ========");
    info(record, "Current state: running=" + formatValue(record.runningSnapshot.load()) + ", pid=" +
                     formatValue(record.pidSnapshot.load()) + ", cmd=" + formatValue(record.hasCommandSnapshot.load()));
    std::lock_guard lock(record.mutex);
    // A start that was waiting for the lock when the service began to stop
    // starts nothing: the stop that follows it would be the core's only end,
    // and a core started after it would outlive the service.
    if (record.refusingStarts.load()) {
        warning(record, "Start refused: the service is stopping");
        return CommandResult::refused(Refusal(RefusalCode::BusyStopping, std::string(kStoppingRefusal)));
    }
    // A path the system may not even be shown refuses the start before it
    // changes anything: the running core goes on running.
    if (std::optional<Refusal> beyond = refuseBeyondSystemLimits(binaryPath, configDir, configPath))
        return CommandResult::refused(std::move(*beyond));
    joinFinishedTasks(record);

    endTrackedProcess(record);
    // Step 1 may have given the old core seconds to end; a service that
    // began to stop meanwhile launches nothing that would outlive it.
    if (record.refusingStarts.load()) {
        resetRecord(record);
        warning(record, "Start refused: the service is stopping");
        return CommandResult::refused(Refusal(RefusalCode::BusyStopping, std::string(kStoppingRefusal)));
    }

    // A refused start ends nothing by image name; the tracked core has been
    // ended all the same, so the record is reset. From here on the start uses
    // the checked paths only: the core as the system made it full is the file
    // the trust check read and the one the interpreter runs.
    Result<StartPaths, Refusal> checked = checkedPaths(record, binaryPath, configDir, configPath, requesterSid);
    if (checked.failed()) {
        resetRecord(record);
        return CommandResult::refused(checked.error());
    }
    const StartPaths& paths = *checked;
    // Held until the launch, so that nothing checked can be swapped meanwhile.
    // What cannot be held is refused as a path the start cannot use.
    Result<StartHolds> holds = StartHolds::hold(record.platform, paths.binary, paths.configDir);
    if (holds.failed()) {
        resetRecord(record);
        return CommandResult::refused(Refusal(RefusalCode::PathRefused, holds.error().message()));
    }
    // The header is read through the hold, so the file found to be a program
    // is the file launched.
    if (std::optional<Refusal> notProgram = refuseNonProgram(record.platform, holds->binary(), binaryPath)) {
        resetRecord(record);
        return CommandResult::refused(std::move(*notProgram));
    }
    endLeftoverCores(record, paths);

    info(record, "Step 3: Waiting 500ms for process cleanup...");
    record.platform.pause(kCleanupPause);
    info(record, "Step 3: Wait complete");

    resetRecord(record);
    provideWintun(record, paths.binary, paths.configDir);

    setCommand(record, buildCommand(record, paths.binary, paths.configDir, paths.config));
    const std::shared_ptr<LaunchAttempt> command = record.command;
    // The line as the system receives it; a line that cannot be built is
    // never run, and the launch step says why.
    if (command->commandLineError.ok()) {
        info(record,
             "Step 4b: Using cmd.exe wrapper: " + loggedExcerpt(command->spec.commandLine, kLoggedRequestLimit));
    }

    // The launch is this start's alone; the pipes it makes stay with the
    // record and, once the core runs, with its tracked process.
    const std::unique_ptr<CoreLaunch> launch = record.platform.newLaunch();
    Result<std::shared_ptr<CoreOutputPipe>> stdoutPipe = launch->createStandardOutput();
    record.stdoutPipe = stdoutPipe.ok() ? *stdoutPipe : nullptr;
    if (stdoutPipe.failed()) return startFailed("Failed to create stdout pipe: " + stdoutPipe.error().message());
    Result<std::shared_ptr<CoreOutputPipe>> stderrPipe = launch->createStandardError();
    record.stderrPipe = stderrPipe.ok() ? *stderrPipe : nullptr;
    if (stderrPipe.failed()) {
        record.stdoutPipe->close();
        return startFailed("Failed to create stderr pipe: " + stderrPipe.error().message());
    }

    info(record, "Step 5: Starting Clash process...");
    if (std::optional<std::string> changed = changedSinceTheCheck(record, *holds, paths, requesterSid)) {
        record.stdoutPipe->close();
        record.stderrPipe->close();
        record.log.error("Step 5: FAILED to start Clash: " + changed->substr(std::string_view(kFailedPrefix).size()));
        return CommandResult::refused(Refusal(RefusalCode::NotTrusted, std::move(*changed)));
    }
    info(record, "Command: " + loggedExcerpt(paths.binary + " -d " + paths.configDir + " -f " + paths.config,
                                             kLoggedRequestLimit));
    Result<LaunchedCore> launched = launchCommand(*launch, *command);
    if (launched.failed()) {
        record.stdoutPipe->close();
        record.stderrPipe->close();
        const std::string& reason = launched.error().message();
        record.log.error("Step 5: FAILED to start Clash: " + reason);
        return startFailed("Failed to start Clash: " + reason);
    }
    if (!launched->warning.empty()) warning(record, launched->warning);
    command->process = std::make_shared<TrackedProcess>(
        std::move(launched->process),
        std::vector<std::shared_ptr<CoreOutputPipe>>{record.stdoutPipe, record.stderrPipe});

    setTracked(record, true, command->process->id());
    record.startTime = record.clock.monotonicNow();
    command->launchedAt = record.startTime;
    info(record, "Step 6: Clash STARTED with NEW PID: " + formatValue(record.pid));
    info(record, "======== MONITORING CLASH OUTPUT ========");
    if (const Error watched = startTasks(record_, command); watched.failed()) {
        return startFailed("Failed to start Clash: " + watched.message());
    }
    info(record, "======== RETURNING SUCCESS, PID=" + formatValue(record.pid) + " ========");
    return CommandResult::succeeded(encodedStatus(true, record.pid, 0));
}

CommandResult CoreManager::stop() {
    Record& record = *record_;
    std::lock_guard lock(record.mutex);
    RealTime coreEnded;
    return stopCoreLocked(record, coreEnded, StopKind::Client);
}

CommandResult CoreManager::shutDown() {
    Record& record = *record_;
    record.refusingStarts.store(true);
    std::unique_lock lock(record.mutex, std::defer_lock);
    if (!lock.try_lock_for(kStopLockWait)) return lockNotTaken(record);
    RealTime coreEnded;
    CommandResult stopped = stopCoreLocked(record, coreEnded, StopKind::Service);
    lock.unlock();
    // The stop has waited for the relays already, within the same bound; what
    // is left is the exit watcher's last line, and relays whose pipes the
    // stop has just closed.
    joinTasksUntil(*record_, coreEnded + kLastLinesBound);
    return stopped;
}

}  // namespace brimlox
