#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "install/service_system.h"

namespace brimlox {

// The install, uninstall, start and stop commands against any ServiceSystem
// (Win32ServiceSystem for the real one). Each prints nothing on success (the
// entry prints the outcome) and returns the failure otherwise. Each returns
// only once what it reports is true: start once the service runs, stop once
// the service has stopped and its process has ended (so that its file can be
// replaced), uninstall once the service manager no longer knows the service.
Error installService(ServiceSystem& system);
Error uninstallService(ServiceSystem& system);
Error startService(ServiceSystem& system);
Error stopService(ServiceSystem& system);

inline constexpr std::string_view kServiceAccount = "LocalSystem";
inline constexpr std::uint32_t kFailureResetSeconds = 86400;

// How long start waits for running. The service reports running as soon as
// its handler runs (it claims the pipe on a thread of its own), so this only
// has to cover a process that starts slowly on a loaded machine; it is the
// service manager's own patience with a service that does not answer.
inline constexpr std::chrono::seconds kStartCommandWait{30};

// How long uninstall waits, once the service is stopped and deleted, for the
// service manager to forget it. It forgets a deleted service when the last
// handle to it closes; another program that holds one open (a services
// console, a monitoring tool) keeps it known for as long as it does.
inline constexpr std::chrono::seconds kDeletionWait{10};

// The status is polled a tenth of the service's wait hint apart, as the
// service manager's own tools do, but at least this far apart (a service that
// gives no hint would otherwise be asked without pause) and at most the
// longest apart (a command should return soon after the state is there).
inline constexpr std::chrono::milliseconds kShortestStatusPoll{100};
inline constexpr std::chrono::milliseconds kLongestStatusPoll{1000};

inline constexpr std::string_view kSourceCustomSourceValue = "CustomSource";
inline constexpr std::string_view kSourceMessageFileValue = "EventMessageFile";
inline constexpr std::string_view kSourceTypesValue = "TypesSupported";
inline constexpr std::string_view kSourceMessageFile = R"(%SystemRoot%\System32\EventCreate.exe)";
// Error, warning and information events.
inline constexpr std::uint32_t kSourceTypes = 7;

}  // namespace brimlox
