// The event-log sink of service mode.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "service/event_log_text.h"
#include "service/event_log_sink_win.h"
#include "service/service_test_support_win.h"

namespace brimlox {
namespace {

TEST(event_log_sink_test, writes_every_kind_of_message_from_many_threads_and_refuses_after_close) {
    EventLogSink sink;
    const Error opened = sink.open(serviceName);
    ASSERT_FALSE(opened.failed()) << opened.message();

    const std::vector<std::string> messages = {
        "Starting brimlox_tun_service service",
        std::string("a \0 NUL inside", 14),
        std::string(65535, 'x'),  // the longest line of the core, split over records
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
    };
    std::vector<std::thread> writers;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (const std::string& message : messages) {
                    if (sink.Info(kEventId, message).failed()) ++failures[t];
                    if (sink.Warning(kEventId, message).failed()) ++failures[t];
                    if (sink.Error(kEventId, message).failed()) ++failures[t];
                }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));

    EXPECT_FALSE(sink.Close().failed());
    EXPECT_TRUE(sink.Info(kEventId, "after close").failed());
    EXPECT_FALSE(sink.Close().failed());
}

// The insertion strings of the newest `count` records of the Application log
// that come from our source, oldest first.
std::vector<std::wstring> newestOwnRecords(std::size_t count) {
    std::vector<std::wstring> found;
    UniqueAny<HANDLE, ::CloseEventLog, nullptr> log(::OpenEventLogW(nullptr, L"Application"));
    if (!log) return found;
    std::vector<BYTE> buffer(0x10000);
    DWORD read = 0;
    DWORD needed = 0;
    const std::wstring source = toWide(serviceName);
    while (found.size() < count) {
        if (!::ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &read, &needed)) {
            if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
            buffer.resize(needed);
            continue;
        }
        for (DWORD offset = 0; offset < read && found.size() < count;) {
            const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + offset);
            const auto* recordSource = reinterpret_cast<const wchar_t*>(record + 1);
            if (source == recordSource && record->NumStrings == 1)
                found.insert(found.begin(), reinterpret_cast<const wchar_t*>(buffer.data() + offset + record->StringOffset));
            offset += record->Length;
        }
    }
    return found;
}

TEST(event_log_sink_test, a_long_message_reads_back_as_consecutive_marked_records) {
    if (testing::runningUnderWine()) GTEST_SKIP() << "Wine's event log stores no records to read back";
    EventLogSink sink;
    ASSERT_FALSE(sink.open(serviceName).failed());
    std::string message = "marker " + std::to_string(::GetTickCount64()) + " ";
    while (message.size() < 40000) message += "0123456789";
    ASSERT_FALSE(sink.Warning(kEventId, message).failed());
    sink.Close();

    std::vector<std::wstring> expected;
    for (const std::u16string& piece : eventLogInsertionStrings(message))
        expected.emplace_back(piece.begin(), piece.end());
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(newestOwnRecords(2), expected);
}

}  // namespace
}  // namespace brimlox
