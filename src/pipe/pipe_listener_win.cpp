#include "pipe/pipe_listener_win.h"

#include <utility>

#include "base/system_error_win.h"

namespace brimlox {

Result<PipeListener> PipeListener::listen(std::string_view pipePath, PipeInstanceFactory makeInstance) {
    Result<UniqueFileHandle> first = makeInstance(pipePath, true);
    if (first.failed()) return first.error();
    Result<UniqueHandle> connected = createManualResetEvent();
    if (connected.failed()) return connected.error();
    return PipeListener(std::string(pipePath), std::move(makeInstance), std::move(*first), std::move(*connected));
}

PipeListener::PipeListener(std::string pipePath, PipeInstanceFactory makeInstance, UniqueFileHandle firstInstance,
                           UniqueHandle connected)
    : pipePath_(std::move(pipePath)),
      makeInstance_(std::move(makeInstance)),
      waiting_(std::move(firstInstance)),
      connected_(std::move(connected)) {}

PipeListener::ConnectResult PipeListener::waitForClient(Error& failure) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected_.get();
    ::ResetEvent(connected_.get());
    if (::ConnectNamedPipe(waiting_.get(), &overlapped)) return ConnectResult::Connected;
    DWORD code = ::GetLastError();
    // The client opened the instance between its creation and this call.
    if (code == ERROR_PIPE_CONNECTED) return ConnectResult::Connected;
    if (code == ERROR_NO_DATA) return ConnectResult::ClientLeft;
    if (code != ERROR_IO_PENDING) {
        failure = systemError(code);
        return ConnectResult::Failed;
    }
    DWORD unused = 0;
    if (::WaitForSingleObject(connected_.get(), INFINITE) != WAIT_OBJECT_0) {
        failure = lastSystemError();
        ::CancelIoEx(waiting_.get(), &overlapped);
        ::GetOverlappedResult(waiting_.get(), &overlapped, &unused, TRUE);
        return ConnectResult::Failed;
    }
    if (::GetOverlappedResult(waiting_.get(), &overlapped, &unused, FALSE)) return ConnectResult::Connected;
    code = ::GetLastError();
    if (code == ERROR_NO_DATA) return ConnectResult::ClientLeft;
    failure = systemError(code);
    return ConnectResult::Failed;
}

Result<std::unique_ptr<PipeConnection>> PipeListener::accept() {
    for (;;) {
        if (!waiting_) {
            Result<UniqueFileHandle> instance = makeInstance_(pipePath_, false);
            if (instance.failed()) return instance.error();
            waiting_ = std::move(*instance);
        }
        Error failure;
        switch (waitForClient(failure)) {
        case ConnectResult::Connected: return PipeConnection::adopt(std::move(waiting_), pipePath_);
        case ConnectResult::ClientLeft: waiting_.reset(); continue;
        case ConnectResult::Failed: waiting_.reset(); return failure;
        }
    }
}

}  // namespace brimlox
