#include "pipe/pipe_listener_win.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/system_error_win.h"

namespace brimlox {

Result<std::unique_ptr<PipeListener>> PipeListener::listen(std::string_view pipePath, HANDLE port, Clock& clock,
                                                           PipeInstanceFactory makeInstance) {
    Result<UniqueFileHandle> first = makeInstance(pipePath, true);
    if (first.failed()) return first.error();
    auto listener =
        std::make_unique<PipeListener>(ListenKey{}, std::string(pipePath), port, clock, std::move(makeInstance));
    Error attached = listener->attach(*listener->waiting_.front(), std::move(*first));
    if (attached.failed()) return attached;
    return listener;
}

PipeListener::PipeListener(ListenKey, std::string pipePath, HANDLE port, Clock& clock, PipeInstanceFactory makeInstance)
    : pipePath_(std::move(pipePath)), port_(port), clock_(clock), makeInstance_(std::move(makeInstance)) {
    for (std::size_t i = 0; i < kListeningInstances; ++i) {
        waiting_.push_back(std::make_unique<Waiting>());
        waiting_.back()->operation.kind = IoOperation::Kind::Connect;
        waiting_.back()->operation.owner = waiting_.back().get();
    }
}

PipeListener::~PipeListener() {
    std::lock_guard lock(mutex_);
    for (std::unique_ptr<Waiting>& waiting : waiting_) {
        if (!waiting->pending) continue;
        waiting->instance.reset();
        (void)waiting.release();
    }
}

// Every operation on the instance, the connect now and the connection's
// reads and writes later, completes to the server's port.
Error PipeListener::attach(Waiting& waiting, UniqueFileHandle instance) {
    // Associated before the slot takes the handle: on failure the instance closes here and the
    // slot stays empty, to be made afresh.
    if (::CreateIoCompletionPort(instance.get(), port_, 0, 0) == nullptr) return lastSystemError();
    waiting.instance = std::move(instance);
    return {};
}

PipeListener::Armed PipeListener::arm(Waiting& waiting, Error& failure) {
    // The slot's operation is reused for each connect, so nothing of the previous one may remain
    // in it.
    waiting.operation.overlapped = OVERLAPPED{};
    // Done at once or pending, the completion comes through the port.
    if (::ConnectNamedPipe(waiting.instance.get(), &waiting.operation.overlapped)) return Armed::Pending;
    const DWORD code = ::GetLastError();
    switch (code) {
    case ERROR_IO_PENDING: return Armed::Pending;
    // The client opened the instance between its creation and this call; no
    // completion comes for that.
    case ERROR_PIPE_CONNECTED: return Armed::Connected;
    case ERROR_NO_DATA: return Armed::ClientLeft;
    default: failure = systemError(code); return Armed::Failed;
    }
}

Error PipeListener::replaceMissing(std::vector<UniqueFileHandle>& connected) {
    std::lock_guard lock(mutex_);
    if (closed_ || clock_.monotonicNow() < nextReplacement_) return {};
    for (const std::unique_ptr<Waiting>& waiting : waiting_) {
        while (!waiting->pending) {
            if (!waiting->instance) {
                Result<UniqueFileHandle> instance = makeInstance_(pipePath_, false);
                Error failure = instance.failed() ? instance.error() : attach(*waiting, std::move(*instance));
                if (failure.failed()) {
                    nextReplacement_ = clock_.monotonicNow() + backoff_.pauseAfterFailure();
                    return failure;
                }
            }
            Error failure;
            switch (arm(*waiting, failure)) {
            case Armed::Pending: waiting->pending = true; break;
            case Armed::Connected:
                backoff_.succeeded();
                connected.push_back(std::move(waiting->instance));
                break;
            // Replaced at once by the next round of this loop.
            case Armed::ClientLeft: waiting->instance.reset(); break;
            case Armed::Failed:
                waiting->instance.reset();
                nextReplacement_ = clock_.monotonicNow() + backoff_.pauseAfterFailure();
                return failure;
            }
        }
    }
    return {};
}

std::optional<MonotonicTime> PipeListener::nextReplacement() const {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    const bool missing = std::any_of(waiting_.begin(), waiting_.end(),
                                     [](const std::unique_ptr<Waiting>& waiting) { return !waiting->pending; });
    if (!missing) return std::nullopt;
    // Without a recent failure this time has already passed, which means the replacement is due
    // now.
    return nextReplacement_;
}

Result<UniqueFileHandle> PipeListener::connectEnded(IoOperation& operation, DWORD code) {
    std::lock_guard lock(mutex_);
    Waiting& waiting = *ownedBy<Waiting>(operation);
    waiting.pending = false;
    // The connect has ended either way: the instance is handed over or goes.
    UniqueFileHandle instance = std::move(waiting.instance);
    if (closed_) return UniqueFileHandle();
    if (code == ERROR_SUCCESS || code == ERROR_PIPE_CONNECTED) {
        backoff_.succeeded();
        return instance;
    }
    if (code == ERROR_NO_DATA) return UniqueFileHandle();  // a client that left before it was accepted
    nextReplacement_ = clock_.monotonicNow() + backoff_.pauseAfterFailure();
    return systemError(code);
}

void PipeListener::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const std::unique_ptr<Waiting>& waiting : waiting_) {
        // Cancelling only asks for the end: the slot keeps its instance and stays counted until
        // connectEnded takes the completion.
        if (waiting->pending)
            ::CancelIoEx(waiting->instance.get(), &waiting->operation.overlapped);
        else
            waiting->instance.reset();
    }
}

std::size_t PipeListener::pendingConnects() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        waiting_.begin(), waiting_.end(), [](const std::unique_ptr<Waiting>& waiting) { return waiting->pending; }));
}

}  // namespace brimlox
