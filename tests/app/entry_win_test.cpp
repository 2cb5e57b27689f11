// The Win32 pieces of the entry: the token query and the standard streams.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "app/interactive_win.h"
#include "base/standard_stream_win.h"
#include "base/unique_handle_win.h"
#include "support/under_wine_win.h"

namespace brimlox {
namespace {

TEST(RunningInteractivelyTest, ReadsTheTokenOfATestRun) {
    Result<bool> interactive = runningInteractively();
    ASSERT_TRUE(interactive.ok()) << interactive.error().message();
    // Every Wine token holds the Interactive group; a test run on Windows is
    // started from a logon session, which holds it too, unless run as a service.
    if (testsupport::runningUnderWine()) {
        EXPECT_TRUE(*interactive);
    }
}

// A test run's parent is CTest (or a shell), never the service manager; the
// service manager's launch is shown by the system tests, where the shipped
// executable enters service mode only through this check.
TEST(StartedByServiceManagerTest, IsFalseForAProcessAnotherProgramStarted) { EXPECT_FALSE(startedByServiceManager()); }

// Points standard output at a pipe for the life of the object.
class RedirectedStandardOutput {
public:
    RedirectedStandardOutput() {
        EXPECT_TRUE(::CreatePipe(readEnd_.put(), writeEnd_.put(), nullptr, 1 << 16));
        saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_OUTPUT_HANDLE, writeEnd_.get());
    }
    ~RedirectedStandardOutput() { ::SetStdHandle(STD_OUTPUT_HANDLE, saved_); }

    std::string takeWritten() {
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        writeEnd_.reset();
        std::string bytes;
        char chunk[4096];
        DWORD got = 0;
        while (::ReadFile(readEnd_.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
        return bytes;
    }

private:
    UniqueHandle readEnd_;
    UniqueHandle writeEnd_;
    HANDLE saved_ = nullptr;
};

TEST(StandardStreamTest, RedirectedOutputReceivesTheUtf8BytesUnchanged) {
    const std::string text = "Grüße \xe2\x9c\x93 \\\\.\\pipe\\x\nsecond line\n";
    RedirectedStandardOutput redirected;
    StandardStream out(STD_OUTPUT_HANDLE);
    out.write(text);
    out.write("");
    EXPECT_EQ(redirected.takeWritten(), text) << "no code page conversion and no CR added";
}

}  // namespace
}  // namespace brimlox
