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
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/slim_lock_win.h"
#include "base/unique_handle_win.h"
#include "pipe/deadline_queue.h"
#include "pipe/io_operation_win.h"
#include "pipe/request_route.h"
#include "protocol/byte_stream.h"
#include "protocol/connection.h"

namespace brimlox {

// The text of a read or write whose deadline passed; the pipe path names the
// pipe the server was asked to serve.
std::string pipeTimeoutMessage(std::string_view pipePath);

class PipeConnection;

// The server's live connections, each owned by its entry.
using ConnectionList = std::list<std::unique_ptr<PipeConnection>>;

// The deadlines of every connection's operation in flight, shared by the
// server's threads. When one passes, the operation is cancelled; its
// completion then reports the time-out. The lock is held while a passed
// deadline is acted on, so a connection whose entry has been removed is never
// touched by it again and may be destroyed.
class OperationDeadlines {
public:
    // The most passed deadlines acted on in one call. Thousands of idle
    // connections can reach their deadline together; cancelling them all
    // under the lock would hold every busy connection's next operation (which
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

// One connected client: its pipe, its conversation, and the bytes between
// them. A connection is data, not a thread. At any moment exactly one party
// owns it: the port while a read or write is in flight (the thread that takes
// the completion continues it), the command thread while a core command is
// queued or runs, or the I/O thread that is moving it on. Only the owner
// touches the fields below that are not marked otherwise.
//
// Lines are handed to the conversation one at a time: the connection reads,
// finds the next complete line, decides where it is answered, and only then
// lets ConnectionSession read it; the response is written while nothing more
// is read, so lines are answered in order.
class PipeConnection final : public ByteStream, public RequestClient {
public:
    // Small enough that the whole connection, with the conversation's own
    // buffer, fits in two pages: an idle connection costs little working set.
    static constexpr std::size_t kReadBufferSize = 2048;

    // Each connection takes pages of its own, given back whole when it goes:
    // freed small heap blocks stay resident, so a crowd's memory would stay
    // after the crowd had left.
    static void* operator new(std::size_t size);
    static void operator delete(void* block) noexcept;

    // pipePath, context, deadlines and stopping outlive the connection.
    PipeConnection(UniqueFileHandle pipe, std::string_view pipePath, const ConnectionContext& context,
                   OperationDeadlines& deadlines, const std::atomic<bool>& stopping);
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;
    ~PipeConnection() override;

    // The conversation's side (ByteStream). readSome hands out only the line
    // found by takeNextLine (or what ended the stream) and is Pending
    // otherwise; writeAll starts the write and returns Written at once, and
    // its end is taken from the port.
    ReadOutcome readSome(std::span<char> buffer, MonotonicTime deadline) override;
    WriteOutcome writeAll(std::string_view bytes, MonotonicTime deadline) override;
    void close() override;

    // The client's account, read from the pipe when a start asks for it.
    std::string accountSid() const override;

    // The owner's side.
    // Whether the conversation has something to do: its first run (which
    // sets the first line's deadline), a line handed to it, or the end.
    bool wantsConversation() const noexcept;
    // Where the line handed to the conversation is answered; Immediate when
    // no line is handed.
    RequestRoute route() const noexcept { return route_; }
    // Finds the next complete line (or one already too long) among the bytes
    // read and hands it to the conversation; false when more must be read.
    bool takeNextLine();
    // Data: the read was done at once; takeNextLine looks at what it brought.
    enum class Started { InFlight, Data, Stopping, Ended };
    // Reads for the line the conversation waits for, up to its deadline.
    // Ended: the read failed at once and the conversation is told.
    Started startRead();
    // What the owner does after a step. Continue: go on with the connection.
    // Close: it is over (the conversation ended, the server is stopping, or a
    // response was not taken in time, which has been logged); destroy it.
    // Handed: an operation is in flight and its completion owns the
    // connection now; the caller must not touch it again.
    enum class Next { Continue, Close, Handed };
    // Runs the conversation on the calling thread until it parks or ends.
    Next converse() noexcept;
    // Takes the completion of the operation in flight. A write may complete
    // while the conversation that started it is still running on another
    // thread: it is then left for that thread, and Handed is returned.
    Next complete(const Completion& completion);

    // The server's stop: cancels whatever is in flight. Any thread.
    void cancelForStop() noexcept;
    // The owner gives the connection up after a fault. False when nothing
    // is in flight: the owner frees it at once. True when an operation was:
    // it is cancelled, and its completion closes the connection.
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
    Next completeNow(const Completion& completion);
    Next completeRead(const Completion& completion, bool deadlinePassed);
    Next completeWrite(const Completion& completion, bool deadlinePassed);
    void releaseLine() noexcept;

    UniqueFileHandle pipe_;
    std::string_view pipePath_;  // the listener's, which outlives every connection
    OperationDeadlines& deadlines_;
    const std::atomic<bool>& stopping_;
    // An operation done at once posts no completion, which saves the port a
    // wake for nearly every response; without the mode every one comes
    // through the port.
    bool skipPortOnSuccess_ = false;
    ConnectionContext context_;

    // Written by the system while a read is in flight.
    IoOperation readOperation_;
    IoOperation writeOperation_;
    std::array<char, kReadBufferSize> readBuffer_;  // not cleared: untouched pages stay out of the working set
    std::size_t readBegin_ = 0;  // bytes read but not yet looked at: readBuffer_[readBegin_, readEnd_)
    std::size_t readEnd_ = 0;
    std::string partialLine_;          // a line begun in an earlier read
    const char* handBegin_ = nullptr;  // the line the conversation may read: [handBegin_, handEnd_)
    const char* handEnd_ = nullptr;
    bool handingPartialLine_ = false;  // the hand points into partialLine_
    RequestRoute route_ = RequestRoute::Immediate;
    std::optional<ReadOutcome> readEnded_;  // the end, a failure or the deadline, for the conversation
    bool conversationStarted_ = false;
    bool conversationEnded_ = false;
    std::string writeBuffer_;  // the response being written; the system reads it until the write ends
    std::size_t written_ = 0;
    MonotonicTime writeDeadline_{};
    bool writeInFlight_ = false;

    // Between the owner starting an operation and anyone cancelling it.
    SlimLock ioMutex_;
    IoOperation* inFlight_ = nullptr;      // guarded by ioMutex_
    bool conversing_ = false;              // a thread is inside the conversation; guarded by ioMutex_
    std::optional<Completion> deferred_;   // a write's end that came meanwhile; guarded by ioMutex_
    std::uint64_t generation_ = 0;         // of the operation last started; guarded by ioMutex_
    std::uint64_t expiredGeneration_ = 0;  // whose deadline passed; guarded by ioMutex_
    bool abandoned_ = false;               // given up after a fault; guarded by ioMutex_

    ConnectionSession session_;  // reads and writes through this object, so declared last
};

}  // namespace brimlox
