#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/file_trust.h"
#include "base/read_outcome.h"

namespace brimlox {

// The service's read end of one of the core's output pipes. One relay reads
// it; the tracked process closes it when the core's end has been observed.
class CoreOutputPipe {
public:
    virtual ~CoreOutputPipe() = default;

    // Blocks until bytes arrive (Data), every writer has closed its end
    // (EndOfStream), or the read fails (Failed). After close(), reads no
    // longer wait: they hand out what the pipe held at the moment of the
    // close, then fail.
    virtual ReadOutcome read(std::span<char> buffer) = 0;

    // Ends reading without losing what the core had written by then: a read
    // waiting for more is abandoned, later reads drain what was in the pipe
    // and then fail. The system handle is released once nothing is left to
    // drain and no read uses it. Safe to call from any thread, more than once.
    virtual void close() noexcept = 0;
};

// What a launch runs: the interpreter, the command line handed to it, where
// and with which environment.
struct CoreLaunchSpec {
    std::string program;           // a program of the system directory
    std::string commandLine;       // the line the system receives
    std::string workingDirectory;  // empty: the service's own
    std::vector<std::string> environment;
};

// No time limit for CoreProcessHandle::waitForAllEnded.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

// Takes the interpreter's end (its exit code, or why it cannot be read) from
// the platform, on the one thread on which the platform watches the end of
// every core it launched. It must not block that thread: when what it needs
// is held by someone else (a lock), it returns false without doing anything
// lasting, and the platform hands the same end over again a moment later,
// until it returns true.
using ExitHandOff = std::function<bool(const Result<std::uint32_t>& outcome)>;

// A launched process as the platform sees it: the interpreter, and with it
// everything it starts. terminate and interrupt may run while another thread
// is blocked in waitForExit or waitForAllEnded; each wait is called by one
// thread at a time, and the object is destroyed only after they returned.
class CoreProcessHandle {
public:
    virtual ~CoreProcessHandle() = default;
    virtual std::int64_t id() const = 0;
    // Ends the process, and whatever it started, at once with exit code 1.
    virtual Error terminate() = 0;
    // Asks the process, and whatever it started, to end (a console Ctrl+C).
    // Returns once the request has been delivered; why not, when it could not.
    virtual Error interrupt() = 0;
    // Blocks until the interpreter has ended; its exit code.
    virtual Result<std::uint32_t> waitForExit() = 0;
    // Blocks until the interpreter and every process it started have ended,
    // or `timeout` has passed (on the platform's monotonic clock); whether
    // they have.
    virtual bool waitForAllEnded(std::chrono::milliseconds timeout) = 0;
    // What of it still runs, for a message: each process's image name and
    // identifier ("cmd.exe (PID 4100), core.exe (PID 4104)"); empty when
    // nothing runs or it cannot be told.
    virtual std::string stillRunning() = 0;
    // Ends what the interpreter started and left running once it has ended
    // itself; how many processes there were to end (0: nothing was left).
    virtual int endLeftovers() = 0;
    // Has the platform hand the interpreter's end to `handOff` once it has
    // ended (at once when it has already), so that no thread of the caller's
    // waits for it. Called at most once. False, and `handOff` is dropped
    // unused, when the platform cannot tell of this process's end (a launch
    // that went on without its job): then a wait (waitForExit) must tell.
    virtual bool tellExit(ExitHandOff handOff) = 0;
};

struct LaunchedCore {
    std::unique_ptr<CoreProcessHandle> process;
    // Non-empty when the launch went ahead in a weaker form worth a warning.
    std::string warning;
};

// A run of a system tool to its end.
struct ToolRun {
    Error launchError;  // set when the tool did not start
    std::uint32_t exitCode = 0;
    std::string output;  // standard output and standard error, in the order written
    // The tool had not ended within its time limit and was ended by force;
    // exitCode is then meaningless.
    bool timedOut = false;
};

// Folder: the path names a folder, which exists too but is no file.
enum class FileStatus { Exists, Folder, Missing, Unknown };

// A process found by its image name.
struct NamedProcess {
    std::int64_t id = 0;
    // The full path of the file it runs (QueryFullProcessImageNameW); empty
    // when the system will not tell (a process the service may not open, or
    // one that ended meanwhile).
    std::string imagePath;
    // Keeps the process open while anyone has this: the system gives a
    // process's identifier to no other process while a handle to it is
    // open, so the identifier names this process until the hold goes. Null
    // when it could not be opened.
    std::shared_ptr<const void> hold;
};

// A file or folder held open from a start's checks to its launch. It was
// opened without delete sharing, so while this lives nobody can delete,
// rename or replace it (nor a folder on its way, on NTFS); others may still
// open, read and write it. What is read through it is the object checked,
// whatever its name has come to mean meanwhile.
class HeldPath {
public:
    virtual ~HeldPath() = default;
    // The owner and access list of the object held, read through its handle.
    virtual Result<ObjectSecurity> security() = 0;
    // Reads a held file from `offset` into `buffer`: how many bytes it read,
    // 0 at the end of the file. Fails for a folder.
    virtual Result<std::size_t> read(std::uint64_t offset, std::span<char> buffer) = 0;
};

// Windows console programs write to a pipe in the system's OEM code page
// (cmd.exe's own messages, taskkill's localised results, many cores), not
// in UTF-8. This turns such bytes into UTF-8 text.
class OemTextDecoder {
public:
    virtual ~OemTextDecoder() = default;
    virtual std::string toUtf8(std::string_view oemBytes) const = 0;
};

// One launch of the core, in steps, so that each failure is reported on its
// own: the two output pipes are made first, then the core is started on them.
// The launch keeps the pipes as it made them, with the child's ends that only
// it hands to the core.
class CoreLaunch {
public:
    virtual ~CoreLaunch() = default;

    // The service's read end of the pipe made for the core's standard output,
    // or standard error. Each is made once per launch.
    virtual Result<std::shared_ptr<CoreOutputPipe>> createStandardOutput() = 0;
    virtual Result<std::shared_ptr<CoreOutputPipe>> createStandardError() = 0;

    // Starts the core with its standard output and standard error on those
    // pipes and standard input on the null device, with a console of its own
    // that has no window. On return, success or not, the child's ends of both
    // pipes are closed in the service. Fails, starting nothing, when a pipe
    // was not made.
    virtual Result<LaunchedCore> start(const CoreLaunchSpec& spec) = 0;
};

// Work of a launch that its owner waits for before it lets go of what the
// work uses: a task on a thread, or an end that the platform is to hand over.
class CoreTask {
public:
    virtual ~CoreTask() = default;
    // Whether the work is done; a join then takes no more than a moment.
    virtual bool finished() const = 0;
    // Waits for the work to be done until `deadline` on `clock` (kNoDeadline
    // for no limit); whether it is.
    virtual bool joinUntil(Clock& clock, MonotonicTime deadline) = 0;
};

// A task on a thread of its own. The thread belongs to this object:
// destroying it waits for the task to return, so whatever the task uses must
// outlive it. finished() may be true while the thread is still on its way out.
class CoreThread : public CoreTask {};

// Everything the core manager asks of the operating system, so that its logic
// runs and is tested against a fake.
class CorePlatform {
public:
    virtual ~CorePlatform() = default;

    // A launch of the core, which makes its two output pipes and then starts
    // the core on them. It lives no longer than the platform.
    virtual std::unique_ptr<CoreLaunch> newLaunch() = 0;
    // Runs a tool of the system directory and waits for it, at most
    // `timeLimit` (on the platform's monotonic clock): a tool still running
    // then is ended, and the run says so (timedOut).
    virtual ToolRun runTool(std::string_view program, const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeLimit) = 0;

    // Missing when the system says the path cannot exist: not found, a name
    // that no file can have, a drive or share that does not exist.
    virtual FileStatus fileStatus(const std::string& path) = 0;
    // The path as the system makes it full before it opens it (the elements
    // "." and "..", the trailing dots and blanks that the system drops, short
    // names of existing elements written long), for a path that is full
    // already. What the checks compare and the launch runs.
    virtual Result<std::string> fullPath(const std::string& path) = 0;
    // The path of the file itself, once the links on the way (junctions,
    // symbolic links) are followed: a share it leads to is written
    // "\\host\share\...". Fails when the file cannot be opened.
    virtual Result<std::string> resolvedPath(const std::string& fullPath) = 0;
    // Opens a file or a folder, as `kind` says, and holds it open (see
    // HeldPath). Fails when it cannot be opened or is not of that kind.
    virtual Result<std::unique_ptr<HeldPath>> holdPath(const std::string& fullPath, ObjectKind kind) = 0;
    // The processes other than the service's own whose image file name is
    // `imageName`, compared as the file system compares names, each with the
    // file it runs and a hold on it. Fails when the system will not list
    // the processes.
    virtual Result<std::vector<NamedProcess>> processesNamed(const std::string& imageName) = 0;
    // Whether a full path lies on a drive that the system reaches over the
    // network (a mapped share).
    virtual bool isOnNetworkDrive(const std::string& fullPath) = 0;
    // The Windows folder (%SystemRoot%), as a full path.
    virtual std::string windowsFolder() = 0;
    // Whether two file or folder names are the same name to the file system,
    // which ignores letter case.
    virtual bool sameName(std::string_view a, std::string_view b) = 0;
    virtual Result<std::string> readWholeFile(const std::string& path) = 0;
    // Creates the file as an ordinary writable one; fails when a file of that
    // name exists already. A write that fails part-way removes the file it
    // created, so nothing of it is left.
    virtual Error writeWholeFile(const std::string& path, std::string_view bytes) = 0;
    // Renames a file within its volume; fails, and changes nothing, when a
    // file of the new name exists.
    virtual Error moveFileNoReplace(const std::string& from, const std::string& to) = 0;
    virtual Error removeFile(const std::string& path) = 0;
    // The owner and access list of a file or a folder.
    virtual Result<ObjectSecurity> objectSecurity(const std::string& path) = 0;
    // Whether this machine is an arm64 one, which runs arm64 programs besides
    // x64 ones.
    virtual bool isArm64Machine() = 0;
    // An account as its name reads ("NT AUTHORITY\Authenticated Users"), or
    // its SID text when the name cannot be looked up.
    virtual std::string accountName(const std::string& sid) = 0;

    virtual std::vector<std::string> serviceEnvironment() = 0;
    // The service's own process: its identifier and its image name.
    virtual std::int64_t serviceProcessId() = 0;
    virtual std::string serviceImageName() = 0;

    virtual const OemTextDecoder& oemTextDecoder() = 0;

    virtual void pause(std::chrono::milliseconds duration) = 0;

    // Runs a task on a thread of its own, owned by the caller. Fails, without
    // running the task, when no thread can be made.
    virtual Result<std::unique_ptr<CoreThread>> startThread(std::function<void()> task) = 0;
};

}  // namespace brimlox
