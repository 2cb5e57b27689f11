#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_handle_win.h"
#include "pipe/accept_backoff.h"
#include "pipe/io_operation_win.h"
#include "pipe/pipe_instance_win.h"

namespace brimlox {

// The accepting side of the pipe: keeps kListeningInstances instances
// waiting for clients, each with an overlapped connect that completes to the
// server's port, and replaces each as it is taken. Many clients open a pipe
// once, without WaitNamedPipeW, and fail with ERROR_PIPE_BUSY when no
// instance waits; with several waiting, clients that open the pipe at the
// same moment each find one. Any of the server's threads may call it.
class PipeListener {
public:
    // As many as clients may open the pipe in one burst: such a burst lands
    // faster than even one instance is replaced (under Wine 16 waiting
    // instances still left 48 of 64 simultaneous opens busy). An instance
    // waiting costs no thread, only the pipe and its pending connect.
    static constexpr std::size_t kListeningInstances = MAXIMUM_WAIT_OBJECTS;

    // Creates the first instance, the only one that claims the name, and
    // fails when the name is taken. The others are made by replaceMissing.
    // The clock paces the retries after failures; it outlives the listener.
    static Result<std::unique_ptr<PipeListener>> listen(std::string_view pipePath, HANDLE port, Clock& clock,
                                                        PipeInstanceFactory makeInstance = createPipeInstance);
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;
    // An instance whose connect is still pending is closed, and its record
    // left allocated: the system writes the connect's OVERLAPPED when it
    // completes, which closing does not make happen at once.
    ~PipeListener();

private:
    // Only listen() makes a listener, which it hands out already claimed.
    struct ListenKey {
        explicit ListenKey() = default;
    };

public:
    PipeListener(ListenKey, std::string pipePath, HANDLE port, Clock& clock, PipeInstanceFactory makeInstance);

    // Makes and arms the instances taken or lost since the last call, unless
    // the pause after failures is still running. The first failure to make
    // one is returned (the caller reports it) and tried again after an
    // AcceptBackoff pause, while the instances still waiting go on taking
    // clients. Clients that connected while an instance was armed are added
    // to connected.
    Error replaceMissing(std::vector<UniqueFileHandle>& connected);
    // When replaceMissing has work to do next; empty when nothing is missing.
    std::optional<MonotonicTime> nextReplacement() const;

    // A connect's completion: the connected instance, an empty handle when
    // there is nobody to serve (a client that left before it was accepted,
    // or the listener closing), or the failure to report.
    Result<UniqueFileHandle> connectEnded(IoOperation& operation, DWORD code);

    // Cancels every pending connect and makes no more instances. The
    // connects still end through the port; pendingConnects() counts them.
    void close();
    std::size_t pendingConnects() const;

    const std::string& pipePath() const noexcept { return pipePath_; }

private:
    // One instance waiting for a client. Lives on the heap: the system writes
    // to the operation until the connect has ended, so it never moves.
    struct Waiting {
        static bool owns(IoOperation::Kind kind) noexcept { return kind == IoOperation::Kind::Connect; }

        OwnedOperation<Waiting> operation;
        UniqueFileHandle instance;  // empty once handed over or lost
        bool pending = false;       // a connect is in flight
    };
    enum class Armed { Pending, Connected, ClientLeft, Failed };

    Error attach(Waiting& waiting, UniqueFileHandle instance);
    Armed arm(Waiting& waiting, Error& failure);

    const std::string pipePath_;
    const HANDLE port_;  // the server's, which outlives the listener
    Clock& clock_;
    const PipeInstanceFactory makeInstance_;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Waiting>> waiting_;  // kListeningInstances entries; guarded by mutex_
    AcceptBackoff backoff_;                          // guarded by mutex_
    MonotonicTime nextReplacement_{};  // no instance is made before this, after failures; guarded by mutex_
    bool closed_ = false;              // guarded by mutex_
};

}  // namespace brimlox
