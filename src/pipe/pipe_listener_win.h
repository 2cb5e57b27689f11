#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_handle_win.h"
#include "pipe/accept_backoff.h"
#include "pipe/pipe_connection_win.h"
#include "pipe/pipe_instance_win.h"

namespace brimlox {

// The accepting side of the pipe: keeps kListeningInstances instances
// waiting for clients, each replaced as it is taken. Many clients open a
// pipe once, without WaitNamedPipeW, and fail with ERROR_PIPE_BUSY when no
// instance waits; with several waiting, clients that open the pipe at the
// same moment each find one. Used by the single accept task only, and from
// one thread: the system cancels the connects a thread left pending when
// that thread ends.
class PipeListener {
public:
    // As many as clients may open the pipe in one burst: such a burst lands
    // faster than the accept loop replaces even one instance (under Wine 16
    // waiting instances still left 48 of 64 simultaneous opens busy). An
    // instance waiting costs no thread, only the pipe and its event, and one
    // wait covers them all, which bounds the number.
    static constexpr std::size_t kListeningInstances = MAXIMUM_WAIT_OBJECTS;

    // Creates the first instance, the only one that claims the name; fails
    // when the name is taken. The others are made by the first accept.
    static Result<PipeListener> listen(std::string_view pipePath,
                                       PipeInstanceFactory makeInstance = createPipeInstance);

    PipeListener(PipeListener&&) noexcept = default;
    PipeListener& operator=(PipeListener&&) noexcept = default;
    ~PipeListener() = default;

    // Waits without limit for the next client on any waiting instance. First
    // replaces the instances taken or lost since the last call; a failure to
    // make one is returned at once (the caller reports it) and tried again
    // by later calls after an AcceptBackoff pause, while the instances still
    // waiting go on taking clients. A client that connected and left before
    // it was accepted is skipped silently.
    Result<std::unique_ptr<PipeConnection>> accept();

    const std::string& pipePath() const noexcept { return pipePath_; }

private:
    // One instance waiting for a client, with its pending ConnectNamedPipe.
    // Lives on the heap: the system writes to the OVERLAPPED until the
    // connect has ended, so it never moves.
    struct Waiting {
        UniqueFileHandle instance;  // empty once handed over or lost
        UniqueHandle connected;     // manual-reset event of the pending connect
        OVERLAPPED overlapped{};
        enum class State { Idle, Pending, Connected } state = State::Idle;

        Waiting() = default;
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        // Ends a pending connect before the OVERLAPPED goes.
        ~Waiting();
        // Closes the instance after ending a pending connect.
        void drop() noexcept;
    };
    enum class ArmResult { Pending, Connected, ClientLeft, Failed };

    PipeListener(std::string pipePath, PipeInstanceFactory makeInstance, std::vector<std::unique_ptr<Waiting>> waiting);

    Error replaceMissing();
    ArmResult arm(Waiting& waiting, Error& failure);
    Error backOff(Error failure);
    Result<std::unique_ptr<PipeConnection>> handOver(Waiting& waiting);
    DWORD waitMilliseconds() const;

    std::string pipePath_;
    PipeInstanceFactory makeInstance_;
    std::vector<std::unique_ptr<Waiting>> waiting_;  // kListeningInstances entries
    AcceptBackoff backoff_;
    MonotonicTime nextReplacement_{};  // no instance is made before this, after failures
};

}  // namespace brimlox
