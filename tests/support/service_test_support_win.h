#pragma once

// What the Wine tests of service mode and of the service commands share:
// the real service manager seen from a test, with cleanup that runs even when
// a test fails.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "install/service_commands.h"
#include "install/service_system_win.h"
#include "support/under_wine_win.h"
#include "support/wait_until.h"

namespace brimlox::testsupport {

// The real service manager, registry and module, as the commands reach them.
inline Win32ServiceSystem& realServices() {
    static Win32ServiceSystem system;
    return system;
}

inline std::wstring ownPath() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

inline std::wstring ownDirectory() {
    const std::wstring path = ownPath();
    return path.substr(0, path.find_last_of(L'\\'));
}

// The real service manager and registry, with the executable to register
// given by the test instead of read from this process.
class RegisteringSystem final : public Win32ServiceSystem {
public:
    explicit RegisteringSystem(std::wstring executable) : executable_(std::move(executable)) {}
    Result<std::u16string> ownExecutablePath() override {
        return std::u16string(executable_.begin(), executable_.end());
    }

private:
    std::wstring executable_;
};

inline UniqueServiceHandle openServiceForTest(DWORD access) {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return UniqueServiceHandle();
    return UniqueServiceHandle(::OpenServiceW(manager.get(), L"brimlox_tun_service", access));
}

// The service's current state, or 0 when it is not installed.
inline DWORD serviceState() {
    UniqueServiceHandle service = openServiceForTest(SERVICE_QUERY_STATUS);
    if (!service) return 0;
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.get(), &status)) return 0;
    return status.dwCurrentState;
}

// The process the service manager reports for the service, or 0.
inline DWORD serviceProcessId() {
    UniqueServiceHandle service = openServiceForTest(SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!service || !::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                            sizeof status, &needed)) {
        return 0;
    }
    return status.dwProcessId;
}

inline bool waitForState(DWORD state, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return serviceState() == state; }, timeout);
}

// Leaves no service behind: stops it, waits for the stop, deletes it and its
// event source, and waits until the service manager has forgotten it. This
// is the tests' own clean-up, not the uninstall command, which refuses to
// delete a service that will not stop: after a test has ended the service's
// process from outside, Wine goes on reporting the service running (or stop
// pending) with no process behind it, and such a service must still go.
inline void removeTestService() {
    if (serviceState() == 0) return;
    if (UniqueServiceHandle service = openServiceForTest(SERVICE_STOP)) {
        SERVICE_STATUS status{};
        ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    }
    waitForState(SERVICE_STOPPED, std::chrono::seconds(20));
    if (UniqueServiceHandle service = openServiceForTest(DELETE)) ::DeleteService(service.get());
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE,
                    LR"(SYSTEM\CurrentControlSet\Services\EventLog\Application\brimlox_tun_service)");
    waitForState(0, std::chrono::seconds(20));
}

class ServiceRemover {
public:
    ServiceRemover() { removeTestService(); }
    ~ServiceRemover() { removeTestService(); }
    ServiceRemover(const ServiceRemover&) = delete;
    ServiceRemover& operator=(const ServiceRemover&) = delete;
};

}  // namespace brimlox::testsupport

namespace brimlox::testsupport {

// Whether the service's pipe has disappeared (its server process ended).
inline bool waitForPipeGone(std::chrono::milliseconds timeout) {
    return waitUntil(
        [] {
            return !::WaitNamedPipeW(LR"(\\.\pipe\brimlox-tun-service)", 1) && ::GetLastError() == ERROR_FILE_NOT_FOUND;
        },
        timeout);
}

}  // namespace brimlox::testsupport
