#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/error.h"
#include "base/read_outcome.h"
#include "support/fake_clock.h"

namespace brimlox::testsupport {

// How one whole write to a scripted connection ended. TimedOut: the client
// took too few of the bytes before the deadline.
struct WriteOutcome {
    enum class Kind { Written, TimedOut, Failed };
    Kind kind = Kind::Failed;
    Error error;  // with TimedOut or Failed: the reason

    static WriteOutcome written() { return {Kind::Written, {}}; }
    static WriteOutcome timedOut(Error error) { return {Kind::TimedOut, std::move(error)}; }
    static WriteOutcome failed(Error error) { return {Kind::Failed, std::move(error)}; }
};

// An in-memory connection whose incoming side is a script: chunks of bytes,
// pauses that move a FakeClock while a read waits, parks (a read that returns
// Pending), a read failure, or the client closing. Reads and writes honour
// their deadlines the way the pipe transport does, so deadline handling can
// be tested without real time passing. A parked read stands for the pipe's
// read that stays in flight while nothing comes.
// Single-threaded: the conversation runs on the test's own thread.
class ScriptedStream {
public:
    explicit ScriptedStream(FakeClock& clock) : clock_(clock) {}

    // The client's next write, arriving after `wait` has passed on the clock.
    ScriptedStream& send(std::string bytes, std::chrono::nanoseconds wait = {}) {
        steps_.push_back(Step{Step::Kind::Data, std::move(bytes), wait, {}});
        return *this;
    }
    // The next read fails with this text.
    ScriptedStream& fail(std::string error) {
        steps_.push_back(Step{Step::Kind::Failed, {}, {}, std::move(error)});
        return *this;
    }
    // The next read parks: it returns Pending, and `wait` passes on the clock
    // while the connection is parked.
    ScriptedStream& park(std::chrono::nanoseconds wait = {}) {
        steps_.push_back(Step{Step::Kind::Pending, {}, wait, {}});
        return *this;
    }
    // Once the script is used up the client has closed its end.

    // Every write fails from now on (the client went away).
    void failWrites() { failWrites_ = true; }
    // Every write from now on takes this long on the clock before the client
    // has taken its bytes (a client slow to read, or one that never reads);
    // one whose deadline passes meanwhile times out.
    void slowWrites(std::chrono::nanoseconds each) { writeTime_ = each; }

    ReadOutcome readSome(std::span<char> buffer, MonotonicTime deadline) {
        deadlines_.push_back(deadline);
        if (clock_.monotonicNow() >= deadline) return timedOut();
        if (steps_.empty()) return ReadOutcome::endOfStream();
        Step& step = steps_.front();
        if (step.kind != Step::Kind::Pending && step.wait.count() > 0) {
            clock_.advance(step.wait);
            step.wait = {};
            if (clock_.monotonicNow() >= deadline) return timedOut();
        }
        if (step.kind == Step::Kind::Pending) {
            // The time passes after the read has returned, while parked.
            clock_.advance(step.wait);
            steps_.pop_front();
            pendingReads_.push_back(deadlines_.size() - 1);
            return ReadOutcome::pending();
        }
        if (step.kind == Step::Kind::Failed) {
            Error error = Error::failure(step.error);
            steps_.pop_front();
            return ReadOutcome::failed(std::move(error));
        }
        const std::size_t count = std::min(buffer.size(), step.bytes.size());
        std::copy_n(step.bytes.begin(), count, buffer.begin());
        bytesDelivered_ += count;
        step.bytes.erase(0, count);
        if (step.bytes.empty()) steps_.pop_front();
        return ReadOutcome::data(count);
    }

    WriteOutcome writeAll(std::string_view bytes, MonotonicTime deadline) {
        writes_.emplace_back(bytes);
        writeDeadlines_.push_back(deadline);
        if (failWrites_) return WriteOutcome::failed(Error::failure("The pipe is being closed."));
        clock_.advance(writeTime_);
        if (clock_.monotonicNow() >= deadline) return WriteOutcome::timedOut(Error::failure(timeoutText()));
        return WriteOutcome::written();
    }

    void close() { ++closeCount_; }

    static std::string timeoutText() { return "Pipe IO timed out waiting for '" + std::string(kPipeName) + "'"; }

    const std::vector<std::string>& writes() const { return writes_; }
    std::string output() const {
        std::string all;
        for (const std::string& write : writes_) all += write;
        return all;
    }
    const std::vector<MonotonicTime>& deadlines() const { return deadlines_; }
    const std::vector<MonotonicTime>& writeDeadlines() const { return writeDeadlines_; }
    std::size_t bytesDelivered() const { return bytesDelivered_; }
    bool scriptUsedUp() const { return steps_.empty(); }
    int closeCount() const { return closeCount_; }
    // Which reads (indexes into deadlines()) returned Pending.
    const std::vector<std::size_t>& pendingReads() const { return pendingReads_; }

private:
    struct Step {
        enum class Kind { Data, Failed, Pending };
        Kind kind;
        std::string bytes;
        std::chrono::nanoseconds wait;
        std::string error;
    };

    static ReadOutcome timedOut() { return ReadOutcome::failed(Error::failure(timeoutText())); }

    FakeClock& clock_;
    std::deque<Step> steps_;
    std::vector<MonotonicTime> deadlines_;
    std::vector<std::string> writes_;  // every write begun, the timed-out ones too
    std::vector<MonotonicTime> writeDeadlines_;
    std::chrono::nanoseconds writeTime_{};
    std::size_t bytesDelivered_ = 0;
    bool failWrites_ = false;
    int closeCount_ = 0;
    std::vector<std::size_t> pendingReads_;
};

}  // namespace brimlox::testsupport
