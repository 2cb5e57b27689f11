#include "service/event_log_sink_win.h"

#include <string>
#include <vector>

#include "base/constants.h"
#include "base/system_error_win.h"
#include "service/event_log_text.h"

namespace brimlox {
namespace {

constexpr WORD kNoCategory = 0;

WORD eventType(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Info: return EVENTLOG_INFORMATION_TYPE;
    case LogLevel::Warning: return EVENTLOG_WARNING_TYPE;
    case LogLevel::Error: return EVENTLOG_ERROR_TYPE;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

Error EventLogSink::open(std::string_view sourceName) {
    const std::wstring name = toWide(sourceName);
    // Registered into a local first, so a failed open leaves an earlier source in place.
    UniqueEventSource source(::RegisterEventSourceW(nullptr, name.c_str()));
    if (!source) return lastSystemError();
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
    return {};
}

void EventLogSink::close() {
    std::lock_guard lock(mutex_);
    source_.reset();
}

void EventLogSink::write(LogLevel level, LogSource, std::string_view message) { report(eventType(level), message); }

void EventLogSink::report(WORD eventType, std::string_view message) {
    const std::vector<std::u16string> pieces = eventLogInsertionStrings(message);
    std::lock_guard lock(mutex_);
    if (!source_) return;
    for (const std::u16string& piece : pieces) {
        // wchar_t is 16 bits on Windows, so copying unit by unit keeps surrogate pairs intact.
        const std::wstring text(piece.begin(), piece.end());
        LPCWSTR strings[] = {text.c_str()};
        if (!::ReportEventW(source_.get(), eventType, kNoCategory, kEventId, nullptr, 1, 0, strings, nullptr)) return;
    }
}

}  // namespace brimlox
