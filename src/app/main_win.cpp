// brimlox-tun-service: the service itself, the tool that installs, removes,
// starts and stops it, and a foreground server for diagnosis.
#include <windows.h>

#include <string>
#include <vector>

#include "app/entry.h"
#include "app/globals_win.h"
#include "app/interactive_win.h"
#include "base/constants.h"
#include "base/standard_stream_win.h"
#include "base/system_error_win.h"
#include "core/console_interrupt_win.h"
#include "core/core_platform_win.h"
#include "install/service_commands.h"
#include "install/service_system_win.h"
#include "pipe/pipe_server_win.h"
#include "service/service_mode_win.h"

namespace brimlox {
namespace {

class Win32EntryPlatform final : public EntryPlatform {
public:
    Result<bool> runningInteractively() override { return brimlox::runningInteractively(); }
    bool startedByServiceManager() override { return brimlox::startedByServiceManager(); }
    Error installService() override { return brimlox::installService(system_); }
    Error uninstallService() override { return brimlox::uninstallService(system_); }
    Error startService() override { return brimlox::startService(system_); }
    Error stopService() override { return brimlox::stopService(system_); }
    void runService() override {
        // A service's core must not outlive it; debug mode's may.
        windowsCorePlatform().endCoresWithThisProcess();
        watchCoreExits();
        brimlox::runService(brimlox::serviceLog, coreManager);
    }
    void runPipeServer() override {
        watchCoreExits();
        brimlox::runPipeServer(kPipeName, brimlox::serviceLog, coreManager, &brimlox::serviceLog.history());
    }
    ServiceLog& serviceLog() override { return brimlox::serviceLog; }
    TextOutput& standardOutput() override { return out_; }
    TextOutput& standardError() override { return err_; }
    LocalDateTime localNow() override {
        SYSTEMTIME now{};
        ::GetLocalTime(&now);
        return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    }

private:
    // Before anything is served, so that the count of threads does not grow
    // with the first core. Should it fail, the first core's launch tries
    // again, and a core whose job cannot be watched has a thread of its own.
    static void watchCoreExits() { (void)windowsCorePlatform().startWatchingExits(); }

    Win32ServiceSystem system_;
    StandardStream out_{STD_OUTPUT_HANDLE};
    StandardStream err_{STD_ERROR_HANDLE};
};

}  // namespace
}  // namespace brimlox

int wmain(int argc, wchar_t** argv) {
    // Started by the service itself to deliver a Ctrl+C to its core: chosen
    // by the environment, before anything looks at the token or the arguments.
    if (const auto helperExit = brimlox::runAsConsoleInterruptHelper()) ::ExitProcess(*helperExit);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(brimlox::fromWide(argv[i]));
    brimlox::Win32EntryPlatform platform;
    const int status = brimlox::runEntry(args, platform);
    // The service has stopped, or the command is done: nothing is left to
    // tell of a core's end, and the watch's thread is ended and joined
    // rather than cut off.
    brimlox::windowsCorePlatform().stopWatchingExits();
    // End here rather than return: returning would run the destructors of
    // the process-wide objects while connection tasks and the core's relay
    // tasks may still be using them. Everything written went out unbuffered.
    ::ExitProcess(static_cast<UINT>(status));
}
