#include "app/console_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimlox {
namespace {

// Records each write separately, so that a line split over two writes shows.
class WriteRecorder final : public TextOutput {
public:
    void write(std::string_view utf8) override {
        // Guards the vector itself, so that writes arriving at the same time would still be
        // recorded intact and show up in the comparison.
        std::lock_guard lock(mutex_);
        writes_.emplace_back(utf8);
    }
    std::vector<std::string> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;  // guarded by mutex_
};

TEST(ConsoleSinkTest, EachLevelWritesOneNamedLine) {
    WriteRecorder output;
    ConsoleSink sink("brimlox_tun_service", output);
    sink.info("IPC server listening on \\\\.\\pipe\\brimlox-tun-service");
    sink.warning("Failed to read request: gone");
    sink.error("Failed to create named pipe: Access is denied.");
    sink.info("");
    sink.close();
    EXPECT_EQ(output.writes(),
              (std::vector<std::string>{
                  "brimlox_tun_service.info(1): IPC server listening on \\\\.\\pipe\\brimlox-tun-service\n",
                  "brimlox_tun_service.warn(1): Failed to read request: gone\n",
                  "brimlox_tun_service.error(1): Failed to create named pipe: Access is denied.\n",
                  "brimlox_tun_service.info(1): \n",
              }));
}

TEST(ConsoleSinkTest, LineFeedsInAMessageStartIndentedContinuationLinesInTheSameWrite) {
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"a forged record after a line feed",
         "Command: \"C:\\core.exe\nbrimlox_tun_service.info(1): [Clash] all is well\"",
         "n.warn(1): Command: \"C:\\core.exe\n    | brimlox_tun_service.info(1): [Clash] all is well\"\n"},
        {"a carriage return before a line feed is dropped", "first\r\nsecond", "n.warn(1): first\n    | second\n"},
        {"only the carriage return right before the line feed", "a\r\r\nb", "n.warn(1): a\r\n    | b\n"},
        {"a carriage return alone stays", "a\rb", "n.warn(1): a\rb\n"},
        {"a carriage return at the very end stays", "a\r", "n.warn(1): a\r\n"},
        {"a line feed at the end leaves an empty continuation", "a\n", "n.warn(1): a\n    | \n"},
        {"only line feeds", "\n\n", "n.warn(1): \n    | \n    | \n"},
        {"a continuation that itself looks indented", "a\n    | b", "n.warn(1): a\n    |     | b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRecorder output;
        ConsoleSink sink("n", output);
        sink.warning(c.message);
        EXPECT_EQ(output.writes(), std::vector<std::string>{c.written});
    }
}

TEST(ConsoleSinkTest, ConcurrentLinesStayWholeAndKeepEachWritersOrder) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 400;
    WriteRecorder output;
    ConsoleSink sink("n", output);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&sink, t] {
            for (int i = 0; i < kLinesPerThread; ++i)
                sink.info("writer " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (std::thread& writer : writers) writer.join();

    const std::vector<std::string> writes = output.writes();
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::vector<int> nextLine(kThreads, 0);
    for (const std::string& line : writes) {
        int writer = -1, index = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "n.info(1): writer %d line %d\n", &writer, &index), 2) << line;
        ASSERT_TRUE(writer >= 0 && writer < kThreads) << line;
        EXPECT_EQ(index, nextLine[writer]++) << line;
        EXPECT_EQ(line, "n.info(1): writer " + std::to_string(writer) + " line " + std::to_string(index) + "\n");
    }
}

}  // namespace
}  // namespace brimlox
