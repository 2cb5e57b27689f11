#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "install/service_system.h"

namespace brimlox {

// The install, uninstall, start and stop commands against any ServiceSystem
// (Win32ServiceSystem for the real one). Each prints nothing on success (the
// entry prints the outcome) and returns the failure otherwise.
Error installService(ServiceSystem& system);
Error uninstallService(ServiceSystem& system);
Error startService(ServiceSystem& system);
Error stopService(ServiceSystem& system);

inline constexpr std::string_view kServiceAccount = "LocalSystem";
inline constexpr std::uint32_t kFailureResetSeconds = 86400;
inline constexpr std::chrono::milliseconds kRemovalPause{2000};

inline constexpr std::string_view kSourceCustomSourceValue = "CustomSource";
inline constexpr std::string_view kSourceMessageFileValue = "EventMessageFile";
inline constexpr std::string_view kSourceTypesValue = "TypesSupported";
inline constexpr std::string_view kSourceMessageFile = R"(%SystemRoot%\System32\EventCreate.exe)";
// Error, warning and information events.
inline constexpr std::uint32_t kSourceTypes = 7;

}  // namespace brimlox
