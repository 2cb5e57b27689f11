#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/core_platform.h"

namespace brimlox {

// The launched core as the manager and its tasks share it. Several threads may
// wait at once (a start's step 1 with the exit watcher, where the platform
// cannot tell of the end); only the first of them waits on the system, the
// others on its result.
//
// The end of the interpreter is observed by the first wait to complete, or
// when the platform tells of it (exitTold), whichever comes first. Then
// the process is released and both read ends are closed, which ends the
// relays even when something the core started still holds the pipes. While a
// stop holds the process (StopHold), both are left to the end of the stop:
// the interpreter may end before the core it runs does (cmd.exe does on a
// Ctrl+C), and the core's last lines must still be read.
//
// Whatever the interpreter started and left running when the process is
// released is ended then: with the interpreter gone, nothing would track it,
// stop it or report it.
class TrackedProcess {
public:
    TrackedProcess(std::unique_ptr<CoreProcessHandle> process, std::vector<std::shared_ptr<CoreOutputPipe>> readEnds);
    TrackedProcess(const TrackedProcess&) = delete;
    TrackedProcess& operator=(const TrackedProcess&) = delete;

    std::int64_t id() const noexcept { return id_; }

    // Ends the process and everything it started with exit code 1. Fails once
    // the process has been released.
    Error terminate();

    // Asks the process and everything it started to end. Nothing to ask, and
    // success, once the process has been released.
    Error interrupt();

    // Whether the interpreter and everything it started have ended within
    // `timeout`; at once true once the process has been released.
    bool waitForAllEnded(std::chrono::milliseconds timeout);

    // What of it still runs, as CoreProcessHandle::stillRunning says; empty
    // once the process has been released.
    std::string stillRunning();

    // Blocks until the interpreter has ended: its exit code, or the wait's
    // failure. A wait begun after the end has been observed fails at once:
    // the process it asks about is gone.
    Result<std::uint32_t> waitForUnobservedExit();

    // Blocks until the interpreter has ended, or returns at once the outcome
    // recorded when its end was observed. The exit watcher waits this way: it
    // belongs to the launch, so it must see the outcome even when its thread
    // begins only after another wait has completed.
    Result<std::uint32_t> waitForExitOrRecorded();

    // Has the platform tell of the interpreter's end, as
    // CoreProcessHandle::tellExit says; false when it cannot, or once the
    // process has been released.
    bool tellExit(ExitHandOff handOff);

    // What the platform told of the interpreter's end, observed as a
    // completed wait observes it, unless an end has been observed already;
    // the outcome recorded, which is the one every wait sees. Never blocks.
    Result<std::uint32_t> exitTold(const Result<std::uint32_t>& outcome);

    // How many processes the interpreter left running when it ended, which
    // were ended as the process was released; 0 before that.
    int leftoversEnded();

    // Keeps the process and the read ends for the duration of a stop.
    class StopHold {
    public:
        explicit StopHold(TrackedProcess& tracked);
        ~StopHold();
        StopHold(const StopHold&) = delete;
        StopHold& operator=(const StopHold&) = delete;

    private:
        TrackedProcess& tracked_;
    };

private:
    // What a wait begun after the end has been observed gets.
    enum class LateWait { Fails, SeesRecordedOutcome };

    Result<std::uint32_t> waitForOutcome(LateWait late);
    // Records the end, first one only, and finishes unless a stop holds the
    // process; with mutex_ held, which finishing gives up. The outcome recorded.
    Result<std::uint32_t> record(const Result<std::uint32_t>& outcome, std::unique_lock<std::mutex>& lock);
    std::shared_ptr<CoreProcessHandle> current();
    // Releases the process and closes the read ends; with mutex_ held, which
    // it gives up for the closing.
    void finish(std::unique_lock<std::mutex>& lock);

    const std::int64_t id_;

    std::mutex mutex_;
    std::condition_variable finished_;
    // Guarded by mutex_; released once the outcome is recorded and no stop
    // holds it. Users take a copy under the lock and call it without.
    std::shared_ptr<CoreProcessHandle> process_;
    std::vector<std::shared_ptr<CoreOutputPipe>> readEnds_;  // guarded by mutex_
    int stopHolds_ = 0;                                      // guarded by mutex_
    bool systemWaitRunning_ = false;                         // guarded by mutex_
    std::optional<Result<std::uint32_t>> outcome_;           // guarded by mutex_
    int leftoversEnded_ = 0;                                 // guarded by mutex_
};

}  // namespace brimlox
