/*
 * Runs a system tool to its end and gathers its output and exit code. The order is fixed: launch,
 * close our write end, drain the pipe, then wait for the process. A failure at any step but the
 * reading is put in launchError and returned at once, with whatever output had been collected by
 * then.
 */
#include "core/tool_run_win.h"

#include <windows.h>

#include "base/system_error_win.h"
#include "base/text.h"
#include "base/unique_handle_win.h"
#include "core/command_line.h"
#include "core/process_launch_win.h"

namespace brimlox {
namespace {

// Reads until ReadFile fails, as it does once the last write end is closed and the pipe is empty.
std::string drain(HANDLE readEnd) {
    std::string output;
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) output.append(chunk, got);
    return output;
}

}  // namespace

ToolRun runSystemTool(std::string_view program, const std::vector<std::string>& arguments) {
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
    // Just the write end is made inheritable; the read end stays with this process.
    if (!::CreatePipe(readEnd.put(), writeEnd.put(), nullptr, 0) ||
        !::SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        run.launchError = lastSystemError();
        return run;
    }
    // The program's own path goes first, as a program expects to find its name ahead of its
    // arguments.
    std::vector<std::string> commandLine{fromWide(*path)};
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
    Result<LaunchedProcess> launched =
        createProcessWithStandardHandles(*path, toWide(joinCommandLine(commandLine)), nullptr, std::wstring(),
                                         ChildStandardHandles{nullInput->get(), writeEnd.get(), writeEnd.get()}, 0);
    // While this copy stayed open the pipe would never report its end, and drain would block
    // forever.
    writeEnd.reset();
    if (launched.failed()) {
        run.launchError = launched.error();
        return run;
    }
    // Draining comes before the wait: a tool that fills the pipe blocks until someone reads, so
    // waiting first could deadlock.
    run.output = drain(readEnd.get());
    DWORD code = 0;
    if (::WaitForSingleObject(launched->process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(launched->process.get(), &code)) {
        run.launchError = lastSystemError();
        return run;
    }
    run.exitCode = code;
    return run;
}

}  // namespace brimlox
