#include "core/core_platform_win.h"

#include <windows.h>

#include <new>
#include <thread>

#include "base/detached_thread_win.h"
#include "base/own_executable_win.h"
#include "base/scope_exit.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/command_line.h"
#include "core/core_files_win.h"
#include "core/core_job_win.h"
#include "core/output_pipe_win.h"
#include "core/process_launch_win.h"
#include "core/system_text_win.h"
#include "core/tool_run_win.h"

namespace brimlox {

Result<std::shared_ptr<CoreOutputPipe>> WindowsCorePlatform::createOutputPipe() {
    Result<std::shared_ptr<WindowsOutputPipe>> pipe = WindowsOutputPipe::create(++pipeSerial_);
    if (pipe.failed()) return pipe.error();
    {
        std::lock_guard lock(madeMutex_);
        std::erase_if(made_, [](const std::weak_ptr<WindowsOutputPipe>& made) { return made.expired(); });
        made_.push_back(*pipe);
    }
    return std::shared_ptr<CoreOutputPipe>(std::move(*pipe));
}

std::shared_ptr<WindowsOutputPipe> WindowsCorePlatform::madeHere(const CoreOutputPipe& pipe) {
    std::lock_guard lock(madeMutex_);
    for (const std::weak_ptr<WindowsOutputPipe>& weak : made_) {
        std::shared_ptr<WindowsOutputPipe> made = weak.lock();
        if (made && static_cast<const CoreOutputPipe*>(made.get()) == &pipe) return made;
    }
    return nullptr;
}

Result<LaunchedCore> WindowsCorePlatform::launch(const CoreLaunchSpec& spec, CoreOutputPipe& standardOutput,
                                                 CoreOutputPipe& standardError) {
    const std::shared_ptr<WindowsOutputPipe> out = madeHere(standardOutput);
    const std::shared_ptr<WindowsOutputPipe> err = madeHere(standardError);
    // The child's ends must be closed here whatever happens: while we hold
    // one, the relay would never see the end of the stream.
    ScopeExit closeChildEnds([&] {
        if (out) out->closeWriteEnd();
        if (err) err->closeWriteEnd();
    });
    if (!out || !err) return Error::failure("the output pipes were not made by this platform");

    Result<std::wstring> interpreter = systemProgramPath(spec.program);
    if (interpreter.failed()) return interpreter.error();
    Result<UniqueFileHandle> nullInput = openNullInput();
    if (nullInput.failed()) return nullInput.error();

    const std::wstring environment = environmentBlock(spec.environment);
    // A console of its own, without a window, so that a Ctrl+C can be sent
    // to it alone; in the same process group, since a new group starts with
    // Ctrl+C disabled.
    Result<LaunchedProcess> launched = createProcessWithStandardHandles(
        *interpreter, toWide(spec.commandLine), &environment, toWide(spec.workingDirectory),
        ChildStandardHandles{nullInput->get(), out->writeEnd(), err->writeEnd()}, CREATE_SUSPENDED | CREATE_NO_WINDOW);
    if (launched.failed()) return launched.error();

    LaunchedCore result;
    CoreJob job;
    if (Result<CoreJob> joined = placeInJob(launched->process.get()); joined.ok()) {
        job = std::move(*joined);
    } else {
        result.warning =
            "Could not put the core into a job object, a stop will end only cmd.exe: " + joined.error().message();
    }
    if (::ResumeThread(launched->thread.get()) == static_cast<DWORD>(-1)) {
        const Error resumeError = lastSystemError();
        ::TerminateProcess(launched->process.get(), 1);
        return resumeError;
    }
    launched->thread.reset();
    result.process = holdCoreProcess(std::move(*launched), std::move(job));
    return result;
}

ToolRun WindowsCorePlatform::runTool(std::string_view program, const std::vector<std::string>& arguments) {
    return runSystemTool(program, arguments);
}

FileStatus WindowsCorePlatform::fileStatus(const std::string& path) { return queryFileStatus(path); }

Result<std::string> WindowsCorePlatform::readWholeFile(const std::string& path) { return readFileBytes(path); }

Error WindowsCorePlatform::writeWholeFile(const std::string& path, std::string_view bytes) {
    return writeNewFile(path, bytes);
}

Error WindowsCorePlatform::moveFileNoReplace(const std::string& from, const std::string& to) {
    return moveWithoutReplacing(from, to);
}

Error WindowsCorePlatform::removeFile(const std::string& path) { return deleteFile(path); }

std::vector<std::string> WindowsCorePlatform::serviceEnvironment() { return currentEnvironment(); }

std::int64_t WindowsCorePlatform::serviceProcessId() { return ::GetCurrentProcessId(); }

std::string WindowsCorePlatform::serviceImageName() {
    Result<std::wstring> path = ownExecutablePath();
    if (path.failed()) return std::string();
    return fromWide(path->substr(path->find_last_of(L"\\/") + 1));
}

const OemTextDecoder& WindowsCorePlatform::oemTextDecoder() { return windowsOemDecoder(); }

void WindowsCorePlatform::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Error WindowsCorePlatform::startDetached(std::function<void()> task) {
    try {
        return startDetachedThread(std::move(task));
    } catch (const std::bad_alloc&) {
        return Error::failure("Out of memory for a new thread");
    }
}

WindowsCorePlatform& windowsCorePlatform() {
    static WindowsCorePlatform platform;
    return platform;
}

}  // namespace brimlox
