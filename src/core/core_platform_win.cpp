#include "core/core_platform_win.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <new>
#include <thread>

#include "base/detached_thread_win.h"
#include "base/own_executable_win.h"
#include "base/scope_exit.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/command_line.h"
#include "core/console_interrupt_win.h"
#include "core/output_pipe_win.h"
#include "core/process_launch_win.h"

namespace brimlox {
namespace {

// How long the Ctrl+C helper may take; it usually needs well under 100 ms.
constexpr std::chrono::milliseconds kInterruptHelperBound{3000};

// The key under which the job reports on its completion port.
constexpr ULONG_PTR kJobKey = 1;

// The job that holds the interpreter and everything it starts, and the port
// on which the job reports that its last process has ended.
struct CoreJob {
    UniqueHandle job;
    UniqueHandle port;
};

// A wait of at most `timeout` as the system takes it; kNoTimeLimit is INFINITE.
DWORD systemTimeout(std::chrono::milliseconds timeout) {
    if (timeout == kNoTimeLimit) return INFINITE;
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1));
}

// The interpreter and what it runs, held in one job object, so a forced
// termination ends the core and its children along with the interpreter,
// and a stop can tell when the last of them has ended. The job is not
// killed on close: a core started from a console session must be able to
// outlive this process.
class WindowsCoreProcess final : public CoreProcessHandle {
public:
    WindowsCoreProcess(LaunchedProcess launched, CoreJob job)
        : process_(std::move(launched.process)), job_(std::move(job)), id_(launched.id) {}

    std::int64_t id() const override { return id_; }

    Error terminate() override {
        constexpr UINT kForcedExitCode = 1;
        const BOOL ended = job_.job ? ::TerminateJobObject(job_.job.get(), kForcedExitCode)
                                    : ::TerminateProcess(process_.get(), kForcedExitCode);
        return ended ? Error{} : lastSystemError();
    }

    // The interpreter's console is the core's: every process on it gets the
    // Ctrl+C. The process handle held here keeps the identifier from being
    // reused meanwhile.
    Error interrupt() override { return sendConsoleInterrupt(id_, kInterruptHelperBound); }

    Result<std::uint32_t> waitForExit() override {
        if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return lastSystemError();
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return lastSystemError();
        return std::uint32_t{code};
    }

    bool waitForAllEnded(std::chrono::milliseconds timeout) override {
        if (!job_.job) return ::WaitForSingleObject(process_.get(), systemTimeout(timeout)) == WAIT_OBJECT_0;
        const ULONGLONG start = ::GetTickCount64();
        for (;;) {
            // The port says nothing about a job that was empty already, so
            // the count comes first.
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
            if (::QueryInformationJobObject(job_.job.get(), JobObjectBasicAccountingInformation, &accounting,
                                            sizeof accounting, nullptr) &&
                accounting.ActiveProcesses == 0) {
                return true;
            }
            DWORD wait = INFINITE;
            if (timeout != kNoTimeLimit) {
                const auto elapsed = static_cast<std::chrono::milliseconds::rep>(::GetTickCount64() - start);
                if (elapsed >= timeout.count()) return false;
                wait = systemTimeout(timeout - std::chrono::milliseconds(elapsed));
            }
            DWORD message = 0;
            ULONG_PTR key = 0;
            LPOVERLAPPED detail = nullptr;
            if (::GetQueuedCompletionStatus(job_.port.get(), &message, &key, &detail, wait)) {
                if (key == kJobKey && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return true;
            } else if (detail == nullptr && ::GetLastError() != WAIT_TIMEOUT) {
                // The port itself failed: the interpreter's end is what can
                // still be waited for.
                return ::WaitForSingleObject(process_.get(), wait) == WAIT_OBJECT_0;
            }
        }
    }

private:
    UniqueHandle process_;
    CoreJob job_;  // empty when the process could not be put into a job
    const DWORD id_;
};

// Puts a suspended process into a new job whose port reports its emptying.
// The port is associated before the process is assigned, or the job's
// messages about it could be lost. The text of the failure when it cannot;
// the launch goes on without the job then.
Result<CoreJob> placeInJob(HANDLE process) {
    CoreJob job;
    job.job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job.job) return lastSystemError();
    job.port.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!job.port) return lastSystemError();
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = reinterpret_cast<PVOID>(kJobKey);
    association.CompletionPort = job.port.get();
    if (!::SetInformationJobObject(job.job.get(), JobObjectAssociateCompletionPortInformation, &association,
                                   sizeof association)) {
        return lastSystemError();
    }
    if (!::AssignProcessToJobObject(job.job.get(), process)) return lastSystemError();
    return job;
}

Error writeAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return lastSystemError();
        bytes.remove_prefix(written);
    }
    return {};
}

// Marks a file this process created, through its handle, to go when the
// handle closes: nothing of a write cut short is left, and what goes is the
// file we wrote, whatever has happened to its name meanwhile.
void deleteOnClose(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    (void)::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

std::string drain(HANDLE readEnd) {
    std::string output;
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) output.append(chunk, got);
    return output;
}

class WindowsOemDecoder final : public OemTextDecoder {
public:
    std::string toUtf8(std::string_view oemBytes) const override {
        if (oemBytes.empty()) return std::string();
        const UINT codePage = ::GetOEMCP();
        const int size = static_cast<int>(std::min<std::size_t>(oemBytes.size(), INT_MAX));
        const int length = ::MultiByteToWideChar(codePage, 0, oemBytes.data(), size, nullptr, 0);
        if (length <= 0) return std::string(oemBytes);
        std::wstring wide(static_cast<std::size_t>(length), L'\0');
        ::MultiByteToWideChar(codePage, 0, oemBytes.data(), size, wide.data(), length);
        return fromWide(wide);
    }
};

}  // namespace

FileStatus fileStatusForError(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NET_NAME: return FileStatus::Missing;
    default: return FileStatus::Unknown;
    }
}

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
    result.process = std::make_unique<WindowsCoreProcess>(std::move(*launched), std::move(job));
    return result;
}

ToolRun WindowsCorePlatform::runTool(std::string_view program, const std::vector<std::string>& arguments) {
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
    return fileStatusForError(::GetLastError());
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
    // CREATE_NEW: an existing file, or a link planted under the name, is left
    // alone. DELETE access lets a failed write remove the file it created.
    UniqueFileHandle file(::CreateFileW(toWide(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return lastSystemError();
    const Error written = writeAll(file.get(), bytes);
    if (written.failed()) deleteOnClose(file.get());
    return written;
}

Error WindowsCorePlatform::moveFileNoReplace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing file of the new name
    // stays, and without MOVEFILE_COPY_ALLOWED the move is a rename that
    // either happens whole or not at all.
    if (!::MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), 0)) return lastSystemError();
    return {};
}

Error WindowsCorePlatform::removeFile(const std::string& path) {
    if (!::DeleteFileW(toWide(path).c_str())) return lastSystemError();
    return {};
}

std::vector<std::string> WindowsCorePlatform::serviceEnvironment() {
    std::vector<std::string> environment;
    const UniqueEnvironmentStrings block(::GetEnvironmentStringsW());
    if (!block) return environment;
    for (const wchar_t* entry = block.get(); *entry != L'\0';) {
        const std::wstring_view text(entry);
        environment.push_back(fromWide(text));
        entry += text.size() + 1;
    }
    return environment;
}

std::int64_t WindowsCorePlatform::serviceProcessId() { return ::GetCurrentProcessId(); }

std::string WindowsCorePlatform::serviceImageName() {
    Result<std::wstring> path = ownExecutablePath();
    if (path.failed()) return std::string();
    return fromWide(path->substr(path->find_last_of(L"\\/") + 1));
}

const OemTextDecoder& WindowsCorePlatform::oemTextDecoder() {
    static const WindowsOemDecoder decoder;
    return decoder;
}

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
