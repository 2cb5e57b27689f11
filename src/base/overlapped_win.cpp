#include "base/overlapped_win.h"

#include "base/system_error_win.h"

namespace brimlox {

OverlappedEnd waitForEnd(HANDLE file, OVERLAPPED& operation) noexcept {
    OverlappedEnd end;
    if (!::GetOverlappedResult(file, &operation, &end.bytes, TRUE)) end.code = ::GetLastError();
    return end;
}

OverlappedEnd cancelAndWait(HANDLE file, OVERLAPPED& operation) noexcept {
    ::CancelIoEx(file, &operation);
    // The cancel is only a request, so the wait is needed whatever it returned.
    return waitForEnd(file, operation);
}

Result<UniqueHandle> createManualResetEvent() {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return lastSystemError();
    return event;
}

}  // namespace brimlox
