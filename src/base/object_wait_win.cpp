#include "base/object_wait_win.h"

#include "base/deadline.h"

namespace brimlox {

DWORD waitForAnyUntil(std::span<const HANDLE> objects, Clock& clock, MonotonicTime deadline) noexcept {
    const auto count = static_cast<DWORD>(objects.size());
    for (;;) {
        const DWORD slice = waitMillisecondsUntil(deadline, clock.monotonicNow());
        const DWORD waited = ::WaitForMultipleObjects(count, objects.data(), FALSE, slice);
        // A slice of 0 was the deadline's last look.
        if (waited != WAIT_TIMEOUT || slice == 0) return waited;
    }
}

}  // namespace brimlox
