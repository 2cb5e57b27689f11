// A service executable for the whole-life tests under Wine. This entry goes
// to service mode at once, through the same code as the shipped executable,
// and keeps a copy of every log line in a file beside the executable for the
// test to read: Wine's event log records nothing, and what Wine prints of
// each record on its debug channel is cut after a few hundred bytes. Tests
// that need no more than the records use the shipped executable instead.
//
// The core manager is the real one, on the real Win32 platform, so a test
// can start a core over the pipe and watch the service stop it. One fault
// can be made: while a file "<this executable>.hold-start" exists, a start
// never returns from its step 3 pause, as a start held by a system call
// that hangs. The shipped executable has no such way.
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/constants.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/core_manager.h"
#include "core/console_interrupt_win.h"
#include "core/core_platform_win.h"
#include "service/event_log_sink_win.h"
#include "service/service_mode_win.h"

namespace brimlox {
namespace {

// Every line goes to the event log and, as "level: message", to the file.
class CopyingSink final : public LogSink {
public:
    CopyingSink(LogSink& inner, const std::wstring& path)
        : inner_(inner),
          file_(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

    void info(std::string_view m) override {
        copy("info", m);
        inner_.info(m);
    }
    void warning(std::string_view m) override {
        copy("warn", m);
        inner_.warning(m);
    }
    void error(std::string_view m) override {
        copy("error", m);
        inner_.error(m);
    }
    void close() override {
        copy("close", "");
        inner_.close();
    }

private:
    void copy(const char* level, std::string_view message) {
        const std::string line = std::string(level) + ": " + std::string(message) + "\n";
        std::lock_guard lock(mutex_);
        DWORD written = 0;
        ::WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }

    LogSink& inner_;
    std::mutex mutex_;
    UniqueFileHandle file_;  // guarded by mutex_
};

// The Win32 platform, but for a pause that never ends while the marker
// file exists.
class HoldingCorePlatform final : public CorePlatform {
public:
    explicit HoldingCorePlatform(std::wstring marker) : marker_(std::move(marker)) {}

    std::unique_ptr<CoreLaunch> newLaunch() override { return inner_.newLaunch(); }
    ToolRun runTool(std::string_view program, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds timeLimit) override {
        return inner_.runTool(program, arguments, timeLimit);
    }
    FileStatus fileStatus(const std::string& path) override { return inner_.fileStatus(path); }
    Result<std::string> fullPath(const std::string& path) override { return inner_.fullPath(path); }
    Result<std::string> resolvedPath(const std::string& fullPath) override { return inner_.resolvedPath(fullPath); }
    Result<std::unique_ptr<HeldPath>> holdPath(const std::string& fullPath, ObjectKind kind) override {
        return inner_.holdPath(fullPath, kind);
    }
    Result<std::vector<NamedProcess>> processesNamed(const std::string& imageName) override {
        return inner_.processesNamed(imageName);
    }
    bool isOnNetworkDrive(const std::string& fullPath) override { return inner_.isOnNetworkDrive(fullPath); }
    std::string windowsFolder() override { return inner_.windowsFolder(); }
    bool sameName(std::string_view a, std::string_view b) override { return inner_.sameName(a, b); }
    Result<std::string> readWholeFile(const std::string& path) override { return inner_.readWholeFile(path); }
    Error writeWholeFile(const std::string& path, std::string_view bytes) override {
        return inner_.writeWholeFile(path, bytes);
    }
    Error moveFileNoReplace(const std::string& from, const std::string& to) override {
        return inner_.moveFileNoReplace(from, to);
    }
    Error removeFile(const std::string& path) override { return inner_.removeFile(path); }
    Result<ObjectSecurity> objectSecurity(const std::string& path) override { return inner_.objectSecurity(path); }
    bool isArm64Machine() override { return inner_.isArm64Machine(); }
    std::string accountName(const std::string& sid) override { return inner_.accountName(sid); }
    std::vector<std::string> serviceEnvironment() override { return inner_.serviceEnvironment(); }
    std::int64_t serviceProcessId() override { return inner_.serviceProcessId(); }
    std::string serviceImageName() override { return inner_.serviceImageName(); }
    const OemTextDecoder& oemTextDecoder() override { return inner_.oemTextDecoder(); }
    void pause(std::chrono::milliseconds duration) override {
        if (::GetFileAttributesW(marker_.c_str()) != INVALID_FILE_ATTRIBUTES) ::Sleep(INFINITE);
        inner_.pause(duration);
    }
    Result<std::unique_ptr<CoreThread>> startThread(std::function<void()> task) override {
        return inner_.startThread(std::move(task));
    }

private:
    const std::wstring marker_;
    WindowsCorePlatform& inner_ = windowsCorePlatform();
};

std::wstring ownPath() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

}  // namespace
}  // namespace brimlox

int wmain() {
    using namespace brimlox;
    if (const auto helperExit = runAsConsoleInterruptHelper()) return static_cast<int>(*helperExit);
    ServiceLog serviceLog;
    EventLogSink eventLog;
    if (eventLog.open(kServiceName).failed()) return 0;
    CopyingSink sink(eventLog, ownPath() + L".log");
    SystemClock clock;
    // As the product's service mode does before it serves.
    windowsCorePlatform().endCoresWithThisProcess();
    HoldingCorePlatform platform(ownPath() + L".hold-start");
    CoreManager core(platform, serviceLog, clock);
    runServiceWithLog(serviceLog, sink, core);
    return 0;
}
