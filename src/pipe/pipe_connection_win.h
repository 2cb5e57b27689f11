#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/clock.h"
#include "base/slim_lock_win.h"
#include "base/unique_handle_win.h"
#include "pipe/connection_life.h"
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

// A connection's life and the server's deadlines on the slim lock, which
// allocates nothing (base/slim_lock_win.h).
using PipeLife = ConnectionLife<SlimLock>;
using PipeDeadlines = OperationDeadlines<SlimLock>;

// The right to move one connection on (pipe/connection_life.h).
using ConnectionTurn = Turn<PipeConnection>;

// How a connection's operation ended, as its completion tells.
struct Completion {
    IoOperation::Kind kind;
    DWORD bytes = 0;
    DWORD code = ERROR_SUCCESS;
};

// One connected client: its pipe, the bytes read from it and the response
// being written. A connection is data, not a thread.
//
// Its life (closing, the count in flight, who frees it) is a PipeLife; any
// thread may close() it. Everything else needs its turn, which one thread
// holds at a time: advance() and complete() take the turn, and the step
// they end in (Next) gives it back only where the holder may go on. While
// an operation is in flight no thread holds the turn; the operation's
// completion makes it again for the thread that takes the completion.
//
// The connection carries its conversation over the pipe: it does each step
// the conversation asks for (a read, a write, a core command, which it hands
// to the command thread) and tells it how the step ended. What is read,
// answered and when lives in the conversation; how bytes move, in here.
class PipeConnection final : public RequestClient, private OperationEnder {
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

    // A new connection, and the turn of the thread that made it.
    struct Made {
        std::unique_ptr<PipeConnection> connection;
        ConnectionTurn turn;
    };
    // pipePath, context's references, deadlines and stopping outlive the
    // connection. The context is this connection's own copy.
    static Made make(UniqueFileHandle pipe, std::string_view pipePath, const ConnectionContext& context,
                     PipeDeadlines& deadlines, const std::atomic<bool>& stopping);

    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;
    // Closes the pipe. Only the owner destroys a connection, with nothing in flight.
    ~PipeConnection() override;

    // The client's account, read from the pipe when a start asks for it.
    std::string accountSid() const override;

    enum class OnThread { Io, Command };
    // Where a step leaves the connection, and who holds its turn.
    // Handed: an operation is in flight, and its completion owns the
    // connection; nobody holds the turn.
    struct Handed {};
    // A core command waits to be run on the command thread: the holder
    // queues the turn there.
    struct ForCommandThread {
        ConnectionTurn turn;
    };
    // Over, with nothing in flight: the holder frees the connection.
    struct Finished {
        ConnectionTurn turn;
    };
    // Moving the connection on failed (no memory for a line or a text, a
    // sink that threw): it is closed. The turn is back when nothing was in
    // flight, and the holder frees the connection; otherwise the operation's
    // completion does. The fault's text, for the log (empty when even that
    // found no memory).
    struct Faulted {
        std::optional<ConnectionTurn> turn;
        std::string what;
    };
    using Next = std::variant<Handed, ForCommandThread, Finished, Faulted>;

    // Moves the connection on: does the conversation's steps until one is in
    // flight, waits for the command thread, or ends the conversation.
    static Next advance(ConnectionTurn turn, OnThread where) noexcept;
    // Takes the completion of the connection's operation in flight (whose
    // record this is), which makes the connection's turn again, then moves
    // on.
    static Next complete(IoOperation& operation, const Completion& completion, OnThread where) noexcept;

    // Marks the connection closing and ends the operation in flight, if
    // any; from then on no operation starts. Any thread, any number of
    // times.
    void close(CloseReason reason) noexcept { (void)life_.close(reason); }

private:
    using Start = PipeLife::Start;
    // How starting an operation went: the life's answer, and what the
    // system said when it did not stay in flight.
    struct Started {
        Start start = Start::Closed;
        DWORD failure = ERROR_SUCCESS;
        DWORD bytes = 0;
    };

    PipeConnection(UniqueFileHandle pipe, std::string_view pipePath, const ConnectionContext& context,
                   PipeDeadlines& deadlines, const std::atomic<bool>& stopping);

    // The steps that may hand the connection on take its turn, and give it
    // back (not empty) only when nothing was left in flight; once an
    // operation is in flight, each of them and each caller only returns.
    static std::optional<ConnectionTurn> startOperation(ConnectionTurn turn, IoOperation::Kind kind, Started& started);
    static std::optional<ConnectionTurn> writeRest(ConnectionTurn turn, Started& started);
    static std::optional<ConnectionTurn> read(ConnectionTurn turn);
    static std::optional<ConnectionTurn> write(ConnectionTurn turn);
    static Next advanceSteps(ConnectionTurn turn, OnThread where);
    static Next completeSteps(ConnectionTurn turn, const Completion& completion, OnThread where);
    static Next completeWrite(ConnectionTurn turn, const Completion& completion, std::optional<CloseReason> closed,
                              OnThread where);

    // The steps that never hand it on, for the turn's holder.
    PipeLife::Transfer startTransfer(IoOperation::Kind kind, Started& started);
    void endOperationInFlight() noexcept override;
    Next faulted(const char* what) noexcept;
    void readStarted(const Started& started);
    void completeRead(const Completion& completion, std::optional<CloseReason> closed);
    // What an operation's end means to the conversation.
    Conversation::Step readEnded(DWORD code, std::optional<CloseReason> closed);
    Conversation::Step writeEnded(bool whole, DWORD code, std::optional<CloseReason> closed);
    std::string_view bytesRead(DWORD bytes) const;

    // Closed early, under the life's lock, to end an operation in flight;
    // from then on the connection only waits for that operation's completion.
    UniqueFileHandle pipe_;
    std::string_view pipePath_;  // the listener's, which outlives every connection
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

    // Last, so that it goes first: its deadline is taken out of the queue
    // before anything else of the connection goes.
    PipeLife life_;
};

}  // namespace brimlox
