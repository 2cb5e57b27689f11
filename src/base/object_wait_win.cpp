#include "base/object_wait_win.h"

#include "base/deadline.h"

namespace brimlox {

DWORD waitForObjectUntil(HANDLE object, Clock& clock, MonotonicTime deadline) noexcept {
    for (;;) {
        const DWORD slice = waitMillisecondsUntil(deadline, clock.monotonicNow());
        const DWORD waited = ::WaitForSingleObject(object, slice);
        // A slice of 0 was the deadline's last look.
        if (waited != WAIT_TIMEOUT || slice == 0) return waited;
    }
}

}  // namespace brimlox
