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

#include "base/constants.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/console_interrupt_win.h"
#include "core/core_manager.h"
#include "core/core_platform_win.h"
#include "service/event_log_sink_win.h"
#include "service/service_mode_win.h"
#include "support/forwarding_core_platform_win.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

// Every line goes to the event log and, as "level: message", to the file.
class CopyingSink final : public LogSink {
public:
    CopyingSink(LogSink& inner, const std::wstring& path)
        : inner_(inner),
          file_(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

    void write(LogLevel level, LogSource source, std::string_view m) override {
        copy(testsupport::levelWord(level), m);
        inner_.write(level, source, m);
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
class HoldingCorePlatform final : public testsupport::ForwardingCorePlatform {
public:
    explicit HoldingCorePlatform(std::wstring marker) : marker_(std::move(marker)) {}

    void pause(std::chrono::milliseconds duration) override {
        if (::GetFileAttributesW(marker_.c_str()) != INVALID_FILE_ATTRIBUTES) ::Sleep(INFINITE);
        inner_.pause(duration);
    }

private:
    const std::wstring marker_;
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
