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
#include "service/event_log_sink_win.h"
#include "service/event_log_text.h"
#include "support/service_test_support_win.h"

namespace brimlox {
namespace {

// Four threads share one sink, each making 20 rounds of 4 messages at 3 levels, 960 calls in all.
// Apart from the opening, nothing is asserted: the test passes by running to its end.
TEST(EventLogSinkTest, WritesEveryKindOfMessageFromManyThreadsAndDropsLinesAfterClose) {
    EventLogSink sink;
    const Error opened = sink.open(kServiceName);
    ASSERT_FALSE(opened.failed()) << opened.message();

    // The explicit length of 14 keeps the text after the NUL, where a plain literal would end at
    // "a ". The last entry has a four-byte UTF-8 character, which needs a surrogate pair in
    // UTF-16.
    const std::vector<std::string> messages = {
        "Starting brimlox_tun_service service",
        std::string("a \0 NUL inside", 14),
        std::string(65535, 'x'),  // the longest line of the core, split over records
        "caf\xC3\xA9 \xF0\x9F\x98\x80",
    };
    // Every kind of message from many threads at once: the sink must neither
    // fail a caller nor hang; a line after close is dropped quietly.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int round = 0; round < 20; ++round)
                for (const std::string& message : messages) {
                    sink.info(message);
                    sink.warning(message);
                    sink.error(message);
                }
        });
    }
    // All writers must be done before the close, or some of their lines would be dropped instead
    // of written.
    for (std::thread& writer : writers) writer.join();

    sink.close();
    sink.info("after close");
    sink.close();
}

// The insertion strings of the newest `count` records of the Application log
// that come from our source, oldest first.
std::vector<std::wstring> newestOwnRecords(std::size_t count) {
    // May come back with fewer than `count` entries, when the log cannot be opened or reading ends
    // early.
    std::vector<std::wstring> found;
    UniqueAny<NullIsEmptyTraits<HANDLE, ::CloseEventLog>> log(::OpenEventLogW(nullptr, L"Application"));
    if (!log) return found;
    std::vector<BYTE> buffer(0x10000);
    DWORD read = 0;
    DWORD needed = 0;
    const std::wstring source = toWide(kServiceName);
    while (found.size() < count) {
        if (!::ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &read, &needed)) {
            // A record larger than the buffer is retried after growing to the size asked for. Any
            // other error, the end of the log included, ends the search.
            if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
            buffer.resize(needed);
            continue;
        }
        for (DWORD offset = 0; offset < read && found.size() < count;) {
            const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + offset);
            // The source name follows the fixed header directly, as a NUL-terminated wide string.
            const auto* recordSource = reinterpret_cast<const wchar_t*>(record + 1);
            if (source == recordSource && record->NumStrings == 1)
                found.insert(found.begin(),
                             reinterpret_cast<const wchar_t*>(buffer.data() + offset + record->StringOffset));
            // Records vary in size, so the next one is found through the length each carries.
            offset += record->Length;
        }
    }
    return found;
}

TEST(EventLogSinkTest, ALongMessageReadsBackAsConsecutiveMarkedRecords) {
    if (testsupport::runningUnderWine()) GTEST_SKIP() << "Wine's event log stores no records to read back";
    EventLogSink sink;
    ASSERT_FALSE(sink.open(kServiceName).failed());
    // The tick count sets this message apart from those left by earlier runs. The text ends up
    // 40000 to 40009 characters long.
    std::string message = "marker " + std::to_string(::GetTickCount64()) + " ";
    while (message.size() < 40000) message += "0123456789";
    sink.warning(message);
    sink.close();

    std::vector<std::wstring> expected;
    for (const std::u16string& piece : eventLogInsertionStrings(message))
        expected.emplace_back(piece.begin(), piece.end());
    // Two pieces match the two records read back below, which must be the newest from this source:
    // another writer in between would displace them.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(newestOwnRecords(2), expected);
}

}  // namespace
}  // namespace brimlox
