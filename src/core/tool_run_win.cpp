#include "core/tool_run_win.h"

#include <windows.h>

#include <algorithm>

#include "base/deadline.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "base/text.h"
#include "base/unique_handle_win.h"
#include "core/command_line.h"
#include "core/process_launch_win.h"

namespace brimlox {
namespace {

// How often the output is looked at while the tool runs. The pipe is
// anonymous, so it cannot be waited on with a time limit; a tool run is
// short and rare, so polling it costs nothing worth a thread.
constexpr DWORD kPollInterval = 20;

// Appends what the pipe holds now, without waiting for more; false once
// every writer has closed its end.
bool takeAvailable(HANDLE readEnd, std::string& output) {
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        char chunk[4096];
        DWORD got = 0;
        if (!::ReadFile(readEnd, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr)) return false;
        output.append(chunk, got);
    }
}

// Collects the output until the tool has ended and its output is drained,
// or the time limit has passed; whether the tool ended in time. A process
// the tool started could hold the write end after the tool has ended: what
// it writes later is not waited for.
bool collectUntilEnded(HANDLE process, HANDLE readEnd, std::chrono::milliseconds timeLimit, std::string& output) {
    SystemClock& clock = systemClock();
    const MonotonicTime deadline = clock.monotonicNow() + std::max(timeLimit, std::chrono::milliseconds::zero());
    bool open = true;
    for (;;) {
        if (open) open = takeAvailable(readEnd, output);
        const DWORD left = waitMillisecondsUntil(deadline, clock.monotonicNow());
        if (::WaitForSingleObject(process, std::min(left, kPollInterval)) == WAIT_OBJECT_0) {
            if (open) takeAvailable(readEnd, output);
            return true;
        }
        if (left == 0) return false;
    }
}

}  // namespace

ToolRun runSystemTool(std::string_view program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeLimit) {
    ToolRun run;
    Result<std::wstring> path = systemProgramPath(program);
    if (path.failed()) {
        run.launchError = path.error();
        return run;
    }
    Result<UniqueFileHandle> nullInput = openNullInput();
    if (nullInput.failed()) {
        run.launchError = nullInput.error();
        return run;
    }
    // One pipe for both streams keeps the tool's lines in the order written.
    UniqueHandle readEnd, writeEnd;
    if (!::CreatePipe(readEnd.put(), writeEnd.put(), nullptr, 0) ||
        !::SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        run.launchError = lastSystemError();
        return run;
    }
    std::vector<std::string> commandLine{fromWide(*path)};
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
    Result<LaunchedProcess> launched =
        createProcessWithStandardHandles(*path, toWide(joinCommandLine(commandLine)), nullptr, std::wstring(),
                                         ChildStandardHandles{nullInput->get(), writeEnd.get(), writeEnd.get()}, 0);
    writeEnd.reset();
    if (launched.failed()) {
        run.launchError = launched.error();
        return run;
    }
    if (!collectUntilEnded(launched->process.get(), readEnd.get(), timeLimit, run.output)) {
        // A tool that hangs must not hold the start, and the manager's lock
        // with it, for ever. Ending it is not waited for either: a process
        // that cannot be ended is left to the system.
        ::TerminateProcess(launched->process.get(), 1);
        run.timedOut = true;
        return run;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(launched->process.get(), &code)) {
        run.launchError = lastSystemError();
        return run;
    }
    run.exitCode = code;
    return run;
}

}  // namespace brimlox
