#pragma once

#include <windows.h>

#include "base/clock.h"

namespace brimlox {

// Waits for `object` to be signalled until `deadline` on `clock`, in slices
// that the system's wait takes (waitMillisecondsUntil): WAIT_OBJECT_0 once it
// is, WAIT_TIMEOUT once the deadline has come, otherwise what the system's
// wait returned (WAIT_FAILED, WAIT_ABANDONED). Each slice passes in real
// time, so this is for a handle and the system's clock; waits that a test
// drives wait on a condition through the clock instead.
DWORD waitForObjectUntil(HANDLE object, Clock& clock, MonotonicTime deadline) noexcept;

}  // namespace brimlox
