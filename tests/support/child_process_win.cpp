#include "support/child_process_win.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/system_error_win.h"
#include "support/win_test_files.h"

namespace brimlox::testsupport {

struct ChildProcess::Capture {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string bytes;   // guarded by mutex
    bool ended = false;  // guarded by mutex
};

namespace {

// Quotes one argument by the rule CommandLineToArgvW reverses.
std::string quoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

void drain(UniqueHandle readEnd, std::shared_ptr<ChildProcess::Capture> capture) {
    char chunk[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
        std::lock_guard lock(capture->mutex);
        capture->bytes.append(chunk, got);
        capture->changed.notify_all();
    }
    std::lock_guard lock(capture->mutex);
    capture->ended = true;
    capture->changed.notify_all();
}

std::string wholeCapture(const ChildProcess::Capture& capture) {
    std::unique_lock lock(capture.mutex);
    capture.changed.wait_for(lock, std::chrono::seconds(30), [&] { return capture.ended; });
    return capture.bytes;
}

}  // namespace

std::string toWindowsPath(const std::string& buildPath) {
    // A Windows path ("C:\...") is used as it is.
    if (buildPath.empty() || buildPath.front() != '/') return buildPath;
    return testsupport::windowsPathOfBuildFile(buildPath);
}

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
    std::string commandLine = quoteArgument(program);
    for (const std::string& arg : args) commandLine += " " + quoteArgument(arg);
    return startCommandLine(std::wstring(), toWide(commandLine), Options{});
}

Result<ChildProcess> ChildProcess::startCommandLine(const std::wstring& application, std::wstring commandLine,
                                                    const Options& options) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle outRead, outWrite, errRead, errWrite;
    if (!::CreatePipe(outRead.put(), outWrite.put(), &inheritable, 0)) return lastSystemError();
    if (!::CreatePipe(errRead.put(), errWrite.put(), &inheritable, 0)) return lastSystemError();
    ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);

    // Only the two write ends pass to the child.
    HANDLE inherited[] = {outWrite.get(), errWrite.get()};
    SIZE_T attributeSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<std::uint64_t> attributeStorage((attributeSize + 7) / 8);
    auto* storage = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
    if (!::InitializeProcThreadAttributeList(storage, 1, 0, &attributeSize)) return lastSystemError();
    const InitializedAttributeList attributes(storage);
    if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr))
        return lastSystemError();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = outWrite.get();
    startup.StartupInfo.hStdError = errWrite.get();
    startup.lpAttributeList = attributes.get();
    PROCESS_INFORMATION info{};
    const wchar_t* const applicationName = application.empty() ? nullptr : application.c_str();
    const wchar_t* const directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    std::wstring environment = options.environment;
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | options.creationFlags;
    if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    if (!::CreateProcessW(applicationName, commandLine.data(), nullptr, nullptr, TRUE, flags,
                          environment.empty() ? nullptr : environment.data(), directory, &startup.StartupInfo, &info))
        return lastSystemError();
    UniqueHandle thread(info.hThread);

    ChildProcess child;
    child.process_ = UniqueHandle(info.hProcess);
    child.processId_ = info.dwProcessId;
    child.output_ = std::make_shared<Capture>();
    child.error_ = std::make_shared<Capture>();
    outWrite.reset();
    errWrite.reset();
    std::thread(drain, std::move(outRead), child.output_).detach();
    std::thread(drain, std::move(errRead), child.error_).detach();
    return child;
}

ChildProcess::~ChildProcess() { terminate(); }

void ChildProcess::terminate() {
    if (!process_) return;
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_.get(), 1);
        ::WaitForSingleObject(process_.get(), 10'000);
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(output_->mutex);
    return output_->changed.wait_for(lock, timeout, [&] { return output_->bytes.find(text) != std::string::npos; });
}

std::optional<DWORD> ChildProcess::waitForExit(std::chrono::milliseconds timeout) const {
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return {};
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return code;
}

std::string ChildProcess::outputSoFar() const {
    std::lock_guard lock(output_->mutex);
    return output_->bytes;
}

std::string ChildProcess::standardOutput() const { return wholeCapture(*output_); }

std::string ChildProcess::standardError() const { return wholeCapture(*error_); }

}  // namespace brimlox::testsupport
