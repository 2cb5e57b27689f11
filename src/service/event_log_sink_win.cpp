#include "service/event_log_sink_win.h"

#include <string>
#include <vector>

#include "base/system_error_win.h"
#include "service/event_log_text.h"

namespace brimlox {
namespace {

constexpr WORD kNoCategory = 0;

}  // namespace

Error EventLogSink::open(std::string_view sourceName) {
    const std::wstring name = toWide(sourceName);
    UniqueEventSource source(::RegisterEventSourceW(nullptr, name.c_str()));
    if (!source) return lastSystemError();
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
    return {};
}

Error EventLogSink::Close() {
    std::lock_guard lock(mutex_);
    if (!source_) return {};
    HANDLE source = source_.release();
    if (!::DeregisterEventSource(source)) return lastSystemError();
    return {};
}

Error EventLogSink::Error(std::uint32_t eventId, std::string_view message) {
    return report(EVENTLOG_ERROR_TYPE, eventId, message);
}

Error EventLogSink::Info(std::uint32_t eventId, std::string_view message) {
    return report(EVENTLOG_INFORMATION_TYPE, eventId, message);
}

Error EventLogSink::Warning(std::uint32_t eventId, std::string_view message) {
    return report(EVENTLOG_WARNING_TYPE, eventId, message);
}

Error EventLogSink::report(WORD eventType, std::uint32_t eventId, std::string_view message) {
    const std::vector<std::u16string> pieces = eventLogInsertionStrings(message);
    std::lock_guard lock(mutex_);
    if (!source_) return brimlox::Error::failure("event log is closed");
    for (const std::u16string& piece : pieces) {
        const std::wstring text(piece.begin(), piece.end());
        LPCWSTR strings[] = {text.c_str()};
        if (!::ReportEventW(source_.get(), eventType, kNoCategory, eventId, nullptr, 1, 0, strings, nullptr))
            return lastSystemError();
    }
    return {};
}

}  // namespace brimlox
