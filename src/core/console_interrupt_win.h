#pragma once

#include <windows.h>

#include <chrono>
#include <optional>

#include "base/error.h"

namespace brimlox {

// A console Ctrl+C is delivered from a process attached to the target's
// console. Attaching is process-wide: the service would lose its own console
// (debug mode), its standard handles and its own Ctrl+C handling, and two
// stops at once would fight over it. So a short-lived helper does it: the
// service starts its own executable with this variable naming the target's
// process id, and every program that can deliver a Ctrl+C this way looks
// for the variable first thing in its main.
inline constexpr wchar_t kConsoleInterruptVariable[] = L"BRIMLOX_CONSOLE_INTERRUPT_PID";

// The helper's side. When the variable is set, sends a Ctrl+C to every
// process on the console of the process it names and returns the exit code
// to end with at once: 0, or the system error code of the step that failed.
// When it is not set, nothing.
std::optional<DWORD> runAsConsoleInterruptHelper();

// The service's side: runs the helper against the console of `processId` and
// waits for it, at most `bound`. Why it failed: the helper could not start,
// did not end in time, or reported a failing step.
Error sendConsoleInterrupt(DWORD processId, std::chrono::milliseconds bound);

}  // namespace brimlox
