#include "pipe/pipe_listener_win.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/system_error_win.h"

namespace brimlox {

namespace {

MonotonicTime now() { return std::chrono::steady_clock::now(); }

}  // namespace

PipeListener::Waiting::~Waiting() { drop(); }

void PipeListener::Waiting::drop() noexcept {
    if (state == State::Pending) {
        ::CancelIoEx(instance.get(), &overlapped);
        DWORD unused = 0;
        ::GetOverlappedResult(instance.get(), &overlapped, &unused, TRUE);
    }
    instance.reset();
    state = State::Idle;
}

Result<PipeListener> PipeListener::listen(std::string_view pipePath, PipeInstanceFactory makeInstance) {
    std::vector<std::unique_ptr<Waiting>> waiting;
    for (std::size_t i = 0; i < kListeningInstances; ++i) {
        Result<UniqueHandle> connected = createManualResetEvent();
        if (connected.failed()) return connected.error();
        waiting.push_back(std::make_unique<Waiting>());
        waiting.back()->connected = std::move(*connected);
    }
    Result<UniqueFileHandle> first = makeInstance(pipePath, true);
    if (first.failed()) return first.error();
    waiting.front()->instance = std::move(*first);
    return PipeListener(std::string(pipePath), std::move(makeInstance), std::move(waiting));
}

PipeListener::PipeListener(std::string pipePath, PipeInstanceFactory makeInstance,
                           std::vector<std::unique_ptr<Waiting>> waiting)
    : pipePath_(std::move(pipePath)), makeInstance_(std::move(makeInstance)), waiting_(std::move(waiting)) {}

PipeListener::ArmResult PipeListener::arm(Waiting& waiting, Error& failure) {
    waiting.overlapped = OVERLAPPED{};
    waiting.overlapped.hEvent = waiting.connected.get();
    ::ResetEvent(waiting.connected.get());
    if (::ConnectNamedPipe(waiting.instance.get(), &waiting.overlapped)) return ArmResult::Connected;
    const DWORD code = ::GetLastError();
    switch (code) {
    case ERROR_IO_PENDING: return ArmResult::Pending;
    // The client opened the instance between its creation and this call.
    case ERROR_PIPE_CONNECTED: return ArmResult::Connected;
    case ERROR_NO_DATA: return ArmResult::ClientLeft;
    default: failure = systemError(code); return ArmResult::Failed;
    }
}

Error PipeListener::replaceMissing() {
    for (const std::unique_ptr<Waiting>& waiting : waiting_) {
        if (waiting->state != Waiting::State::Idle) continue;
        if (!waiting->instance) {
            Result<UniqueFileHandle> instance = makeInstance_(pipePath_, false);
            if (instance.failed()) return instance.error();
            waiting->instance = std::move(*instance);
        }
        Error failure;
        switch (arm(*waiting, failure)) {
        case ArmResult::Pending: waiting->state = Waiting::State::Pending; break;
        case ArmResult::Connected: waiting->state = Waiting::State::Connected; break;
        // Replaced on the next round, which comes at once.
        case ArmResult::ClientLeft: waiting->drop(); break;
        case ArmResult::Failed: waiting->drop(); return failure;
        }
    }
    return {};
}

Error PipeListener::backOff(Error failure) {
    nextReplacement_ = now() + backoff_.pauseAfterFailure();
    return failure;
}

Result<std::unique_ptr<PipeConnection>> PipeListener::handOver(Waiting& waiting) {
    waiting.state = Waiting::State::Idle;
    backoff_.succeeded();
    return PipeConnection::adopt(std::move(waiting.instance), pipePath_);
}

DWORD PipeListener::waitMilliseconds() const {
    const bool missing = std::any_of(waiting_.begin(), waiting_.end(), [](const std::unique_ptr<Waiting>& waiting) {
        return waiting->state == Waiting::State::Idle;
    });
    if (!missing) return INFINITE;
    const MonotonicTime current = now();
    if (current >= nextReplacement_) return 0;
    // Rounded up, so that the wait never ends just before the replacement is due.
    return static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(nextReplacement_ - current).count());
}

Result<std::unique_ptr<PipeConnection>> PipeListener::accept() {
    for (;;) {
        if (now() >= nextReplacement_) {
            Error failure = replaceMissing();
            if (failure.failed()) return backOff(std::move(failure));
        }
        std::vector<HANDLE> events;
        std::vector<Waiting*> pending;
        for (const std::unique_ptr<Waiting>& waiting : waiting_) {
            if (waiting->state == Waiting::State::Connected) return handOver(*waiting);
            if (waiting->state == Waiting::State::Pending) {
                events.push_back(waiting->connected.get());
                pending.push_back(waiting.get());
            }
        }
        const DWORD waitMs = waitMilliseconds();
        if (events.empty()) {
            // Nothing waits for a client until the pause after failures is over.
            ::Sleep(waitMs);
            continue;
        }
        const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, waitMs);
        if (woken == WAIT_TIMEOUT) continue;
        if (woken >= WAIT_OBJECT_0 + events.size()) return backOff(lastSystemError());
        Waiting& waiting = *pending[woken - WAIT_OBJECT_0];
        DWORD unused = 0;
        if (::GetOverlappedResult(waiting.instance.get(), &waiting.overlapped, &unused, FALSE)) {
            waiting.state = Waiting::State::Connected;
            return handOver(waiting);
        }
        const DWORD code = ::GetLastError();
        // The connect has ended either way: nothing is pending on the instance any more.
        waiting.state = Waiting::State::Idle;
        waiting.instance.reset();
        if (code == ERROR_NO_DATA) continue;  // a client that left before it was accepted
        return backOff(systemError(code));
    }
}

}  // namespace brimlox
