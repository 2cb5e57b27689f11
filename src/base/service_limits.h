#pragma once

#include <chrono>

// The bounds that the running service and the commands that drive it must
// agree on, named once: the service keeps within them, and install, stop and
// uninstall wait by them.
namespace brimlox {

// The longest the core manager's part of the service's stop may take: the
// wait for its lock, the core's grace after its Ctrl+C, the forced end
// through its job and the wait for it, and the relays' last lines. The core
// manager checks its own bounds against it.
inline constexpr std::chrono::seconds kCoreStopBound{22};

// The longest the pipe server's stop may take: its drain of the connections'
// ended operations (5 s), then the joins of its threads. The command thread's
// command in flight has ended by then, since the core's stop, which comes
// first, took the manager's lock after it; a command that never returns
// keeps the core's stop from taking it too, and then the watchdog ends the
// process.
inline constexpr std::chrono::seconds kPipeServerStopBound{6};

// The longest a stop of the service may take, from the stop control to
// stopped: the core's stop and the pipe server's stop, one after the other,
// and a margin for the reports and the log. Past it the service's watchdog
// ends the process as a failure.
inline constexpr std::chrono::seconds kServiceStopBound =
    kCoreStopBound + kPipeServerStopBound + std::chrono::seconds{2};
static_assert(kServiceStopBound == std::chrono::seconds{30});

// What install asks the system to wait at pre-shutdown before it ends the
// service: the whole stop, so that a TUN core can restore routes and DNS.
// Kept below the system's own default of three minutes.
inline constexpr std::chrono::seconds kPreshutdownTimeout{kServiceStopBound};

// How long the stop and uninstall commands wait for stopped: the longest stop
// the service can take, plus the time the service manager takes to see the
// process end.
inline constexpr std::chrono::seconds kStopCommandWait = kServiceStopBound + std::chrono::seconds{10};

}  // namespace brimlox
