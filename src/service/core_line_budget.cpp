#include "service/core_line_budget.h"

#include <algorithm>
#include <chrono>

#include "base/log_limits.h"

namespace brimlox {
namespace {

// 1234567 as "1,234,567".
std::string withThousands(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

// A token for each started kCoreBytesPerToken bytes; an empty line takes one.
double tokensFor(std::size_t bytes) {
    return static_cast<double>(std::max<std::size_t>(1, (bytes + kCoreBytesPerToken - 1) / kCoreBytesPerToken));
}

}  // namespace

std::string heldBackReport(std::uint64_t lines, std::int64_t seconds) {
    return withThousands(lines) + " lines of the core's output were not written to the event log in the last " +
           withThousands(static_cast<std::uint64_t>(seconds)) + " s (more than " + std::to_string(kCoreLinesPerSecond) +
           " a second); the last " + withThousands(kLogHistoryLines) + " are kept by the service (get_log)";
}

std::optional<std::string> CoreLineBudget::started(MonotonicTime now) {
    std::optional<std::string> left = ended(now);
    begun_ = true;
    sinceStart_ = 0;
    bytesSinceStart_ = 0;
    firstPartOver_ = false;
    output_ = Bucket{kCoreLineBurst, now};
    error_ = Bucket{kCoreLineBurst, now};
    return left;
}

// The first part ends with the first line that does not fit in it, so that
// a short line after a long one held back does not pass as one of the first.
bool CoreLineBudget::inFirstPart(std::size_t bytes) {
    if (firstPartOver_) return false;
    if (sinceStart_ < kCoreLinesAlwaysWritten && bytes <= kCoreBytesAlwaysWritten - bytesSinceStart_) {
        ++sinceStart_;
        bytesSinceStart_ += bytes;
        return true;
    }
    firstPartOver_ = true;
    return false;
}

bool CoreLineBudget::takeTokens(Bucket& bucket, CoreLineKind kind, std::size_t bytes, MonotonicTime now) {
    const std::chrono::duration<double> elapsed = now - bucket.filledAt;
    bucket.tokens = std::min<double>(kCoreLineBurst, bucket.tokens + elapsed.count() * kCoreLinesPerSecond);
    bucket.filledAt = now;
    const double floor = tokensLeftBy(kind);
    const double cost = tokensFor(bytes);
    if (bucket.tokens < floor + cost) return false;
    bucket.tokens -= cost;
    return true;
}

std::optional<std::string> CoreLineBudget::report(MonotonicTime now) {
    if (heldBack_ == 0) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - firstHeldBack_).count();
    std::string text = heldBackReport(heldBack_, std::max<std::int64_t>(seconds, 1));
    heldBack_ = 0;
    return text;
}

CoreLineBudget::Decision CoreLineBudget::admit(LogSource stream, std::string_view message, MonotonicTime now) {
    const std::size_t bytes = message.size();
    Decision decision;
    if (!begun_) (void)started(now);
    if (heldBack_ > 0 && now - firstHeldBack_ >= kHeldBackReportInterval) decision.report = report(now);
    if (inFirstPart(bytes)) {
        decision.write = true;
        return decision;
    }
    const CoreLineKind kind = coreLineKind(stream, message);
    decision.write = takeTokens(kind == CoreLineKind::Error ? error_ : output_, kind, bytes, now);
    if (!decision.write) {
        if (heldBack_ == 0) firstHeldBack_ = now;
        ++heldBack_;
    }
    return decision;
}

std::optional<std::string> CoreLineBudget::ended(MonotonicTime now) { return report(now); }

void EventLogBudgetSink::tell(const std::optional<std::string>& report) {
    if (report) inner_.info(*report);
}

void EventLogBudgetSink::write(LogLevel level, LogSource source, std::string_view message) {
    if (source == LogSource::Service) {
        inner_.write(level, source, message);
        return;
    }
    CoreLineBudget::Decision decision;
    {
        std::lock_guard lock(mutex_);
        decision = budget_.admit(source, message, clock_.monotonicNow());
    }
    tell(decision.report);
    if (decision.write) inner_.write(level, source, message);
}

void EventLogBudgetSink::runStarted() {
    std::optional<std::string> report;
    {
        std::lock_guard lock(mutex_);
        report = budget_.started(clock_.monotonicNow());
    }
    tell(report);
}

void EventLogBudgetSink::runEnded() {
    std::optional<std::string> report;
    {
        std::lock_guard lock(mutex_);
        report = budget_.ended(clock_.monotonicNow());
    }
    tell(report);
}

}  // namespace brimlox
