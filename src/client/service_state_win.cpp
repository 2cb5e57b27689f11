#include "client/service_state_win.h"

#include <windows.h>

#include "base/constants.h"
#include "base/system_error_win.h"
#include "base/text.h"
#include "base/unique_handle_win.h"

namespace brimlox {

ServiceState queryServiceState() {
    ServiceState state;
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        state.error = "cannot ask the service manager: " + lastSystemError().message();
        return state;
    }
    const std::wstring name = toWide(kServiceName);
    UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
            state.state = "not_installed";
        } else {
            state.error = "cannot open " + std::string(kServiceName) + ": " + systemError(code).message();
        }
        return state;
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
        state.error = "cannot read the state of " + std::string(kServiceName) + ": " + lastSystemError().message();
        return state;
    }
    state.state = std::string(serviceStateName(status.dwCurrentState));
    if (status.dwCurrentState != SERVICE_STOPPED) state.pid = status.dwProcessId;
    return state;
}

}  // namespace brimlox
