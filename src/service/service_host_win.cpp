#include "service/service_host_win.h"

#include <windows.h>

#include <atomic>

#include "base/system_error_win.h"
#include "service/service_session.h"

namespace brimlox {
namespace {

static_assert(kStateStopped == SERVICE_STOPPED && kStateStartPending == SERVICE_START_PENDING &&
              kStateStopPending == SERVICE_STOP_PENDING && kStateRunning == SERVICE_RUNNING);
static_assert(kAcceptStop == SERVICE_ACCEPT_STOP && kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN &&
              kAcceptPreshutdown == SERVICE_ACCEPT_PRESHUTDOWN);
static_assert(kControlStop == SERVICE_CONTROL_STOP && kControlShutdown == SERVICE_CONTROL_SHUTDOWN &&
              kControlPreshutdown == SERVICE_CONTROL_PRESHUTDOWN && kControlInterrogate == SERVICE_CONTROL_INTERROGATE);
static_assert(kServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR);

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

// Lives for the whole dispatcher call, because the dispatcher may call the
// control handler, which holds a pointer to the session, until it returns.
struct HostState {
    std::wstring name;
    ServiceLogic logic;
    // Set by serviceMain before the first report; read only by the reporter,
    // which runs on the same thread.
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    ServiceSession session{[this](const StatusReport& report) { passToManager(statusHandle, report); }};
};

// ServiceMain takes no context argument, so the dispatcher call publishes its
// state here for the duration of the call; the control handler gets the
// session as its context instead.
std::atomic<HostState*> activeHost{nullptr};

// Runs on the dispatcher's thread: it only hands the control over, so the
// service manager is answered at once whatever the logic is doing.
DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    static_cast<ServiceSession*>(context)->deliver(control, eventType, reinterpret_cast<std::uintptr_t>(eventData));
    return NO_ERROR;
}

// Runs on the thread the dispatcher starts for the service; the service logic
// runs here from its start to its stop.
void WINAPI serviceMain(DWORD, LPWSTR*) {
    HostState* host = activeHost.load();
    if (!host) return;
    host->statusHandle = ::RegisterServiceCtrlHandlerExW(host->name.c_str(), controlHandler, &host->session);
    // Without a status handle nothing can be reported; the service manager
    // sees the service fail to start.
    if (!host->statusHandle) return;
    host->session.run(host->logic);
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
