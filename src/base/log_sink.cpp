#include "base/log_sink.h"

namespace brimlox {

void LogSink::coreLine(CoreLineKind kind, std::string_view message) {
    if (kind == CoreLineKind::Error)
        warning(message);
    else
        info(message);
}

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

void ServiceLog::info(std::string_view message) {
    history_.add(LogLevel::Info, message);
    const Hold held = hold();
    if (held.sink()) held.sink()->info(message);
}

void ServiceLog::warning(std::string_view message) {
    history_.add(LogLevel::Warning, message);
    const Hold held = hold();
    if (held.sink()) held.sink()->warning(message);
}

void ServiceLog::error(std::string_view message) {
    history_.add(LogLevel::Error, message);
    const Hold held = hold();
    if (held.sink()) held.sink()->error(message);
}

void ServiceLog::coreLine(CoreLineKind kind, std::string_view message) {
    history_.add(kind == CoreLineKind::Error ? LogLevel::Warning : LogLevel::Info, message);
    const Hold held = hold();
    if (held.sink()) held.sink()->coreLine(kind, message);
}

void ServiceLog::coreStarted() {
    const Hold held = hold();
    if (held.sink()) held.sink()->coreStarted();
}

void ServiceLog::coreEnded() {
    const Hold held = hold();
    if (held.sink()) held.sink()->coreEnded();
}

void ServiceLog::close() {
    const Hold held = hold();
    if (held.sink()) held.sink()->close();
}

}  // namespace brimlox
