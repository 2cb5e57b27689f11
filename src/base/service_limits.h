#pragma once

#include <chrono>

// The bounds that the running service and the commands that drive it must
// agree on, named once: the service keeps within them, and install, stop and
// uninstall wait by them.
namespace brimlox {

// The longest a stop of the service may take, from the stop control to
// stopped: the core's grace after its Ctrl+C, the forced end through its job
// and the wait for it, the pipe server's drain, and a margin. Past it the
// service's watchdog ends the process as a failure.
inline constexpr std::chrono::seconds kServiceStopBound{30};

// What install asks the system to wait at pre-shutdown before it ends the
// service: the whole stop, so that a TUN core can restore routes and DNS.
// Kept below the system's own default of three minutes.
inline constexpr std::chrono::seconds kPreshutdownTimeout{kServiceStopBound};

// How long the stop and uninstall commands wait for stopped: the longest stop
// the service can take, plus the time the service manager takes to see the
// process end.
inline constexpr std::chrono::seconds kStopCommandWait = kServiceStopBound + std::chrono::seconds{10};

}  // namespace brimlox
