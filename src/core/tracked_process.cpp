#include "core/tracked_process.h"

#include <utility>

namespace brimlox {

TrackedProcess::TrackedProcess(std::unique_ptr<CoreProcessHandle> process,
                               std::vector<std::shared_ptr<CoreOutputPipe>> readEnds)
    : id_(process->id()), process_(std::move(process)), readEnds_(std::move(readEnds)) {}

Error TrackedProcess::terminate() {
    std::lock_guard lock(mutex_);
    if (outcome_ || !process_) return Error::failure("process already finished");
    return process_->terminate();
}

Result<std::uint32_t> TrackedProcess::wait() { return waitForOutcome(false); }

Result<std::uint32_t> TrackedProcess::watch() { return waitForOutcome(true); }

Result<std::uint32_t> TrackedProcess::waitForOutcome(bool lateWaitSeesOutcome) {
    std::unique_lock lock(mutex_);
    if (outcome_) {
        if (lateWaitSeesOutcome) return *outcome_;
        return Error::failure("process already waited for");
    }
    if (systemWaitRunning_) {
        finished_.wait(lock, [this] { return outcome_.has_value(); });
        return *outcome_;
    }
    systemWaitRunning_ = true;
    CoreProcessHandle* const process = process_.get();
    lock.unlock();

    Result<std::uint32_t> outcome = process->waitForExit();

    lock.lock();
    outcome_ = outcome;
    std::unique_ptr<CoreProcessHandle> released = std::move(process_);
    std::vector<std::shared_ptr<CoreOutputPipe>> readEnds = std::move(readEnds_);
    lock.unlock();

    // The core may have left children that still hold the pipes' write ends;
    // closing our read ends is what ends the relays then.
    for (const auto& readEnd : readEnds) readEnd->close();
    released.reset();
    finished_.notify_all();
    return outcome;
}

}  // namespace brimlox
