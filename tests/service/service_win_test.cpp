// The event-log sink of service mode.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "service/event_log_sink_win.h"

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

}  // namespace
}  // namespace brimlox
