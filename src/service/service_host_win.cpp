#include "service/service_host_win.h"

#include <windows.h>

#include <atomic>
#include <exception>

#include "base/system_error_win.h"
#include "service/service_session.h"

namespace brimlox {
namespace {

static_assert(kStateStopped == SERVICE_STOPPED && kStateStartPending == SERVICE_START_PENDING &&
              kStateStopPending == SERVICE_STOP_PENDING && kStateRunning == SERVICE_RUNNING);
static_assert(kAcceptStop == SERVICE_ACCEPT_STOP && kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN);
static_assert(kControlStop == SERVICE_CONTROL_STOP && kControlShutdown == SERVICE_CONTROL_SHUTDOWN &&
              kControlInterrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(kServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR);

struct HostState {
    std::wstring name;
    ServiceLogic logic;
    ServiceSession session;
};

// ServiceMain takes no context argument, so the dispatcher call publishes its
// state here for the duration of the call; the control handler gets it as its
// context instead.
std::atomic<HostState*> activeHost{nullptr};

void passToManager(SERVICE_STATUS_HANDLE handle, const StatusReport& report) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = report.state;
    status.dwControlsAccepted = report.acceptedControls;
    status.dwWin32ExitCode = report.win32ExitCode;
    status.dwServiceSpecificExitCode = report.serviceExitCode;
    status.dwCheckPoint = report.checkPoint;
    status.dwWaitHint = report.waitHint;
    // A refused report cannot be reported anywhere but to the service
    // manager itself, so it is dropped.
    ::SetServiceStatus(handle, &status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    static_cast<HostState*>(context)->session.deliver(control, eventType, reinterpret_cast<std::uintptr_t>(eventData));
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    HostState* host = activeHost.load();
    if (!host) return;
    const SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(host->name.c_str(), controlHandler, host);
    // Without a status handle nothing can be reported; the service manager
    // sees the service fail to start.
    if (!handle) return;
    try {
        host->session.run(host->logic, [&](const StatusReport& report) { passToManager(handle, report); });
    } catch (...) {
        // The logic's thread could not be started (run() catches everything
        // that the logic itself throws): the service stops with a failure.
        StatusReport stopped;
        stopped.win32ExitCode = ERROR_EXCEPTION_IN_SERVICE;
        passToManager(handle, stopped);
    }
}

}  // namespace

Error runServiceHost(std::string_view name, ServiceLogic logic) {
    HostState host;
    host.name = toWide(name);
    host.logic = std::move(logic);
    HostState* expected = nullptr;
    if (!activeHost.compare_exchange_strong(expected, &host))
        return Error::failure("a service host is already running in this process");

    SERVICE_TABLE_ENTRYW table[] = {{host.name.data(), serviceMain}, {nullptr, nullptr}};
    const BOOL started = ::StartServiceCtrlDispatcherW(table);
    const Error failure = started ? Error{} : lastSystemError();
    activeHost.store(nullptr);
    return failure;
}

}  // namespace brimlox
