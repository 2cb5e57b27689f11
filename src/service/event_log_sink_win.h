#pragma once

#include <windows.h>

#include <mutex>
#include <string_view>

#include "base/error.h"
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
    Error open(std::string_view sourceName);

    // Every line, whatever its source, as a record of its level's type.
    void write(LogLevel level, LogSource source, std::string_view message) override;
    // Releases the event source; later entries are lost.
    void close() override;

private:
    // A record that the event log refuses is lost: there is nowhere else to
    // report it.
    void report(WORD eventType, std::string_view message);

    std::mutex mutex_;
    UniqueEventSource source_;  // guarded by mutex_
};

}  // namespace brimlox
