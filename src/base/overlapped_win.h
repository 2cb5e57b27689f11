#pragma once

#include <windows.h>

#include "base/error.h"
#include "base/unique_handle_win.h"

namespace brimlox {

// How an overlapped operation ended: the bytes it moved and ERROR_SUCCESS or
// the system's code.
struct OverlappedEnd {
    DWORD bytes = 0;
    DWORD code = ERROR_SUCCESS;
};

// Cancels one overlapped operation on file and waits until the system has
// let go of it: the system writes to the OVERLAPPED and the buffer until the
// operation has ended, whether the cancel caught it or it completed on its
// own, so neither may be reused or freed before. Returns how it ended (bytes
// that arrived at the last moment count).
OverlappedEnd cancelAndWait(HANDLE file, OVERLAPPED& operation) noexcept;

// Waits without limit for an overlapped operation to end and returns how.
OverlappedEnd waitForEnd(HANDLE file, OVERLAPPED& operation) noexcept;

// A manual-reset event, not signalled. Set by the system when an overlapped
// operation that names it ends (starting the next one clears it), or by its
// owner to wake whoever waits on it; it stays set until it is reset.
Result<UniqueHandle> createManualResetEvent();

}  // namespace brimlox
