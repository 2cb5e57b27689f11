#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/log_sink.h"
#include "base/unique_handle_win.h"

namespace brimlox {

// The log of service mode: one Windows event record per entry, under the
// event source that installation registers. Safe to call from many threads.
// A message too long for one record is written as consecutive records (see
// eventLogInsertionStrings), and the lock keeps those together.
class EventLogSink final : public LogSink {
public:
    // Opens the event source on the local computer.
    brimlox::Error open(std::string_view sourceName);

    // Releases the event source; later entries fail and are lost.
    brimlox::Error Close() override;
    brimlox::Error Error(std::uint32_t eventId, std::string_view message) override;
    brimlox::Error Info(std::uint32_t eventId, std::string_view message) override;
    brimlox::Error Warning(std::uint32_t eventId, std::string_view message) override;

private:
    brimlox::Error report(WORD eventType, std::uint32_t eventId, std::string_view message);

    std::mutex mutex_;
    UniqueEventSource source_;  // guarded by mutex_
};

}  // namespace brimlox
