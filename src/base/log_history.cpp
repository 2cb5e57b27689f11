#include "base/log_history.h"

#include <algorithm>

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

std::int64_t LogHistory::now() { return clock_.wallSecondsNow(); }

std::size_t LogHistory::keptBytes() const noexcept {
    return lines_.empty() ? 0 : static_cast<std::size_t>(written_ - lines_.front().start);
}

void LogHistory::store(std::string_view text) noexcept {
    const std::size_t at = static_cast<std::size_t>(written_ % texts_.size());
    const std::size_t first = std::min(text.size(), texts_.size() - at);
    std::copy_n(text.data(), first, texts_.data() + at);
    std::copy_n(text.data() + first, text.size() - first, texts_.data());
    written_ += text.size();
}

std::string LogHistory::textOf(const KeptLine& line) const {
    std::string text(line.size, '\0');
    const std::size_t at = static_cast<std::size_t>(line.start % texts_.size());
    const std::size_t first = std::min(line.size, texts_.size() - at);
    std::copy_n(texts_.data() + at, first, text.data());
    std::copy_n(texts_.data(), line.size - first, text.data() + first);
    return text;
}

void LogHistory::add(LogLevel level, std::string_view text) {
    // Cut before the lock, so the lock is held only to copy the line in.
    std::string cut;
    if (text.size() > limits_.textLimit) {
        cut = clippedEcho(text, limits_.textLimit);
        text = cut;
    }
    const std::int64_t time = now();
    std::lock_guard lock(mutex_);
    const std::uint64_t seq = ++newest_;
    // Room for the new line first: the oldest lines leave until it fits.
    // A line longer than the whole buffer leaves nothing kept, itself included.
    const bool fits = !texts_.empty() && text.size() <= texts_.size() && limits_.lines > 0;
    while (!lines_.empty() && (!fits || lines_.size() + 1 > limits_.lines || keptBytes() + text.size() > texts_.size()))
        lines_.pop_front();
    if (!fits) return;
    lines_.push_back(KeptLine{seq, time, level, written_, text.size()});
    store(text);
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
        const KeptLine& line = lines_[at];
        if (taken + line.size > textBytes) break;
        taken += line.size;
        slice.lines.push_back(LoggedLine{line.seq, line.time, line.level, textOf(line)});
    }
    return slice;
}

}  // namespace brimlox
