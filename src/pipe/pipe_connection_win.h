#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/slim_lock_win.h"
#include "base/unique_handle_win.h"
#include "pipe/deadline_queue.h"
#include "pipe/io_operation_win.h"
#include "protocol/connection.h"
#include "protocol/conversation.h"

namespace brimlox {

// The text of a read or write whose deadline passed; the pipe path names the
// pipe the server was asked to serve.
std::string pipeTimeoutMessage(std::string_view pipePath);

class PipeConnection;

// The server's live connections, each owned by its entry.
using ConnectionList = std::list<std::unique_ptr<PipeConnection>>;

// The deadlines of every connection's operation in flight, shared by the
// server's threads. When one passes, the connection's pipe is closed, which
// ends the operation; its completion then reports the time-out. The lock is
// held while a passed deadline is acted on, so a connection whose entry has
// been removed is never touched by it again and may be destroyed.
class OperationDeadlines {
public:
    // The most passed deadlines acted on in one call. Thousands of idle
    // connections can reach their deadline together; ending them all under
    // the lock would hold every busy connection's next operation (which
    // arms its deadline here) behind them, and their completions would come
    // back in one flood ahead of everyone else's.
    static constexpr std::size_t kExpirySlice = 64;

    void arm(PipeConnection& connection, MonotonicTime deadline);
    void disarm(PipeConnection& connection);
    // Cancels the operations whose deadline is at or before now, at most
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
// being written. A connection is data, not a thread. At any moment exactly
// one party owns it: the port while a read or write is in flight (the
// thread that takes the completion continues it), the command thread while a
// core command is queued or runs, or the I/O thread that is moving it on.
// Only the owner touches the fields below that are not marked otherwise.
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
    // Close: it is over (the conversation ended, or the server is stopping);
    // the caller frees it. After Handed or ForCommandThread the caller must
    // not touch the connection again.
    enum class Next { Handed, ForCommandThread, Close };
    // Moves the connection on: does the conversation's steps until one is in
    // flight, waits for the command thread, or ends the conversation.
    Next advance(OnThread where);
    // Takes the completion of the operation in flight, then moves on.
    Next complete(const Completion& completion, OnThread where);

    // The server's stop: ends whatever is in flight. Any thread.
    void endForStop() noexcept;
    // A connection the stop gave up on: its pipe is closed, whatever is in
    // flight, and the connection is never touched again, nor freed.
    void endForGood() noexcept;
    // The owner gives the connection up after a fault. False when nothing
    // is in flight: the owner frees it at once. True when an operation was:
    // it is ended, and its completion closes the connection.
    bool abandon() noexcept;
    // A passed deadline, with the deadlines' lock held. Any thread.
    void deadlinePassed() noexcept;

    // The deadlines' entry of this connection, guarded by their lock.
    std::optional<MonotonicTime> armedDeadline;
    // This connection's entry in the server's list, guarded by its lock.
    ConnectionList::iterator place;

private:
    // Done: finished at once, and the port is told nothing of it.
    enum class OperationStart { InFlight, Done, Stopping, Failed };
    OperationStart startOperation(IoOperation& operation, MonotonicTime deadline, DWORD& failure, DWORD& bytes);
    OperationStart writeRest(DWORD& failure);
    bool settle() noexcept;
    void closePipe() noexcept;
    // Start the current step's operation. The step that follows when it
    // ended at once; nothing when it is in flight.
    std::optional<Conversation::Step> read();
    std::optional<Conversation::Step> write();
    // What an operation's end means to the conversation.
    Conversation::Step readEnded(DWORD code, bool deadlinePassed);
    Conversation::Step writeEnded(bool whole, DWORD code);
    std::string_view bytesRead(DWORD bytes) const;
    Next completeRead(const Completion& completion, bool deadlinePassed, OnThread where);
    Next completeWrite(const Completion& completion, bool deadlinePassed, OnThread where);

    // Closed early, with ioMutex_ held, to end an operation in flight; from
    // then on the connection only waits for that operation's completion.
    UniqueFileHandle pipe_;
    std::string_view pipePath_;  // the listener's, which outlives every connection
    OperationDeadlines& deadlines_;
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
    IoOperation readOperation_;
    IoOperation writeOperation_;
    // Not cleared: untouched pages stay out of the working set. What the
    // last read brought stays here, for the conversation, until the next read.
    std::array<char, kReadBufferSize> readBuffer_;
    std::size_t written_ = 0;  // of the answer being written

    // Between the owner starting an operation and anyone ending it.
    SlimLock ioMutex_;
    IoOperation* inFlight_ = nullptr;      // guarded by ioMutex_
    std::uint64_t generation_ = 0;         // of the operation last started; guarded by ioMutex_
    std::uint64_t expiredGeneration_ = 0;  // whose deadline passed; guarded by ioMutex_
    bool abandoned_ = false;               // given up after a fault; guarded by ioMutex_
};

}  // namespace brimlox
