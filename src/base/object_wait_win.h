#pragma once

#include <windows.h>

#include <span>

#include "base/clock.h"

namespace brimlox {

// Waits for the first of `objects` to be signalled until `deadline` on
// `clock`, in slices that the system's wait takes (waitMillisecondsUntil):
// WAIT_OBJECT_0 plus the index of the one signalled, WAIT_TIMEOUT once the
// deadline has come, otherwise what the system's wait returned (WAIT_FAILED,
// WAIT_ABANDONED...). Each slice passes in real time, so this is for handles
// and the system's clock; waits that a test drives wait on a condition
// through the clock instead.
DWORD waitForAnyUntil(std::span<const HANDLE> objects, Clock& clock, MonotonicTime deadline) noexcept;

// The same for one object.
inline DWORD waitForObjectUntil(HANDLE object, Clock& clock, MonotonicTime deadline) noexcept {
    return waitForAnyUntil(std::span<const HANDLE>(&object, 1), clock, deadline);
}

}  // namespace brimlox
