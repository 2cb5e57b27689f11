#include "install/service_system_win.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/object_wait_win.h"
#include "base/own_executable_win.h"
#include "base/standard_stream_win.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "service/service_status.h"

namespace brimlox {
namespace {

static_assert(kErrorServiceDoesNotExist == ERROR_SERVICE_DOES_NOT_EXIST &&
              kErrorServiceNotActive == ERROR_SERVICE_NOT_ACTIVE &&
              kErrorServiceMarkedForDelete == ERROR_SERVICE_MARKED_FOR_DELETE);

SC_HANDLE asService(ServiceSystem::Handle handle) { return reinterpret_cast<SC_HANDLE>(handle); }
HKEY asKey(ServiceSystem::Handle handle) { return reinterpret_cast<HKEY>(handle); }
// Serves SC_HANDLE and HKEY alike; a null pointer becomes 0, the seam's invalid handle.
template <typename T>
ServiceSystem::Handle asHandle(T value) {
    return reinterpret_cast<ServiceSystem::Handle>(value);
}

// Takes the API call's result directly, as the reason for a null handle is in the thread's last
// error and another system call in between could overwrite it.
Result<ServiceSystem::Handle> serviceHandleOrError(SC_HANDLE handle) {
    if (!handle) return lastSystemError();
    return asHandle(handle);
}

Error boolResult(BOOL ok) { return ok ? Error{} : lastSystemError(); }
// Registry functions return their error code instead of setting the last error, so the status
// itself is converted here.
Error statusResult(LSTATUS status) { return status == ERROR_SUCCESS ? Error{} : systemError(status); }

}  // namespace

Result<std::u16string> Win32ServiceSystem::ownExecutablePath() {
    // Qualified, because the bare name would find this member function and call it again.
    Result<std::wstring> path = brimlox::ownExecutablePath();
    if (path.failed()) return path.error();
    // Both types hold 16-bit units on Windows, so copying unit by unit keeps surrogate pairs
    // intact.
    return std::u16string(path->begin(), path->end());
}

Result<ServiceSystem::Handle> Win32ServiceSystem::openManager() {
    // The two nulls select the local machine and its active service database. Full access is
    // normally granted to elevated administrators only, so other callers already fail here.
    return serviceHandleOrError(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

Result<ServiceSystem::Handle> Win32ServiceSystem::openService(Handle manager, std::string_view name) {
    const std::wstring wideName = toWide(name);
    // One handle with full access serves starting, stopping, configuring and deleting; if any of
    // these rights is denied, the open itself fails.
    return serviceHandleOrError(::OpenServiceW(asService(manager), wideName.c_str(), SERVICE_ALL_ACCESS));
}

Result<ServiceSystem::Handle> Win32ServiceSystem::createService(Handle manager, const Registration& registration) {
    const std::wstring name = toWide(registration.name);
    const std::wstring display = toWide(registration.displayName);
    const std::wstring commandLine = toWide(registration.commandLine);
    const std::wstring account = toWide(registration.account);
    // The nulls after the command line mean no load order group, no tag and no dependencies; the
    // last one is the password, which LocalSystem does not have. The command line is stored as
    // given, so a path with spaces must arrive already quoted.
    return serviceHandleOrError(::CreateServiceW(asService(manager), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                                 commandLine.c_str(), nullptr, nullptr, nullptr, account.c_str(),
                                                 nullptr));
}

Error Win32ServiceSystem::setDescription(Handle service, std::string_view description) {
    // Not const, because the structure takes a pointer to mutable text; the string must outlive
    // the call below.
    std::wstring text = toWide(description);
    SERVICE_DESCRIPTIONW info{text.data()};
    return boolResult(::ChangeServiceConfig2W(asService(service), SERVICE_CONFIG_DESCRIPTION, &info));
}

// The position in the array is the failure count, and the last action repeats. With delays of 1000
// and 5000, the first failure restarts after 1 s, the second and later ones after 5 s; the count
// returns to zero after resetPeriodSeconds without a failure, one day for 86400.
Error Win32ServiceSystem::setRestartActions(Handle service, std::uint32_t resetPeriodSeconds,
                                            const RestartAction* actions, std::size_t count) {
    std::vector<SC_ACTION> scActions;
    for (std::size_t i = 0; i < count; ++i) scActions.push_back(SC_ACTION{SC_ACTION_RESTART, actions[i].delayMs});
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = resetPeriodSeconds;
    // Null leaves the stored reboot message and command unchanged.
    info.lpRebootMsg = nullptr;
    info.lpCommand = nullptr;
    info.cActions = static_cast<DWORD>(scActions.size());
    info.lpsaActions = scActions.data();
    return boolResult(::ChangeServiceConfig2W(asService(service), SERVICE_CONFIG_FAILURE_ACTIONS, &info));
}

Error Win32ServiceSystem::setRestartAfterFailedStop(Handle service) {
    SERVICE_FAILURE_ACTIONS_FLAG info{TRUE};
    return boolResult(::ChangeServiceConfig2W(asService(service), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info));
}

Error Win32ServiceSystem::setPreshutdownTimeout(Handle service, std::chrono::milliseconds timeout) {
    SERVICE_PRESHUTDOWN_INFO info{static_cast<DWORD>(timeout.count())};
    return boolResult(::ChangeServiceConfig2W(asService(service), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info));
}

Error Win32ServiceSystem::startService(Handle service) {
    // Success means that the start was accepted; the service may still be starting when this
    // returns.
    return boolResult(::StartServiceW(asService(service), 0, nullptr));
}

Error Win32ServiceSystem::stopService(Handle service) {
    // ControlService requires this buffer. The state it reports is not passed on, and a successful
    // stop request does not mean that the service has already stopped.
    SERVICE_STATUS status{};
    return boolResult(::ControlService(asService(service), SERVICE_CONTROL_STOP, &status));
}

Result<ServiceSystem::Status> Win32ServiceSystem::queryStatus(Handle service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(asService(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed))
        return lastSystemError();
    return Status{status.dwCurrentState, status.dwCheckPoint,    status.dwWaitHint,
                  status.dwProcessId,    status.dwWin32ExitCode, status.dwServiceSpecificExitCode};
}

// Only marks the service for deletion: its entry goes once it has stopped and every open handle to
// it is closed.
Error Win32ServiceSystem::deleteService(Handle service) { return boolResult(::DeleteService(asService(service))); }

void Win32ServiceSystem::closeServiceHandle(Handle handle) { ::CloseServiceHandle(asService(handle)); }

Result<ServiceSystem::Handle> Win32ServiceSystem::openProcess(std::uint32_t processId) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (!process) return lastSystemError();
    return asHandle(process);
}

bool Win32ServiceSystem::waitForProcessEnd(Handle process, std::chrono::milliseconds wait) {
    // A failed wait cannot tell; the caller reports the process as running.
    return waitForObjectUntil(reinterpret_cast<HANDLE>(process), systemClock(), systemClock().monotonicNow() + wait) ==
           WAIT_OBJECT_0;
}

void Win32ServiceSystem::closeProcess(Handle process) { ::CloseHandle(reinterpret_cast<HANDLE>(process)); }

Result<ServiceSystem::Handle> Win32ServiceSystem::openApplicationLogKey(KeyAccess access) {
    // Deletion is checked against the sub key's own rights rather than this handle's, so removal
    // does without the right to create.
    const REGSAM rights = access == KeyAccess::createSubKey ? KEY_CREATE_SUB_KEY : KEY_SET_VALUE;
    HKEY key = nullptr;
    const LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApplicationLogKeyPath, 0, rights, &key);
    if (status != ERROR_SUCCESS) return systemError(status);
    return asHandle(key);
}

Result<ServiceSystem::CreatedKey> Win32ServiceSystem::createSubKey(Handle parent, std::string_view name) {
    const std::wstring wideName = toWide(name);
    HKEY key = nullptr;
    DWORD disposition = 0;
    const LSTATUS status = ::RegCreateKeyExW(asKey(parent), wideName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_SET_VALUE, nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS) return systemError(status);
    // Lets a caller tell a key it has just made from one that was already there, whose values a
    // rollback by deletion would destroy.
    return CreatedKey{asHandle(key), disposition == REG_OPENED_EXISTING_KEY};
}

Error Win32ServiceSystem::setDwordValue(Handle key, std::string_view name, std::uint32_t value) {
    const std::wstring wideName = toWide(name);
    const DWORD data = value;
    return statusResult(::RegSetValueExW(asKey(key), wideName.c_str(), 0, REG_DWORD,
                                         reinterpret_cast<const BYTE*>(&data), sizeof(data)));
}

// REG_EXPAND_SZ keeps %SystemRoot% unexpanded for the reader to resolve. For kSourceMessageFile,
// 37 characters plus the zero make 38 * 2 = 76 bytes.
Error Win32ServiceSystem::setExpandStringValue(Handle key, std::string_view name, std::string_view value) {
    const std::wstring wideName = toWide(name);
    const std::wstring data = toWide(value);
    // The stored size includes the terminating zero.
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return statusResult(::RegSetValueExW(asKey(key), wideName.c_str(), 0, REG_EXPAND_SZ,
                                         reinterpret_cast<const BYTE*>(data.c_str()), bytes));
}

// Returns no status, so a caller cannot tell a deleted key from one that was missing or was kept
// because it has sub keys.
void Win32ServiceSystem::deleteSubKey(Handle parent, std::string_view name) {
    const std::wstring wideName = toWide(name);
    ::RegDeleteKeyW(asKey(parent), wideName.c_str());
}

void Win32ServiceSystem::closeKey(Handle key) { ::RegCloseKey(asKey(key)); }

MonotonicTime Win32ServiceSystem::now() { return systemClock().monotonicNow(); }

void Win32ServiceSystem::pause(std::chrono::milliseconds duration) { systemClock().sleepFor(duration); }

void Win32ServiceSystem::printLine(std::string_view line) {
    // Text and line feed are joined first, so that they go out in one write call.
    StandardStream(STD_OUTPUT_HANDLE).write(std::string(line) + "\n");
}

}  // namespace brimlox
