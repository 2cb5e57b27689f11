#include "core/tracked_process.h"

#include <utility>

namespace brimlox {

// id_ is declared before process_, so the id is read before the pointer is moved from.
TrackedProcess::TrackedProcess(std::unique_ptr<CoreProcessHandle> process,
                               std::vector<std::shared_ptr<CoreOutputPipe>> readEnds)
    : id_(process->id()), process_(std::move(process)), readEnds_(std::move(readEnds)) {}

std::shared_ptr<CoreProcessHandle> TrackedProcess::current() {
    std::lock_guard lock(mutex_);
    return process_;
}

Error TrackedProcess::terminate() {
    const std::shared_ptr<CoreProcessHandle> process = current();
    if (!process) return Error::failure("process already finished");
    return process->terminate();
}

Error TrackedProcess::interrupt() {
    const std::shared_ptr<CoreProcessHandle> process = current();
    if (!process) return {};
    return process->interrupt();
}

bool TrackedProcess::waitForAllEnded(std::chrono::milliseconds timeout) {
    const std::shared_ptr<CoreProcessHandle> process = current();
    return !process || process->waitForAllEnded(timeout);
}

std::string TrackedProcess::stillRunning() {
    const std::shared_ptr<CoreProcessHandle> process = current();
    return process ? process->stillRunning() : std::string();
}

Result<std::uint32_t> TrackedProcess::waitForUnobservedExit() { return waitForOutcome(LateWait::Fails); }

Result<std::uint32_t> TrackedProcess::waitForExitOrRecorded() { return waitForOutcome(LateWait::SeesRecordedOutcome); }

Result<std::uint32_t> TrackedProcess::waitForOutcome(LateWait late) {
    std::unique_lock lock(mutex_);
    if (outcome_) {
        if (late == LateWait::SeesRecordedOutcome) return *outcome_;
        return Error::failure("process already waited for");
    }
    if (systemWaitRunning_) {
        finished_.wait(lock, [this] { return outcome_.has_value(); });
        return *outcome_;
    }
    systemWaitRunning_ = true;
    const std::shared_ptr<CoreProcessHandle> process = process_;
    lock.unlock();

    const Result<std::uint32_t> outcome = process->waitForExit();

    lock.lock();
    return record(outcome, lock);
}

bool TrackedProcess::tellExit(ExitHandOff handOff) {
    const std::shared_ptr<CoreProcessHandle> process = current();
    return process && process->tellExit(std::move(handOff));
}

Result<std::uint32_t> TrackedProcess::exitTold(const Result<std::uint32_t>& outcome) {
    std::unique_lock lock(mutex_);
    return record(outcome, lock);
}

// The platform may tell of the end while a wait on the system is still on
// its way back, and that wait may return first; either way the first outcome
// stands, and the process is finished once.
Result<std::uint32_t> TrackedProcess::record(const Result<std::uint32_t>& outcome, std::unique_lock<std::mutex>& lock) {
    if (outcome_) return *outcome_;
    outcome_ = outcome;
    finished_.notify_all();
    if (stopHolds_ == 0) finish(lock);
    return outcome;
}

void TrackedProcess::finish(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<CoreProcessHandle> released = std::move(process_);
    std::vector<std::shared_ptr<CoreOutputPipe>> readEnds = std::move(readEnds_);
    leftoversEnded_ = released->endLeftovers();
    lock.unlock();
    // The core may have left children that still hold the pipes' write ends;
    // closing our read ends is what ends the relays then, once they have
    // read what had been written.
    for (const auto& readEnd : readEnds) readEnd->close();
}

int TrackedProcess::leftoversEnded() {
    std::lock_guard lock(mutex_);
    return leftoversEnded_;
}

TrackedProcess::StopHold::StopHold(TrackedProcess& tracked) : tracked_(tracked) {
    std::lock_guard lock(tracked_.mutex_);
    ++tracked_.stopHolds_;
}

TrackedProcess::StopHold::~StopHold() {
    // With two holds, the first to go leaves a count of 1 and does nothing; the second releases.
    // The process_ test keeps a hold taken after the release from finishing twice.
    std::unique_lock lock(tracked_.mutex_);
    // Before the outcome is recorded, the wait that records it finishes.
    if (--tracked_.stopHolds_ == 0 && tracked_.outcome_ && tracked_.process_) tracked_.finish(lock);
}

}  // namespace brimlox
