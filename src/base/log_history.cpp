#include "base/log_history.h"

#include "base/text.h"

namespace brimlox {

std::string_view logLevelName(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    }
    return "info";
}

std::int64_t LogHistory::now() { return clock_ != nullptr ? clock_->wallSecondsNow() : systemClock_.wallSecondsNow(); }

void LogHistory::add(LogLevel level, std::string_view text) {
    // Cut and copied before the lock, so the lock is held only to move the line in.
    LoggedLine line{0, now(), level,
                    text.size() > limits_.textLimit ? clippedEcho(text, limits_.textLimit) : std::string(text)};
    std::lock_guard lock(mutex_);
    line.seq = ++newest_;
    bytes_ += line.text.size();
    lines_.push_back(std::move(line));
    while (lines_.size() > limits_.lines || bytes_ > limits_.bytes) {
        bytes_ -= lines_.front().text.size();
        lines_.pop_front();
    }
}

LogHistory::Slice LogHistory::after(std::uint64_t after, std::size_t textBytes) const {
    Slice slice;
    std::lock_guard lock(mutex_);
    slice.newest = newest_;
    slice.oldest = lines_.empty() ? newest_ + 1 : lines_.front().seq;
    if (after >= newest_) return slice;
    // The kept lines are numbered without a gap, so the first one wanted is found by its number.
    const std::size_t first = after < slice.oldest ? 0 : static_cast<std::size_t>(after + 1 - slice.oldest);
    std::size_t taken = 0;
    for (std::size_t at = first; at < lines_.size(); ++at) {
        const LoggedLine& line = lines_[at];
        if (taken + line.text.size() > textBytes) break;
        taken += line.text.size();
        slice.lines.push_back(line);
    }
    return slice;
}

}  // namespace brimlox
