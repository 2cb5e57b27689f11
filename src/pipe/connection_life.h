#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "pipe/deadline_queue.h"

namespace brimlox {

// Stops the process with a line on the standard error: a connection's turn
// was used after its holder had handed it on. Reaching the connection then
// could reach freed memory; stopping at once shows the fault where it is.
[[noreturn]] void turnUsedAfterHandOff() noexcept;

// The right to move a connection on. One thread holds it at a time: the one
// that made the connection, then each operation's completion, or the command
// thread once it was handed there. Whatever hands the connection on (an
// operation that goes in flight, the command queue) takes the turn by value,
// and gives it back only where its holder may go on: so a function that
// handed the connection on holds nothing to reach it by. A turn that was
// moved from is empty, and reaching the connection through it stops the
// process (turnUsedAfterHandOff) rather than touch memory that may be gone.
//
// Only the connection's own code makes a turn: when it is made, and from the
// completion of its operation in flight.
template <typename Connection>
class Turn {
public:
    Turn(Turn&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
        connection_ = std::exchange(other.connection_, nullptr);
        return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() = default;

    Connection& operator*() const noexcept { return held(); }
    Connection* operator->() const noexcept { return &held(); }

private:
    friend Connection;
    explicit Turn(Connection& connection) noexcept : connection_(&connection) {}

    Connection& held() const noexcept {
        if (connection_ == nullptr) turnUsedAfterHandOff();
        return *connection_;
    }

    Connection* connection_;
};

// Why a connection is closed; the first reason given is kept.
enum class CloseReason { DeadlinePassed, Stop, Fault };

// How a connection ends its operation in flight when it is closed (on
// Windows it closes its pipe). Called with the life's lock held, so that no
// operation starts on what is being ended.
class OperationEnder {
public:
    virtual void endOperationInFlight() noexcept = 0;

protected:
    ~OperationEnder() = default;
};

template <typename Lock>
class ConnectionLife;

// The deadlines of every connection's operation in flight, shared by the
// server's threads. When one passes, the connection is closed, which ends
// the operation; its completion then reports the time-out. The lock is held
// while a passed deadline is acted on, so a connection whose deadline has
// been disarmed is never touched by it again and may be destroyed.
template <typename Lock>
class OperationDeadlines {
public:
    // The most passed deadlines acted on in one call. Thousands of idle
    // connections can reach their deadline together; ending them all under
    // the lock would hold every busy connection's next operation (which
    // arms its deadline here) behind them, and their completions would come
    // back in one flood ahead of everyone else's.
    static constexpr std::size_t kExpirySlice = 64;

    void arm(ConnectionLife<Lock>& life, MonotonicTime deadline) {
        std::lock_guard lock(mutex_);
        life.deadline_ = deadline;
        queue_.add(deadline, &life);
    }

    void disarm(ConnectionLife<Lock>& life) {
        std::lock_guard lock(mutex_);
        if (!life.deadline_) return;
        queue_.remove(*life.deadline_, &life);
        life.deadline_.reset();
    }

    // Closes the connections whose deadline is at or before now, at most
    // kExpirySlice of them; true when more have passed, which the caller
    // takes on its next turn.
    bool expire(MonotonicTime now) {
        std::lock_guard lock(mutex_);
        for (std::size_t acted = 0; acted < kExpirySlice; ++acted) {
            std::optional<ConnectionLife<Lock>*> due = queue_.popDue(now);
            if (!due) return false;
            (*due)->deadline_.reset();
            (*due)->deadlinePassed();
        }
        const std::optional<MonotonicTime> next = queue_.earliest();
        return next && *next <= now;
    }

    std::optional<MonotonicTime> earliest() const {
        std::lock_guard lock(mutex_);
        return queue_.earliest();
    }

private:
    mutable std::mutex mutex_;
    DeadlineQueue<ConnectionLife<Lock>*> queue_;  // guarded by mutex_
};

// A connection's life: a closing mark and a count of operations in flight,
// both under its one lock, and the rules of who may touch and who frees it.
//
// Any thread may close() it, any number of times: a passed deadline, the
// server's stop, a fault, or its owner once the conversation is over.
// Closing ends what is in flight (through the OperationEnder) and lets
// nothing new start. The connection has one owner at a time, the holder of
// its Turn; while an operation is in flight, that operation's completion is
// the owner. Memory goes only when the count is zero and the owner lets go:
// the holder of the turn, with nothing in flight, frees it; a close that
// finds an operation in flight leaves the freeing to that operation's
// completion.
//
// Lock is the connection's lock type: one that allocates nothing, as every
// connection has one (the Windows build's slim lock; std::mutex natively).
template <typename Lock>
class ConnectionLife {
public:
    // How starting an operation went, as the transfer that starts it tells.
    enum class Transfer { Pending, Done, Failed };
    // Pending becomes InFlight: the operation's completion owns the
    // connection now. Closed: not started, the connection being closed
    // (closeReason says why).
    enum class Start { InFlight, Done, Failed, Closed };

    // ender, deadlines and stopping outlive the life. stopping is the
    // server's mark: once set, nothing starts.
    ConnectionLife(OperationEnder& ender, OperationDeadlines<Lock>& deadlines, const std::atomic<bool>& stopping)
        : ender_(ender), deadlines_(deadlines), stopping_(stopping) {}
    ConnectionLife(const ConnectionLife&) = delete;
    ConnectionLife& operator=(const ConnectionLife&) = delete;
    // A deadline left armed (a fault between arming and starting) is taken
    // out first: the queue must never reach freed memory. Taking the
    // deadlines' lock also waits for an expiry that is closing this
    // connection right now.
    ~ConnectionLife() { deadlines_.disarm(*this); }

    // Marks the connection closing and ends the operation in flight, if
    // any. Any thread, any number of times. True when an operation was in
    // flight: its completion then owns the connection, and frees it.
    bool close(CloseReason reason) noexcept {
        std::lock_guard lock(lock_);
        return closeLocked(reason);
    }

    std::optional<CloseReason> closeReason() const noexcept {
        std::lock_guard lock(lock_);
        return closing_;
    }

    // The owner starts an operation with this deadline: startTransfer runs
    // under the lock, so that no close ends the connection halfway through
    // it, and says whether the operation is pending, or done or failed at
    // once. Once this returns InFlight, another thread may already own the
    // connection and have freed it: the caller returns at once, touching
    // nothing of the connection (its turn went with the operation).
    template <typename StartTransfer>
    Start start(MonotonicTime deadline, StartTransfer&& startTransfer) {
        {
            // Marked before the deadline is armed, so that a deadline
            // passing before the operation has started still closes the
            // connection.
            std::lock_guard lock(lock_);
            if (closingLocked()) return Start::Closed;
            awaitingDeadline_ = true;
        }
        deadlines_.arm(*this, deadline);
        std::unique_lock lock(lock_);
        if (closingLocked()) {
            awaitingDeadline_ = false;
            lock.unlock();
            deadlines_.disarm(*this);
            return Start::Closed;
        }
        const Transfer transfer = startTransfer();
        if (transfer != Transfer::Pending) {
            awaitingDeadline_ = false;
            lock.unlock();
            deadlines_.disarm(*this);
            return transfer == Transfer::Done ? Start::Done : Start::Failed;
        }
        ++inFlight_;
        return Start::InFlight;
    }

    // The completion of the operation in flight is in its new owner's
    // hands: nothing is in flight any more, and the deadline is taken out.
    // Returns why the connection was closed, if it was.
    std::optional<CloseReason> operationEnded() noexcept {
        std::optional<CloseReason> closed;
        {
            std::lock_guard lock(lock_);
            --inFlight_;
            awaitingDeadline_ = false;
            closed = closing_;
        }
        deadlines_.disarm(*this);
        return closed;
    }

private:
    friend class OperationDeadlines<Lock>;

    bool closingLocked() const noexcept { return closing_ || stopping_.load(); }

    bool closeLocked(CloseReason reason) noexcept {
        if (!closing_) closing_ = reason;
        if (inFlight_ == 0) return false;
        ender_.endOperationInFlight();
        return true;
    }

    // The deadline armed passed, with the deadlines' lock held.
    void deadlinePassed() noexcept {
        std::lock_guard lock(lock_);
        // Its operation ended at once, as the deadline passed: nothing to end.
        if (!awaitingDeadline_) return;
        closeLocked(CloseReason::DeadlinePassed);
    }

    OperationEnder& ender_;
    OperationDeadlines<Lock>& deadlines_;
    const std::atomic<bool>& stopping_;
    // The deadline armed, if any: read and changed only by the deadlines,
    // under their lock.
    std::optional<MonotonicTime> deadline_;

    mutable Lock lock_;
    std::optional<CloseReason> closing_;  // guarded by lock_
    unsigned inFlight_ = 0;               // operations started and not yet completed; guarded by lock_
    // From arming an operation's deadline until the operation has ended:
    // a deadline that passes meanwhile is this operation's, even before the
    // operation has started. Guarded by lock_.
    bool awaitingDeadline_ = false;
};

}  // namespace brimlox
