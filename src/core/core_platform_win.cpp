#include "core/core_platform_win.h"

#include <windows.h>

#include <new>

#include "base/deadline.h"
#include "base/owned_thread_win.h"
#include "base/scope_exit.h"
#include "base/set_once_flag.h"
#include "base/own_executable_win.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "core/core_files_win.h"
#include "core/file_security_win.h"
#include "core/held_path_win.h"
#include "core/system_text_win.h"
#include "core/tool_run_win.h"
#include "core/win_path.h"

namespace brimlox {

std::unique_ptr<CoreLaunch> WindowsCorePlatform::newLaunch() { return newWindowsLaunch(); }

std::unique_ptr<WindowsCoreLaunch> WindowsCorePlatform::newWindowsLaunch() {
    return std::make_unique<WindowsCoreLaunch>(pipeSerial_, lifetime_.load(), exitWatch_);
}

ToolRun WindowsCorePlatform::runTool(std::string_view program, const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeLimit) {
    return runSystemTool(program, arguments, timeLimit);
}

FileStatus WindowsCorePlatform::fileStatus(const std::string& path) { return queryFileStatus(path); }

Result<std::string> WindowsCorePlatform::fullPath(const std::string& path) { return queryFullPath(path); }

Result<std::string> WindowsCorePlatform::resolvedPath(const std::string& fullPath) {
    return queryResolvedPath(fullPath);
}

Result<std::unique_ptr<HeldPath>> WindowsCorePlatform::holdPath(const std::string& fullPath, ObjectKind kind) {
    return holdFileOrFolder(fullPath, kind);
}

Result<std::vector<NamedProcess>> WindowsCorePlatform::processesNamed(const std::string& imageName) {
    return listProcessesNamed(imageName);
}

bool WindowsCorePlatform::isOnNetworkDrive(const std::string& fullPath) { return brimlox::isOnNetworkDrive(fullPath); }

std::string WindowsCorePlatform::windowsFolder() { return systemWindowsFolder(); }

bool WindowsCorePlatform::sameName(std::string_view a, std::string_view b) { return sameFileName(a, b); }

Result<std::string> WindowsCorePlatform::readWholeFile(const std::string& path) { return readFileBytes(path); }

Error WindowsCorePlatform::writeWholeFile(const std::string& path, std::string_view bytes) {
    return writeNewFile(path, bytes);
}

Error WindowsCorePlatform::moveFileNoReplace(const std::string& from, const std::string& to) {
    return moveWithoutReplacing(from, to);
}

Error WindowsCorePlatform::removeFile(const std::string& path) { return deleteFile(path); }

Result<ObjectSecurity> WindowsCorePlatform::objectSecurity(const std::string& path) { return readObjectSecurity(path); }

bool WindowsCorePlatform::isArm64Machine() { return nativeMachineIsArm64(); }

// The namespace must be spelled out: the bare name would find this member and call itself without
// end.
std::string WindowsCorePlatform::accountName(const std::string& sid) { return brimlox::accountName(sid); }

std::vector<std::string> WindowsCorePlatform::serviceEnvironment() { return currentEnvironment(); }

std::int64_t WindowsCorePlatform::serviceProcessId() { return ::GetCurrentProcessId(); }

std::string WindowsCorePlatform::serviceImageName() {
    Result<std::wstring> path = ownExecutablePath();
    if (path.failed()) return std::string();
    return pathBaseName(fromWide(*path));
}

const OemTextDecoder& WindowsCorePlatform::oemTextDecoder() { return windowsOemDecoder(); }

void WindowsCorePlatform::pause(std::chrono::milliseconds duration) { systemClock().sleepFor(duration); }

namespace {

// An owned thread that also tells when its task has returned, on a flag
// waited for on the manager's clock: the thread's own handle can be waited
// for only in real time.
class WindowsCoreThread final : public CoreThread {
public:
    WindowsCoreThread(OwnedThread thread, std::shared_ptr<SetOnceFlag> taskReturn)
        : thread_(std::move(thread)), taskReturn_(std::move(taskReturn)) {}

    bool finished() const override { return taskReturn_->isSet(); }
    // Once the task has returned, the thread is on its way out and its end
    // takes a moment; the bound only keeps a thread that hangs there owned.
    bool joinUntil(Clock& clock, MonotonicTime deadline) override {
        return taskReturn_->waitUntil(clock, deadline) && thread_.join(kLongestSingleWait);
    }

private:
    OwnedThread thread_;  // joined by its destructor
    std::shared_ptr<SetOnceFlag> taskReturn_;
};

}  // namespace

Result<std::unique_ptr<CoreThread>> WindowsCorePlatform::startThread(std::function<void()> task) {
    try {
        auto taskReturn = std::make_shared<SetOnceFlag>();
        Result<OwnedThread> thread = OwnedThread::start([task = std::move(task), taskReturn] {
            const ScopeExit markReturned([&] { taskReturn->set(); });
            task();
        });
        if (thread.failed()) return thread.error();
        return std::unique_ptr<CoreThread>(std::make_unique<WindowsCoreThread>(std::move(*thread), taskReturn));
    } catch (const std::bad_alloc&) {
        return Error::failure("Out of memory for a new thread");
    }
}

WindowsCorePlatform& windowsCorePlatform() {
    // Built on the first call; the language makes concurrent first calls wait for that one
    // construction.
    static WindowsCorePlatform platform;
    return platform;
}

}  // namespace brimlox
