#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "core/core_platform.h"

namespace brimlox {

// The launched core as the manager and its tasks share it. Several threads may
// wait at once (the exit watcher with a stop's waiter or a start's step 1);
// only the first of them waits on the system, the others on its result, so no
// system handle is used after it has been released.
class TrackedProcess {
public:
    TrackedProcess(std::unique_ptr<CoreProcessHandle> process, std::vector<std::shared_ptr<CoreOutputPipe>> readEnds);
    TrackedProcess(const TrackedProcess&) = delete;
    TrackedProcess& operator=(const TrackedProcess&) = delete;

    std::int64_t id() const noexcept { return id_; }

    // Ends the process with exit code 1. Fails once its end has been observed.
    Error terminate();

    // Blocks until the process has ended: its exit code, or the wait's failure.
    // The first wait to complete records the outcome, releases the process and
    // closes both read ends, which ends the relays. A wait begun after that
    // fails at once.
    Result<std::uint32_t> wait();

    // The exit watcher's wait. The watcher belongs to the launch, so it sees
    // the recorded outcome even when its thread begins only after another
    // wait has completed.
    Result<std::uint32_t> watch();

private:
    Result<std::uint32_t> waitForOutcome(bool lateWaitSeesOutcome);

    const std::int64_t id_;

    std::mutex mutex_;
    std::condition_variable finished_;
    // Guarded by mutex_; released when the outcome is recorded. The one thread
    // with systemWaitRunning_ set uses it without the lock, which is safe
    // because nobody releases it before that thread has returned.
    std::unique_ptr<CoreProcessHandle> process_;
    std::vector<std::shared_ptr<CoreOutputPipe>> readEnds_;  // guarded by mutex_
    bool systemWaitRunning_ = false;                         // guarded by mutex_
    std::optional<Result<std::uint32_t>> outcome_;           // guarded by mutex_
};

}  // namespace brimlox
