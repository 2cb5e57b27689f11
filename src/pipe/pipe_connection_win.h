#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/slim_lock_win.h"
#include "base/unique_handle_win.h"
#include "pipe/deadline_queue.h"
#include "pipe/io_operation_win.h"
#include "protocol/line_answer.h"
#include "protocol/conversation.h"

namespace brimlox {

// The text of a read or write whose deadline passed; the pipe path names the
// pipe the server was asked to serve.
std::string pipeTimeoutMessage(std::string_view pipePath);

class PipeConnection;

// The server's live connections, each owned by its entry, found by its address.
using ConnectionList = std::unordered_map<const PipeConnection*, std::unique_ptr<PipeConnection>>;

// The deadlines of every connection's operation in flight, shared by the
// server's threads. When one passes, the connection is closed, which ends
// the operation; its completion then reports the time-out. The lock is held
// while a passed deadline is acted on, so a connection whose deadline has
// been disarmed is never touched by it again and may be destroyed.
class OperationDeadlines {
public:
    // The most passed deadlines acted on in one call. Thousands of idle
    // connections can reach their deadline together; ending them all under
    // the lock would hold every busy connection's next operation (which
    // arms its deadline here) behind them, and their completions would come
    // back in one flood ahead of everyone else's.
    static constexpr std::size_t kExpirySlice = 64;

    // A connection's entry in the queue, at most one at a time. The queue
    // owns the entry; the connection only carries this reference to it,
    // which nobody but the queue reads or changes, under its lock.
    class Slot {
        friend class OperationDeadlines;
        std::optional<MonotonicTime> deadline_;
    };

    void arm(PipeConnection& connection, Slot& slot, MonotonicTime deadline);
    void disarm(PipeConnection& connection, Slot& slot);
    // Closes the connections whose deadline is at or before now, at most
    // kExpirySlice of them; true when more have passed, which the caller
    // takes on its next turn.
    bool expire(MonotonicTime now);
    std::optional<MonotonicTime> earliest() const;

private:
    mutable std::mutex mutex_;
    DeadlineQueue<PipeConnection*> queue_;  // guarded by mutex_
};

// How a connection's operation ended, as its completion tells.
struct Completion {
    IoOperation::Kind kind;
    DWORD bytes = 0;
    DWORD code = ERROR_SUCCESS;
};

// One connected client: its pipe, the bytes read from it and the response
// being written. A connection is data, not a thread.
//
// Its life is a closing mark and a count of operations in flight, both under
// its one lock (lock_). Any thread may close() it, any number of times: a
// passed deadline, the server's stop, a fault, or its owner once the
// conversation is over (the client left). Closing ends what is in flight and
// lets nothing new start. The connection has one owner at a time: the
// thread moving it on (an I/O thread, or the command thread for a core
// command), or, while an operation is in flight, that operation's
// completion, whose thread becomes the owner. Memory goes only when the
// count is zero and the owner lets go: the completion that brings the count
// to zero on a closed connection ends in Next::Close, and its thread frees
// it. A connection the server's stop gives up on is closed and never freed.
//
// The connection carries its conversation over the pipe: it does each step
// the conversation asks for (a read, a write, a core command, which it hands
// to the command thread) and tells it how the step ended. What is read,
// answered and when lives in the conversation; how bytes move, in here.
class PipeConnection final : public RequestClient {
public:
    // Small enough that the whole connection fits in two pages: an idle
    // connection costs little working set.
    static constexpr std::size_t kReadBufferSize = 2048;

    // Each connection takes pages of its own, given back whole when it goes:
    // freed small heap blocks stay resident, so a crowd's memory would stay
    // after the crowd had left.
    static void* operator new(std::size_t size);
    static void operator delete(void* block) noexcept;

    // The reads' and writes' records are a connection's.
    static bool owns(IoOperation::Kind kind) noexcept { return kind != IoOperation::Kind::Connect; }

    // pipePath, context's references, deadlines and stopping outlive the
    // connection. The context is this connection's own copy.
    PipeConnection(UniqueFileHandle pipe, std::string_view pipePath, const ConnectionContext& context,
                   OperationDeadlines& deadlines, const std::atomic<bool>& stopping);
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;
    // Closes the pipe. Only the owner destroys a connection, with nothing in flight.
    ~PipeConnection() override;

    // The client's account, read from the pipe when a start asks for it.
    std::string accountSid() const override;

    enum class OnThread { Io, Command };
    // Who owns the connection after a step. Handed: an operation is in flight
    // and its completion owns the connection now. ForCommandThread: a core
    // command waits to be run there; the caller queues the connection.
    // Close: it is over and nothing is in flight; the caller frees it.
    // After Handed or ForCommandThread the caller must not touch the
    // connection again (startOperation says why).
    enum class Next { Handed, ForCommandThread, Close };
    // Moves the connection on: does the conversation's steps until one is in
    // flight, waits for the command thread, or ends the conversation.
    Next advance(OnThread where);
    // Takes the completion of the operation in flight, then moves on.
    Next complete(const Completion& completion, OnThread where);

    // Why a connection is closed; the first reason given is kept.
    enum class Reason { DeadlinePassed, Stop, Fault };
    // Marks the connection closing and ends the operation in flight, if
    // any; from then on no operation starts. Any thread, any number of
    // times. True when an operation was in flight: its completion then owns
    // the connection, and frees it.
    bool close(Reason reason) noexcept;

private:
    friend class OperationDeadlines;  // a passed deadline closes the connection

    // Done: finished at once, and the port is told nothing of it. Closed:
    // not started, the connection being closed (closeReason says why).
    enum class OperationStart { InFlight, Done, Closed, Failed };
    OperationStart startOperation(OwnedOperation<PipeConnection>& operation, MonotonicTime deadline, DWORD& failure,
                                  DWORD& bytes);
    OperationStart writeRest(DWORD& failure);
    BOOL startTransfer(OwnedOperation<PipeConnection>& operation);
    std::optional<Reason> operationEnded() noexcept;
    std::optional<Reason> closeReason() noexcept;
    // The deadline of the operation armed passed, with the deadlines' lock held.
    void deadlinePassed() noexcept;
    bool closeLocked(Reason reason) noexcept;  // close(), with lock_ held
    // Start the current step's operation. The step that follows when it
    // ended at once; nothing when it is in flight.
    std::optional<Conversation::Step> read();
    std::optional<Conversation::Step> write();
    // What an operation's end means to the conversation.
    Conversation::Step readEnded(DWORD code, std::optional<Reason> closed);
    Conversation::Step writeEnded(bool whole, DWORD code, std::optional<Reason> closed);
    std::string_view bytesRead(DWORD bytes) const;
    Next completeRead(const Completion& completion, std::optional<Reason> closed, OnThread where);
    Next completeWrite(const Completion& completion, std::optional<Reason> closed, OnThread where);

    // Closed early, with lock_ held, to end an operation in flight; from
    // then on the connection only waits for that operation's completion.
    UniqueFileHandle pipe_;
    std::string_view pipePath_;  // the listener's, which outlives every connection
    OperationDeadlines& deadlines_;
    OperationDeadlines::Slot deadline_;
    const std::atomic<bool>& stopping_;
    // An operation done at once posts no completion, which saves the port a
    // wake for nearly every response; without the mode every one comes
    // through the port.
    bool skipPortOnSuccess_ = false;
    Conversation conversation_;
    // What the conversation asked for last; a write's bytes and deadline are
    // read from it until the write ends.
    Conversation::Step step_;

    // Written by the system while a read is in flight.
    OwnedOperation<PipeConnection> readOperation_;
    OwnedOperation<PipeConnection> writeOperation_;
    // Not cleared: untouched pages stay out of the working set. What the
    // last read brought stays here, for the conversation, until the next read.
    std::array<char, kReadBufferSize> readBuffer_;
    std::size_t written_ = 0;  // of the answer being written

    // The connection's life; see the class's comment.
    SlimLock lock_;
    std::optional<Reason> closing_;  // guarded by lock_
    unsigned inFlight_ = 0;          // operations started and not yet completed; guarded by lock_
    // From arming an operation's deadline until the operation has ended:
    // a deadline that passes meanwhile is this operation's, even before the
    // operation has started. Guarded by lock_.
    bool awaitingDeadline_ = false;
};

}  // namespace brimlox
