#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/byte_stream.h"

namespace brimlox {

// The service's read end of one of the core's output pipes. One relay reads
// it; the tracked process closes it when its end has been observed.
class CoreOutputPipe {
public:
    virtual ~CoreOutputPipe() = default;

    // Blocks until bytes arrive (Data), every writer has closed its end
    // (EndOfStream), or the read fails (Failed), which is what a read pending
    // during close() or begun after it does.
    virtual ReadOutcome read(std::span<char> buffer) = 0;

    // Cancels a read in progress and makes every later read fail. The system
    // handle is released as soon as no read uses it any more. Safe to call from
    // any thread, more than once.
    virtual void close() noexcept = 0;
};

// What a launch runs: the interpreter, the command line handed to it, where
// and with which environment.
struct CoreLaunchSpec {
    std::string program;           // looked up through the service's own search path
    std::string commandLine;       // the line the system receives
    std::string workingDirectory;  // empty: the service's own
    std::vector<std::string> environment;
};

// A launched process as the platform sees it. Terminate may run while another
// thread is blocked in waitForExit; waitForExit is called by one thread at a
// time, and the object is destroyed only after that call has returned.
class CoreProcessHandle {
public:
    virtual ~CoreProcessHandle() = default;
    virtual std::int64_t id() const = 0;
    // Ends the process, and whatever it started, at once with exit code 1.
    virtual Error terminate() = 0;
    // Blocks until the process has ended; its exit code.
    virtual Result<std::uint32_t> waitForExit() = 0;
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
};

enum class FileStatus { Exists, Missing, Unknown };

// Everything the core manager asks of the operating system, so that its logic
// runs and is tested against a fake.
class CorePlatform {
public:
    virtual ~CorePlatform() = default;

    virtual Result<std::shared_ptr<CoreOutputPipe>> createOutputPipe() = 0;
    // Starts the core with its standard output and standard error on the two
    // pipes and standard input on the null device. On return, success or not,
    // the child's ends of both pipes are closed in the service.
    virtual Result<LaunchedCore> launch(const CoreLaunchSpec& spec, CoreOutputPipe& standardOutput,
                                        CoreOutputPipe& standardError) = 0;
    // Runs a tool found through the service's search path and waits for it.
    virtual ToolRun runTool(std::string_view program, const std::vector<std::string>& arguments) = 0;

    // Missing only when the system says file, path or network path not found.
    virtual FileStatus fileStatus(const std::string& path) = 0;
    virtual Result<std::string> readWholeFile(const std::string& path) = 0;
    // Creates the file as an ordinary writable one.
    virtual Error writeWholeFile(const std::string& path, std::string_view bytes) = 0;

    virtual std::vector<std::string> serviceEnvironment() = 0;

    virtual void pause(std::chrono::milliseconds duration) = 0;
    // Waits on `changed` (with `lock` held) until `done()` holds or `timeout`
    // has passed on the platform's monotonic clock. Returns done().
    virtual bool waitFor(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;

    // Runs a task on a thread of its own that nobody joins.
    virtual void startDetached(std::function<void()> task) = 0;
};

}  // namespace brimlox
