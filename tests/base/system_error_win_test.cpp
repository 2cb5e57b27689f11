/*
 * Checks how system error codes become text, how a handle wrapper gives up its handle, and how
 * UTF-8 converts to wide text and back. The tests share no state.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"

namespace brimlox {
namespace {

TEST(SystemErrorTest, KnownCodeHasTextWithoutTrailingLineEnd) {
    const std::string text = systemMessage(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    // rfind from position 0 can match only at the start, so this shows the text came from the
    // system, not the numeric fallback.
    EXPECT_EQ(text.rfind("winapi error #", 0), std::string::npos);
    const Error error = systemError(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(error.systemCode(), ERROR_ACCESS_DENIED);
}

// The fallback prints decimal: 0x20000000 is 536870912, plus 0xFFFF (65535) gives 536936447.
TEST(SystemErrorTest, UnknownCodeFallsBackToNumber) { EXPECT_EQ(systemMessage(0x2000FFFF), "winapi error #536936447"); }

TEST(UniqueHandleTest, ClosesOnceAndKeepsLastError) {
    HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        UniqueHandle event(raw);
        UniqueHandle moved(std::move(event));
        EXPECT_FALSE(event.valid());
        EXPECT_TRUE(moved.valid());
        ::SetLastError(ERROR_PIPE_BUSY);
    }
    // Leaving the block closed the handle, yet the earlier error code must survive that.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    DWORD flags = 0;
    EXPECT_FALSE(::GetHandleInformation(raw, &flags));  // already closed
}

TEST(WideTextTest, RoundTripsNonAsciiPaths) {
    const std::string path = "C:\\Program Files\\\xC3\xA9t\xC3\xA9\\core.exe";
    EXPECT_EQ(fromWide(toWide(path)), path);
    EXPECT_EQ(toWide("a\xFF"), std::wstring(L"a\xFFFD"));
}

}  // namespace
}  // namespace brimlox
