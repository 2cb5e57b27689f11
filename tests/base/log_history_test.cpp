// The log ring with many writers and readers at once: every reader sees the
// kept lines in order with whole texts, the ring written round and round
// meanwhile. A torn text, a sequence number out of order or a data race
// (under the race detector) fails it.
#include "base/log_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace brimlox {
namespace {

// Each writer's texts name the writer and the line, padded to varying
// lengths so that texts straddle the buffer's end as it goes round.
std::string textOf(int writer, int line) {
    std::string text = "writer " + std::to_string(writer) + " line " + std::to_string(line) + " ";
    text.append(static_cast<std::size_t>(line % 97), static_cast<char>('a' + writer));
    return text;
}

TEST(LogHistoryTest, ManyWritersAndReadersAtOnceSeeWholeLinesInOrder) {
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 3000;
    testsupport::FakeClock clock;
    LogHistory history(&clock, LogHistoryLimits{.lines = 200, .bytes = 8 * 1024, .textLimit = 256});

    std::atomic<int> writersDone{0};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            std::uint64_t last = 0;
            // The line each writer was last seen at: a writer's lines come in its order.
            std::vector<int> lastLineOf(kWriters, -1);
            while (writersDone.load() < kWriters) {
                const LogHistory::Slice slice = history.after(last, 4 * 1024);
                for (const LoggedLine& line : slice.lines) {
                    int writer = -1;
                    int number = -1;
                    if (line.seq <= last ||
                        std::sscanf(line.text.c_str(), "writer %d line %d", &writer, &number) != 2 || writer < 0 ||
                        writer >= kWriters || line.text != textOf(writer, number) || number <= lastLineOf[writer]) {
                        ++faults;
                        return;
                    }
                    lastLineOf[writer] = number;
                    last = line.seq;
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLinesEach; ++i) history.add(LogLevel::Info, textOf(w, i));
            ++writersDone;
        });
    }
    for (std::thread& thread : writers) thread.join();
    for (std::thread& thread : readers) thread.join();

    EXPECT_EQ(faults.load(), 0) << "a reader saw a torn text or a line out of order";
    const LogHistory::Slice kept = history.after(0, 8 * 1024);
    EXPECT_EQ(kept.newest, static_cast<std::uint64_t>(kWriters * kLinesEach));
    ASSERT_FALSE(kept.lines.empty());
    EXPECT_EQ(kept.lines.back().seq, kept.newest);
}

}  // namespace
}  // namespace brimlox
