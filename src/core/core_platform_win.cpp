#include "core/core_platform_win.h"

#include <windows.h>

#include <thread>

#include "base/detached_thread_win.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/command_line.h"
#include "core/output_pipe_win.h"
#include "core/process_launch_win.h"

namespace brimlox {
namespace {

// The interpreter and what it runs, held in one job object, so a forced
// termination ends the core and its children along with the interpreter.
// The job is not killed on close: a core started from a console session must
// be able to outlive this process.
class WindowsCoreProcess final : public CoreProcessHandle {
public:
    WindowsCoreProcess(LaunchedProcess launched, UniqueHandle job)
        : process_(std::move(launched.process)), job_(std::move(job)), id_(launched.id) {}

    std::int64_t id() const override { return id_; }

    Error terminate() override {
        constexpr UINT kForcedExitCode = 1;
        const BOOL ended = job_ ? ::TerminateJobObject(job_.get(), kForcedExitCode)
                                : ::TerminateProcess(process_.get(), kForcedExitCode);
        return ended ? Error{} : lastSystemError();
    }

    Result<std::uint32_t> waitForExit() override {
        if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return lastSystemError();
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return lastSystemError();
        return std::uint32_t{code};
    }

private:
    UniqueHandle process_;
    UniqueHandle job_;  // empty when the process could not be put into a job
    const DWORD id_;
};

// Puts a suspended process into a new job. The text of the failure when it
// cannot; the launch goes on without the job then.
Result<UniqueHandle> placeInJob(HANDLE process) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return lastSystemError();
    if (!::AssignProcessToJobObject(job.get(), process)) return lastSystemError();
    return job;
}

std::string drain(HANDLE readEnd) {
    std::string output;
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) output.append(chunk, got);
    return output;
}

bool isNotFound(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_NETPATH;
}

}  // namespace

Result<std::shared_ptr<CoreOutputPipe>> WindowsCorePlatform::createOutputPipe() {
    Result<std::shared_ptr<WindowsOutputPipe>> pipe = WindowsOutputPipe::create(++pipeSerial_);
    if (pipe.failed()) return pipe.error();
    return std::shared_ptr<CoreOutputPipe>(std::move(*pipe));
}

Result<LaunchedCore> WindowsCorePlatform::launch(const CoreLaunchSpec& spec, CoreOutputPipe& standardOutput,
                                                 CoreOutputPipe& standardError) {
    auto& out = static_cast<WindowsOutputPipe&>(standardOutput);
    auto& err = static_cast<WindowsOutputPipe&>(standardError);
    // The child's ends must be closed here whatever happens: while we hold
    // one, the relay would never see the end of the stream.
    ScopeExit closeChildEnds([&] {
        out.closeWriteEnd();
        err.closeWriteEnd();
    });

    Result<std::wstring> interpreter = findProgram(spec.program);
    if (interpreter.failed()) return interpreter.error();
    Result<UniqueFileHandle> nullInput = openNullInput();
    if (nullInput.failed()) return nullInput.error();

    const std::wstring environment = environmentBlock(spec.environment);
    Result<LaunchedProcess> launched = createProcessWithStandardHandles(
        *interpreter, toWide(spec.commandLine), &environment, toWide(spec.workingDirectory),
        ChildStandardHandles{nullInput->get(), out.writeEnd(), err.writeEnd()}, CREATE_SUSPENDED);
    if (launched.failed()) return launched.error();

    LaunchedCore result;
    UniqueHandle job;
    if (Result<UniqueHandle> joined = placeInJob(launched->process.get()); joined.ok()) {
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
    result.process = std::make_unique<WindowsCoreProcess>(std::move(*launched), std::move(job));
    return result;
}

ToolRun WindowsCorePlatform::runTool(std::string_view program, const std::vector<std::string>& arguments) {
    ToolRun run;
    Result<std::wstring> path = findProgram(program);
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

FileStatus WindowsCorePlatform::fileStatus(const std::string& path) {
    if (::GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return FileStatus::Exists;
    return isNotFound(::GetLastError()) ? FileStatus::Missing : FileStatus::Unknown;
}

Result<std::string> WindowsCorePlatform::readWholeFile(const std::string& path) {
    UniqueFileHandle file(::CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return lastSystemError();
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    for (;;) {
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) return lastSystemError();
        if (got == 0) return bytes;
        bytes.append(chunk, got);
    }
}

Error WindowsCorePlatform::writeWholeFile(const std::string& path, std::string_view bytes) {
    // CREATE_NEW: a file that appeared since the check is left alone.
    UniqueFileHandle file(
        ::CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return lastSystemError();
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return lastSystemError();
        bytes.remove_prefix(written);
    }
    return {};
}

std::vector<std::string> WindowsCorePlatform::serviceEnvironment() {
    std::vector<std::string> environment;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return environment;
    ScopeExit freeBlock([block] { ::FreeEnvironmentStringsW(block); });
    for (const wchar_t* entry = block; *entry != L'\0';) {
        const std::wstring_view text(entry);
        environment.push_back(fromWide(text));
        entry += text.size() + 1;
    }
    return environment;
}

void WindowsCorePlatform::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool WindowsCorePlatform::waitFor(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                                  std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    return changed.wait_for(lock, timeout, done);
}

void WindowsCorePlatform::startDetached(std::function<void()> task) {
    try {
        Error failure = startDetachedThread(std::move(task));
        // No thread could be made: the task is dropped.
        (void)failure;
    } catch (...) {
        // No memory for the task's thread: the task is dropped.
    }
}

WindowsCorePlatform& windowsCorePlatform() {
    static WindowsCorePlatform platform;
    return platform;
}

}  // namespace brimlox
