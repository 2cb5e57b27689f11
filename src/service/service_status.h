#pragma once

#include <cstdint>
#include <string>

namespace brimlox {

// Service states and control codes as the service manager numbers them. The
// portable logic cannot include <windows.h>, so the values are repeated here;
// the Win32 host checks them against the system's definitions.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;

inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 15;

// The Win32 exit code that says "look at the service-specific exit code".
inline constexpr std::uint32_t kServiceSpecificError = 1066;

// Every control request carries this context value, so that a handler can tell
// requests of this host from anything else that might reach it.
inline constexpr std::uintptr_t kControlContext = 123456;

// A state the service reports to the service manager.
struct StatusReport {
    std::uint32_t state = kStateStopped;
    std::uint32_t acceptedControls = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    std::uint32_t processId = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceExitCode = 0;

    bool operator==(const StatusReport&) const = default;
};

// One control from the service manager, with the status that was current when
// it was handed to the service logic.
struct ControlRequest {
    std::uint32_t code = 0;
    std::uint32_t eventType = 0;
    std::uintptr_t eventData = 0;
    StatusReport currentStatus;
    std::uintptr_t context = 0;

    bool operator==(const ControlRequest&) const = default;
};

// What the service logic returns when it has finished.
struct ServiceOutcome {
    bool serviceSpecific = false;
    std::uint32_t exitCode = 0;
};

// "{a b c ...}": every field in decimal, blank-separated, nested records as
// their own braced group. Used for the log line of an unexpected control.
std::string formatStatusReport(const StatusReport& report);
std::string formatControlRequest(const ControlRequest& request);

}  // namespace brimlox
