// A connection's life apart from any pipe: the closing mark, the count in
// flight, the deadlines, and who frees it, first step by step, then with many
// threads completing, closing and expiring at once (under the sanitizers a
// connection touched after it was freed, or freed twice, fails the run).
#include "pipe/connection_life.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pipe/command_queue.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using Life = ConnectionLife<std::mutex>;
using Deadlines = OperationDeadlines<std::mutex>;

const MonotonicTime t0{std::chrono::hours(1)};

class CountingEnder final : public OperationEnder {
public:
    void endOperationInFlight() noexcept override { ++ended; }
    int ended = 0;
};

struct LifeFixture {
    CountingEnder ender;
    Deadlines deadlines;
    std::atomic<bool> stopping{false};
    Life life{ender, deadlines, stopping};

    Life::Start start(Life::Transfer transfer, MonotonicTime deadline = t0 + 30s) {
        return life.start(deadline, [&] {
            ++transfers;
            return transfer;
        });
    }
    int transfers = 0;
};

TEST(ConnectionLifeTest, AnOperationDoneOrFailedAtOnceLeavesNothingInFlightAndNoDeadlineArmed) {
    for (const auto& [transfer, expected] :
         {std::pair{Life::Transfer::Done, Life::Start::Done}, std::pair{Life::Transfer::Failed, Life::Start::Failed}}) {
        SCOPED_TRACE(static_cast<int>(transfer));
        LifeFixture fixture;
        EXPECT_EQ(fixture.start(transfer), expected);
        EXPECT_EQ(fixture.deadlines.earliest(), std::nullopt);
        // Nothing in flight: a close finds nothing to end, and the closer frees it.
        EXPECT_FALSE(fixture.life.close(CloseReason::Stop));
        EXPECT_EQ(fixture.ender.ended, 0);
        // Its deadline, had it stayed, would now close nothing either.
        EXPECT_FALSE(fixture.deadlines.expire(t0 + 1h));
    }
}

TEST(ConnectionLifeTest, AClosedConnectionOrAStoppingServerStartsNothingAndArmsNoDeadline) {
    LifeFixture closed;
    EXPECT_FALSE(closed.life.close(CloseReason::Fault));
    EXPECT_EQ(closed.start(Life::Transfer::Pending), Life::Start::Closed);
    EXPECT_EQ(closed.transfers, 0);
    EXPECT_EQ(closed.deadlines.earliest(), std::nullopt);

    LifeFixture stopping;
    stopping.stopping = true;
    EXPECT_EQ(stopping.start(Life::Transfer::Pending), Life::Start::Closed);
    EXPECT_EQ(stopping.transfers, 0);
    EXPECT_EQ(stopping.deadlines.earliest(), std::nullopt);
}

TEST(ConnectionLifeTest, ClosingAnOperationInFlightEndsItOnceAndItsCompletionLearnsTheFirstReason) {
    LifeFixture fixture;
    ASSERT_EQ(fixture.start(Life::Transfer::Pending), Life::Start::InFlight);
    EXPECT_EQ(fixture.deadlines.earliest(), t0 + 30s);
    // The first close with something in flight leaves the freeing to the completion.
    EXPECT_TRUE(fixture.life.close(CloseReason::Stop));
    EXPECT_EQ(fixture.ender.ended, 1);
    EXPECT_TRUE(fixture.life.close(CloseReason::Fault));  // still in flight: the completion frees it
    EXPECT_EQ(fixture.life.closeReason(), CloseReason::Stop);
    EXPECT_EQ(fixture.life.operationEnded(), CloseReason::Stop);
    EXPECT_EQ(fixture.deadlines.earliest(), std::nullopt);
    // The completion's thread holds it now, with nothing in flight.
    EXPECT_FALSE(fixture.life.close(CloseReason::Fault));
    EXPECT_EQ(fixture.start(Life::Transfer::Pending), Life::Start::Closed);
}

TEST(ConnectionLifeTest, APassedDeadlineClosesOnlyTheOperationItWasArmedFor) {
    LifeFixture fixture;
    ASSERT_EQ(fixture.start(Life::Transfer::Pending, t0 + 10s), Life::Start::InFlight);
    EXPECT_FALSE(fixture.deadlines.expire(t0 + 9s));
    EXPECT_EQ(fixture.ender.ended, 0);
    EXPECT_FALSE(fixture.deadlines.expire(t0 + 10s));  // due exactly at now counts
    EXPECT_EQ(fixture.ender.ended, 1);
    EXPECT_EQ(fixture.life.operationEnded(), CloseReason::DeadlinePassed);

    // An operation that completed before its deadline took the deadline out.
    LifeFixture early;
    ASSERT_EQ(early.start(Life::Transfer::Pending, t0 + 10s), Life::Start::InFlight);
    EXPECT_EQ(early.life.operationEnded(), std::nullopt);
    EXPECT_FALSE(early.deadlines.expire(t0 + 1h));
    EXPECT_EQ(early.ender.ended, 0);
    EXPECT_EQ(early.life.closeReason(), std::nullopt);
}

TEST(ConnectionLifeTest, PassedDeadlinesAreActedOnInSlicesEarliestFirst) {
    constexpr std::size_t kCrowd = Deadlines::kExpirySlice + 3;
    Deadlines deadlines;
    std::atomic<bool> stopping{false};
    std::vector<CountingEnder> enders(kCrowd);
    std::vector<std::unique_ptr<Life>> lives;
    for (std::size_t i = 0; i < kCrowd; ++i) {
        lives.push_back(std::make_unique<Life>(enders[i], deadlines, stopping));
        ASSERT_EQ(lives[i]->start(t0 + std::chrono::seconds(i), [] { return Life::Transfer::Pending; }),
                  Life::Start::InFlight);
    }
    EXPECT_TRUE(deadlines.expire(t0 + 1h)) << "more had passed than one slice takes";
    for (std::size_t i = 0; i < kCrowd; ++i) EXPECT_EQ(enders[i].ended, i < Deadlines::kExpirySlice ? 1 : 0) << i;
    EXPECT_FALSE(deadlines.expire(t0 + 1h));
    for (std::size_t i = 0; i < kCrowd; ++i) EXPECT_EQ(enders[i].ended, 1) << i;
    for (auto& life : lives) EXPECT_EQ(life->operationEnded(), CloseReason::DeadlinePassed);
}

// A connection of the stress test below: it runs a number of operations,
// some done at once, some pending until the "system" completes them, some
// pending until a close ends them (an idle client), then finishes. Its turn
// goes with each operation in flight and comes back from the completion.
class FakeConnection;
using FakeTurn = Turn<FakeConnection>;

// Completions waiting to be taken, like a completion port; the command
// queue serves as one.
class FakePort {
public:
    // A completion refused (the port closed) is never handled, which the
    // test sees in unhandled().
    void post(FakeConnection& connection) {
        ++unhandled_;
        (void)completions_.push(&connection);
    }
    // A completion taken has been handled, whatever followed from it.
    void handled() { --unhandled_; }
    // Completions posted and not yet handled.
    int unhandled() const { return unhandled_.load(); }
    // Empty once closed and drained.
    std::optional<FakeConnection*> take() { return completions_.take(); }
    void close() { completions_.close(); }

private:
    CommandQueue<FakeConnection*, std::mutex, std::condition_variable_any> completions_;
    std::atomic<int> unhandled_{0};
};

// What every thread of the stress test shares: the port, the deadlines, the
// live connections (owned by the list, as in the server) and the counts.
struct Crowd {
    FakePort port;
    Deadlines deadlines;
    std::atomic<bool> stopping{false};
    std::atomic<std::int64_t> fakeNow{0};  // seconds after t0, moved by the expiring thread
    std::mutex listMutex;
    std::unordered_map<const FakeConnection*, std::unique_ptr<FakeConnection>> list;  // guarded by listMutex
    std::atomic<int> freed{0};
    std::atomic<int> faults{0};  // a rule broken: counted, then reported by the test
    // How operations ended, so that the test knows it took every way:
    // completed while open, or ended by a close for each reason.
    std::atomic<int> completedOpen{0};
    std::atomic<int> endedBy[3]{};
};

class FakeConnection final : private OperationEnder {
public:
    enum class Kind { AtOnce, CompletedBySystem, EndedOnlyByClose };

    struct MakeKey {
        explicit MakeKey() = default;
    };
    FakeConnection(MakeKey, Crowd& crowd, std::uint32_t seed, int operations)
        : crowd_(crowd), random_(seed), left_(operations), life_(*this, crowd.deadlines, crowd.stopping) {}

    static FakeTurn make(Crowd& crowd, std::uint32_t seed, int operations) {
        auto connection = std::make_unique<FakeConnection>(MakeKey{}, crowd, seed, operations);
        FakeTurn turn(*connection);
        std::lock_guard lock(crowd.listMutex);
        crowd.list.emplace(connection.get(), std::move(connection));
        return turn;
    }

    // Runs operations until one is in flight or the connection is over.
    static void advance(FakeTurn turn) {
        for (;;) {
            FakeConnection& connection = *turn;
            if (connection.left_ == 0 || connection.life_.closeReason()) return free(std::move(turn));
            --connection.left_;
            const Kind kind = connection.nextKind();
            const MonotonicTime deadline =
                t0 + std::chrono::seconds(connection.crowd_.fakeNow.load() + connection.random_() % 100);
            const Life::Start start = connection.life_.start(deadline, [&] { return connection.transfer(kind); });
            if (start == Life::Start::InFlight) return;  // the turn went with the operation
            if (start == Life::Start::Closed) return free(std::move(turn));
        }
    }

    // The completion makes the turn for the thread that took it.
    static void complete(FakeConnection& connection) {
        FakeTurn turn(connection);
        connection.pending_.store(false);
        if (const std::optional<CloseReason> closed = connection.life_.operationEnded()) {
            ++connection.crowd_.endedBy[static_cast<int>(*closed)];
            return free(std::move(turn));
        }
        ++connection.crowd_.completedOpen;
        advance(std::move(turn));
    }

    // Any thread, under the list's lock, as the server's stop does.
    void close(CloseReason reason) { (void)life_.close(reason); }

    ~FakeConnection() {
        // Freed with an operation in flight: its completion would reach freed memory.
        if (pending_.load()) ++crowd_.faults;
    }

private:
    static void free(FakeTurn turn) {
        Crowd& crowd = turn->crowd_;
        std::unique_ptr<FakeConnection> owned;
        {
            std::lock_guard lock(crowd.listMutex);
            const auto entry = crowd.list.find(&*turn);
            if (entry == crowd.list.end()) {
                ++crowd.faults;  // freed twice
                return;
            }
            owned = std::move(entry->second);
            crowd.list.erase(entry);
        }
        owned.reset();
        ++crowd.freed;
    }

    Kind nextKind() {
        // An idle operation ends the connection (a deadline or a close
        // ends it), so it is rare enough for a connection to run many.
        const auto draw = random_() % 20;
        if (draw < 8) return Kind::AtOnce;
        if (draw < 19) return Kind::CompletedBySystem;
        return Kind::EndedOnlyByClose;
    }

    // Under the life's lock, as a real transfer starts.
    Life::Transfer transfer(Kind kind) {
        if (kind == Kind::AtOnce) return Life::Transfer::Done;
        if (pending_.exchange(true)) ++crowd_.faults;  // two operations in flight at once
        posted_ = kind == Kind::CompletedBySystem;
        if (posted_) crowd_.port.post(*this);
        return Life::Transfer::Pending;
    }

    // Closing ends the idle operation: its completion comes through the port.
    // An operation the system completes has posted its completion already.
    void endOperationInFlight() noexcept override {
        if (pending_.load() && !posted_.exchange(true)) crowd_.port.post(*this);
    }

    Crowd& crowd_;
    std::minstd_rand random_;  // the turn's holder's alone
    int left_;                 // the turn's holder's alone
    std::atomic<bool> pending_{false};
    std::atomic<bool> posted_{false};  // the operation in flight's completion is posted, once
    Life life_;                        // last: its deadline leaves the queue first
};

TEST(ConnectionLifeTest, ManyThreadsCompletingClosingAndExpiringAtOnceFreeEachConnectionOnceWithNothingInFlight) {
    constexpr int kConnections = 1000;
    constexpr int kOperationsEach = 40;
    constexpr int kCompletingThreads = 4;
    Crowd crowd;

    std::vector<std::thread> completing;
    for (int i = 0; i < kCompletingThreads; ++i) {
        completing.emplace_back([&] {
            while (std::optional<FakeConnection*> next = crowd.port.take()) {
                FakeConnection::complete(**next);
                crowd.port.handled();
            }
        });
    }
    std::atomic<bool> done{false};
    // Deadlines pass as the fake clock moves.
    std::thread expiring([&] {
        while (!done.load()) {
            crowd.fakeNow.fetch_add(1);
            while (crowd.deadlines.expire(t0 + std::chrono::seconds(crowd.fakeNow.load()))) {
            }
            std::this_thread::sleep_for(100us);  // a fake second per tick
        }
    });
    // Closers pick live connections and close them, under the list's lock.
    std::vector<std::thread> closing;
    for (int c = 0; c < 2; ++c) {
        closing.emplace_back([&, c] {
            std::minstd_rand random(1000 + c);
            while (!done.load()) {
                {
                    std::lock_guard lock(crowd.listMutex);
                    for (auto& [key, connection] : crowd.list) {
                        if (random() % 256 == 0) connection->close(c == 0 ? CloseReason::Fault : CloseReason::Stop);
                    }
                }
                std::this_thread::sleep_for(50us);  // a close now and then, not a storm
            }
        });
    }
    std::vector<std::thread> making;
    for (int m = 0; m < 2; ++m) {
        making.emplace_back([&, m] {
            for (int i = m; i < kConnections; i += 2)
                FakeConnection::advance(
                    FakeConnection::make(crowd, static_cast<std::uint32_t>(i + 1), kOperationsEach));
        });
    }
    for (std::thread& thread : making) thread.join();

    // Until every connection is over or idle, waiting for a deadline or a
    // close; then the server's stop closes what is left.
    const bool settled = testsupport::waitUntil([&] { return crowd.port.unhandled() == 0; }, testsupport::kEventually);
    const bool allFreed = testsupport::waitUntil(
        [&] {
            {
                std::lock_guard lock(crowd.listMutex);
                for (auto& [key, connection] : crowd.list) connection->close(CloseReason::Stop);
            }
            return crowd.freed.load() == kConnections;
        },
        testsupport::kEventually);
    done = true;
    crowd.port.close();
    for (std::thread& thread : closing) thread.join();
    expiring.join();
    for (std::thread& thread : completing) thread.join();

    EXPECT_TRUE(settled) << crowd.port.unhandled() << " completions were never handled";
    EXPECT_TRUE(allFreed) << crowd.freed.load() << " of " << kConnections << " freed";
    EXPECT_EQ(crowd.faults.load(), 0) << "a connection was freed twice, freed in flight, or had two operations at once";
    std::lock_guard lock(crowd.listMutex);
    EXPECT_TRUE(crowd.list.empty());
    // Each way is taken hundreds of times in a run; none may be missing.
    EXPECT_GT(crowd.completedOpen.load(), 0);
    EXPECT_GT(crowd.endedBy[static_cast<int>(CloseReason::DeadlinePassed)].load(), 0);
    EXPECT_GT(crowd.endedBy[static_cast<int>(CloseReason::Stop)].load(), 0);
    EXPECT_GT(crowd.endedBy[static_cast<int>(CloseReason::Fault)].load(), 0);
}

TEST(ConnectionTurnDeathTest, ReachingAConnectionThroughATurnThatWasHandedOnStopsTheProcess) {
    Crowd crowd;
    FakeTurn turn = FakeConnection::make(crowd, 1, 0);
    FakeTurn handedOn = std::move(turn);
    // NOLINTNEXTLINE(bugprone-use-after-move): the point of the test
    EXPECT_DEATH((void)&*turn, "a connection was reached through a turn that had been handed on");
    FakeConnection::advance(std::move(handedOn));  // no operations: it is over, and freed
    EXPECT_EQ(crowd.freed.load(), 1);
}

}  // namespace
}  // namespace brimlox
