#include "client/pipe_server_facts_win.h"

#include <vector>

#include "base/constants.h"
#include "base/process_image_win.h"
#include "base/system_error_win.h"
#include "base/token_user_win.h"
#include "base/unique_handle_win.h"

namespace brimlox {

Result<std::uint32_t> Win32PipeServerFacts::pipeServerProcessId() {
    ULONG processId = 0;
    if (!::GetNamedPipeServerProcessId(clientEnd_, &processId)) return lastSystemError();
    return static_cast<std::uint32_t>(processId);
}

Result<std::uint32_t> Win32PipeServerFacts::serviceProcessId() {
    // Connecting is the only right OpenServiceW needs from the manager handle, so unelevated
    // clients get through too.
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return lastSystemError();
    const std::wstring name = toWide(kServiceName);
    UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    if (!service) return lastSystemError();
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // The process-info level is needed because the plain service status carries no process id.
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
        return lastSystemError();
    }
    // A stopped service reports no process; while it starts, runs or stops,
    // the id is that of the process the service manager launched for it.
    return status.dwCurrentState == SERVICE_STOPPED ? 0u : static_cast<std::uint32_t>(status.dwProcessId);
}

// Compares the user SIDs of two process tokens, this process's and the server's, rather than
// account names.
Result<bool> Win32PipeServerFacts::runsAsClientUser(std::uint32_t processId) {
    Result<SidBytes> own = processTokenUser(::GetCurrentProcess());
    if (own.failed()) return own.error();
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return lastSystemError();
    Result<SidBytes> server = processTokenUser(process.get());
    if (server.failed()) return server.error();
    return ::EqualSid(own->data(), server->data()) != FALSE;
}

Result<std::string> Win32PipeServerFacts::imagePath(std::uint32_t processId) {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return lastSystemError();
    Result<std::wstring> path = processImagePath(process.get());
    if (path.failed()) return path.error();
    return fromWide(*path);
}

}  // namespace brimlox
