#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_any.h"

namespace brimlox {

// The system calls that installation, removal, start and stop make, behind one
// seam so that their order, rollbacks and error texts can be tested without a
// service manager. The Win32 implementation maps each call to one API call.
// Handles are opaque numbers; 0 is never a valid one.
class ServiceSystem {
public:
    using Handle = std::uintptr_t;

    // Where a registry key is opened for: creating the source's sub key at
    // installation, deleting it at removal.
    enum class KeyAccess { createSubKey, setValue };

    struct Registration {
        std::string name;
        std::string displayName;
        std::string commandLine;
        std::string account;
    };

    struct RestartAction {
        std::uint32_t delayMs;
    };

    struct CreatedKey {
        Handle key;
        bool existed;
    };

    // What the service manager says of a service at the moment it is asked.
    // state is one of the kState values of service/service_status.h; a process
    // id of 0 means that no process runs for the service.
    struct Status {
        std::uint32_t state = 0;
        std::uint32_t checkPoint = 0;
        std::uint32_t waitHintMs = 0;
        std::uint32_t processId = 0;
        std::uint32_t win32ExitCode = 0;
        std::uint32_t serviceExitCode = 0;
    };

    virtual ~ServiceSystem() = default;

    // The running executable's full path, in UTF-16.
    virtual Result<std::u16string> ownExecutablePath() = 0;

    virtual Result<Handle> openManager() = 0;
    virtual Result<Handle> openService(Handle manager, std::string_view name) = 0;
    // Own process, automatic start, errors ignored, all access on the handle.
    virtual Result<Handle> createService(Handle manager, const Registration& registration) = 0;
    virtual Error setDescription(Handle service, std::string_view description) = 0;
    virtual Error setRestartActions(Handle service, std::uint32_t resetPeriodSeconds, const RestartAction* actions,
                                    std::size_t count) = 0;
    // Whether the restart actions also apply when the service stops itself
    // with an exit code that is not 0, not only when its process dies.
    virtual Error setRestartAfterFailedStop(Handle service) = 0;
    // The time the system gives the service at pre-shutdown before it ends it.
    virtual Error setPreshutdownTimeout(Handle service, std::chrono::milliseconds timeout) = 0;
    virtual Error startService(Handle service) = 0;
    virtual Error stopService(Handle service) = 0;
    virtual Result<Status> queryStatus(Handle service) = 0;
    virtual Error deleteService(Handle service) = 0;
    virtual void closeServiceHandle(Handle handle) = 0;

    // A process to wait for, opened by its id while it runs.
    virtual Result<Handle> openProcess(std::uint32_t processId) = 0;
    // Waits at most `wait` for the process to end; whether it has ended.
    virtual bool waitForProcessEnd(Handle process, std::chrono::milliseconds wait) = 0;
    virtual void closeProcess(Handle process) = 0;

    // The Application event log's key under HKEY_LOCAL_MACHINE.
    virtual Result<Handle> openApplicationLogKey(KeyAccess access) = 0;
    virtual Result<CreatedKey> createSubKey(Handle parent, std::string_view name) = 0;
    virtual Error setDwordValue(Handle key, std::string_view name, std::uint32_t value) = 0;
    virtual Error setExpandStringValue(Handle key, std::string_view name, std::string_view value) = 0;
    virtual void deleteSubKey(Handle parent, std::string_view name) = 0;
    virtual void closeKey(Handle key) = 0;

    virtual MonotonicTime now() = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // One line on standard output; the line feed is added here.
    virtual void printLine(std::string_view line) = 0;
};

// The seam's handles, each closed through the seam that opened it.
template <void (ServiceSystem::*Close)(ServiceSystem::Handle)>
struct ServiceSystemHandleTraits {
    using Value = ServiceSystem::Handle;
    static constexpr Value empty() noexcept { return 0; }
    static constexpr bool isValid(Value value) noexcept { return value != 0; }
    void close(Value value) noexcept { (system->*Close)(value); }

    ServiceSystem* system = nullptr;
};

// A connection to the service manager or a service.
using OwnedServiceHandle = UniqueAny<ServiceSystemHandleTraits<&ServiceSystem::closeServiceHandle>>;
using OwnedKey = UniqueAny<ServiceSystemHandleTraits<&ServiceSystem::closeKey>>;
using OwnedProcess = UniqueAny<ServiceSystemHandleTraits<&ServiceSystem::closeProcess>>;

// The system's error codes that the commands tell apart, as the service
// manager numbers them (the Win32 seam checks them against <windows.h>).
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;

}  // namespace brimlox
