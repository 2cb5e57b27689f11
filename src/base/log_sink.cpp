#include "base/log_sink.h"

namespace brimlox {

void ServiceLog::install(LogSink* sink) {
    std::lock_guard installing(installMutex_);
    std::unique_lock lock(mutex_);
    const std::size_t withdrawn = currentSlot_;
    sink_ = sink;
    currentSlot_ = 1 - withdrawn;
    // Only calls that began before the switch hold the old sink; they leave
    // in the time one log line takes.
    callLeft_.wait(lock, [&] { return callsInFlight_[withdrawn] == 0; });
}

ServiceLog::Hold ServiceLog::hold() {
    std::lock_guard lock(mutex_);
    // A call made while no sink is installed is counted too: that keeps
    // release() free of a second look at what the call held.
    ++callsInFlight_[currentSlot_];
    return Hold(*this, sink_, currentSlot_);
}

void ServiceLog::release(std::size_t slot) noexcept {
    std::lock_guard lock(mutex_);
    if (--callsInFlight_[slot] == 0) callLeft_.notify_all();
}

void ServiceLog::write(LogLevel level, LogSource source, std::string_view message) {
    history_.add(level, message);
    const Hold held = hold();
    if (held.sink()) held.sink()->write(level, source, message);
}

void ServiceLog::runStarted() {
    const Hold held = hold();
    if (held.sink()) held.sink()->runStarted();
}

void ServiceLog::runEnded() {
    const Hold held = hold();
    if (held.sink()) held.sink()->runEnded();
}

void ServiceLog::close() {
    const Hold held = hold();
    if (held.sink()) held.sink()->close();
}

}  // namespace brimlox
