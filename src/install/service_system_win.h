#pragma once

#include "install/service_system.h"

namespace brimlox {

// The seam bound to the service manager, the registry, the process's own
// module and standard output.
class Win32ServiceSystem : public ServiceSystem {
public:
    Result<std::u16string> ownExecutablePath() override;

    Result<Handle> openManager() override;
    Result<Handle> openService(Handle manager, std::string_view name) override;
    Result<Handle> createService(Handle manager, const Registration& registration) override;
    Error setDescription(Handle service, std::string_view description) override;
    Error setRestartActions(Handle service, std::uint32_t resetPeriodSeconds, const RestartAction* actions,
                            std::size_t count) override;
    Error setRestartAfterFailedStop(Handle service) override;
    Error setPreshutdownTimeout(Handle service, std::chrono::milliseconds timeout) override;
    Error startService(Handle service) override;
    Error stopService(Handle service) override;
    Result<Status> queryStatus(Handle service) override;
    Error deleteService(Handle service) override;
    void closeServiceHandle(Handle handle) override;

    Result<Handle> openProcess(std::uint32_t processId) override;
    bool waitForProcessEnd(Handle process, std::chrono::milliseconds wait) override;
    void closeProcess(Handle process) override;

    // Release this key and those from createSubKey with closeKey, not with closeServiceHandle.
    Result<Handle> openApplicationLogKey(KeyAccess access) override;
    Result<CreatedKey> createSubKey(Handle parent, std::string_view name) override;
    Error setDwordValue(Handle key, std::string_view name, std::uint32_t value) override;
    Error setExpandStringValue(Handle key, std::string_view name, std::string_view value) override;
    void deleteSubKey(Handle parent, std::string_view name) override;
    void closeKey(Handle key) override;

    MonotonicTime now() override;
    void pause(std::chrono::milliseconds duration) override;
    void printLine(std::string_view line) override;
};

// The Application event log's key, below HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kApplicationLogKeyPath = LR"(SYSTEM\CurrentControlSet\Services\EventLog\Application)";

}  // namespace brimlox
