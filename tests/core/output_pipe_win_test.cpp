#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/core_platform_win.h"
#include "core/output_pipe_win.h"

// The service's end of a core output pipe: closing it ends reading without
// losing what the core had written by then.
namespace brimlox {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<WindowsOutputPipe> makePipe() {
    static unsigned long serial = 1u << 30;
    Result<std::shared_ptr<WindowsOutputPipe>> pipe = WindowsOutputPipe::create(++serial);
    EXPECT_TRUE(pipe.ok()) << pipe.error().message();
    return pipe.ok() ? *pipe : nullptr;
}

// A writer's own handle to the pipe, as a core holds one, kept past close().
UniqueHandle writerHandle(const WindowsOutputPipe& pipe) {
    UniqueHandle copy;
    ::DuplicateHandle(::GetCurrentProcess(), pipe.writeEnd(), ::GetCurrentProcess(), copy.put(), 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    return copy;
}

bool writeAll(HANDLE handle, std::size_t count, char fill) {
    // At most 32 KiB per write: a larger one can kill the writer under Wine.
    const std::string block(32 * 1024, fill);
    while (count > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min(count, block.size()));
        if (!::WriteFile(handle, block.data(), chunk, &written, nullptr)) return false;
        count -= written;
    }
    return true;
}

// Reads until the pipe says no more; how many bytes came, and how it ended.
std::pair<std::size_t, ReadOutcome::Kind> readToEnd(CoreOutputPipe& pipe, std::chrono::milliseconds pace = 0ms) {
    std::vector<char> buffer(256 * 1024);
    std::size_t total = 0;
    for (;;) {
        const ReadOutcome outcome = pipe.read(buffer);
        if (outcome.kind != ReadOutcome::Kind::Data) return {total, outcome.kind};
        total += outcome.bytes;
        if (pace > 0ms) std::this_thread::sleep_for(pace);
    }
}

TEST(OutputPipeTest, CloseHandsOutWhatThePipeHeldThenFails) {
    const std::shared_ptr<WindowsOutputPipe> pipe = makePipe();
    ASSERT_TRUE(pipe);
    const UniqueHandle writer = writerHandle(*pipe);
    ASSERT_TRUE(writeAll(writer.get(), 700000, 'a'));
    pipe->close();
    ASSERT_TRUE(writeAll(writer.get(), 1000, 'b'));  // after the close: not read
    const auto [total, end] = readToEnd(*pipe);
    EXPECT_EQ(total, 700000u);
    EXPECT_EQ(end, ReadOutcome::Kind::Failed);
    EXPECT_FALSE(pipe->holdsReadEnd());
}

TEST(OutputPipeTest, CloseEndsAReadThatWaitsForBytes) {
    const std::shared_ptr<WindowsOutputPipe> pipe = makePipe();
    ASSERT_TRUE(pipe);
    const UniqueHandle writer = writerHandle(*pipe);
    auto reading = std::async(std::launch::async, [&] { return readToEnd(*pipe); });
    ASSERT_EQ(reading.wait_for(100ms), std::future_status::timeout);
    pipe->close();
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    const auto [total, end] = reading.get();
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(end, ReadOutcome::Kind::Failed);
    EXPECT_FALSE(pipe->holdsReadEnd());
}

// A core that wrote more than the pipe holds has ended; the pipe is closed
// while the relay is still behind, in the middle of its reads. Every byte
// written before the close is still read. Several rounds, so that the close
// falls on reads at different points.
TEST(OutputPipeTest, CloseDuringReadsLosesNothingWrittenBefore) {
    constexpr std::size_t kWritten = 3 * 1024 * 1024;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::shared_ptr<WindowsOutputPipe> pipe = makePipe();
        ASSERT_TRUE(pipe);
        UniqueHandle writer = writerHandle(*pipe);
        pipe->closeWriteEnd();
        auto reading = std::async(std::launch::async, [&] { return readToEnd(*pipe, 2ms); });
        ASSERT_TRUE(writeAll(writer.get(), kWritten, 'c'));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        pipe->close();
        const auto [total, end] = reading.get();
        EXPECT_EQ(total, kWritten);
    }
}

// A start that fails once the pipes are handed to the system still closes
// the child's ends of both pipes its launch made, while the launch lives on:
// each reader sees the end of the stream instead of waiting for a core that
// never came.
TEST(WindowsCoreLaunchTest, AFailedStartClosesTheChildEndsOfBothPipes) {
    WindowsCorePlatform platform;
    const std::unique_ptr<CoreLaunch> launch = platform.newLaunch();
    Result<std::shared_ptr<CoreOutputPipe>> out = launch->createStandardOutput();
    Result<std::shared_ptr<CoreOutputPipe>> err = launch->createStandardError();
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(err.ok()) << err.error().message();

    const CoreLaunchSpec spec{"no-such-interpreter.exe", "no-such-interpreter.exe /c exit 0", "", {}};
    EXPECT_TRUE(launch->start(spec).failed());
    for (const std::shared_ptr<CoreOutputPipe>& pipe : {*out, *err}) {
        auto reading = std::async(std::launch::async, [&pipe] { return readToEnd(*pipe).second; });
        const bool ended = reading.wait_for(10s) == std::future_status::ready;
        // A reader still waiting means a child's end is held; the close frees
        // it so that the test reports the fault instead of hanging.
        if (!ended) pipe->close();
        EXPECT_TRUE(ended) << "the reader still waits for the child's end";
        EXPECT_EQ(reading.get(), ReadOutcome::Kind::EndOfStream);
    }
}

}  // namespace
}  // namespace brimlox
