#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/own_executable_win.h"
#include "base/system_error_win.h"
#include "core/console_interrupt_win.h"
#include "support/child_process_win.h"
#include "support/win_test_files.h"

// The Ctrl+C helper: this test program is one of the programs that act as
// the helper when the variable is set, so the service's side is tried here
// against test cores on consoles of their own.
namespace brimlox {
namespace {

using namespace std::chrono_literals;

std::wstring testCorePath() { return toWide(testsupport::windowsPathOfBuildFile(BRIMLOX_TEST_CORE_EXE)); }

// A test core running a script, on a console of its own (or on none), its
// output captured; ended when the object goes.
class ScriptedCore {
public:
    ScriptedCore(const std::wstring& directory, const std::string& name, const std::string& script, DWORD flags)
        : script_(directory + L"\\" + toWide(name) + L".txt"), core_(start(script, flags)) {}

    bool started() const { return core_.ok(); }
    std::string startFailure() const { return core_.ok() ? std::string() : core_.error().message(); }
    DWORD id() const { return core_->processId(); }
    // Everything it wrote, once it has ended.
    std::string wholeOutput() const { return core_->standardOutput(); }
    bool said(const std::string& text) const { return core_->waitForOutput(text, 30s); }
    std::optional<DWORD> exitCode(std::chrono::milliseconds within) const { return core_->waitForExit(within); }

private:
    Result<testsupport::ChildProcess> start(const std::string& script, DWORD flags) const {
        if (!testsupport::writeWholeFile(script_, script)) return lastSystemError();
        const std::wstring core = testCorePath();
        return testsupport::ChildProcess::startCommandLine(core, L"\"" + core + L"\" -f \"" + script_ + L"\"",
                                                           testsupport::ChildProcess::Options{L"", flags, L""});
    }

    std::wstring script_;
    Result<testsupport::ChildProcess> core_;
};

class ConsoleInterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = testsupport::temporaryDirectoryW() + L"\\brimlox ctrl-c " +
                     std::to_wstring(::GetCurrentProcessId()) + L" " + std::to_wstring(::GetTickCount64());
        ASSERT_TRUE(::CreateDirectoryW(directory_.c_str(), nullptr)) << lastSystemError().message();
    }
    void TearDown() override {
        WIN32_FIND_DATAW found;
        const HANDLE search = ::FindFirstFileW((directory_ + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                ::DeleteFileW((directory_ + L"\\" + found.cFileName).c_str());
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
        ::RemoveDirectoryW(directory_.c_str());
    }

    std::wstring directory_;
};

// Two cores stopped at the same moment, each on its own console: each gets
// its Ctrl+C, and the sender keeps its own console and standard handles.
TEST_F(ConsoleInterruptTest, ReachesEachTargetsConsoleAndLeavesTheSenderAsItWas) {
    const HANDLE handlesBefore[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                                    ::GetStdHandle(STD_ERROR_HANDLE)};
    const HWND consoleBefore = ::GetConsoleWindow();
    const ScriptedCore first(directory_, "first", "ctrl-c-exit 11 first says bye\nout ready\nwait-forever\n",
                             CREATE_NO_WINDOW);
    const ScriptedCore second(directory_, "second", "ctrl-c-exit 12 second says bye\nout ready\nwait-forever\n",
                              CREATE_NO_WINDOW);
    ASSERT_TRUE(first.started()) << first.startFailure();
    ASSERT_TRUE(second.started()) << second.startFailure();
    ASSERT_TRUE(first.said("ready\n"));
    ASSERT_TRUE(second.said("ready\n"));

    auto toFirst = std::async(std::launch::async, [&] { return sendConsoleInterrupt(first.id(), 10s); });
    auto toSecond = std::async(std::launch::async, [&] { return sendConsoleInterrupt(second.id(), 10s); });
    const Error firstSent = toFirst.get();
    const Error secondSent = toSecond.get();
    EXPECT_TRUE(firstSent.ok()) << firstSent.message();
    EXPECT_TRUE(secondSent.ok()) << secondSent.message();
    EXPECT_EQ(first.exitCode(30s), std::optional<DWORD>(11));
    EXPECT_EQ(second.exitCode(30s), std::optional<DWORD>(12));
    EXPECT_EQ(first.wholeOutput(), "ready\nfirst says bye\n");
    EXPECT_EQ(second.wholeOutput(), "ready\nsecond says bye\n");

    const HANDLE handlesAfter[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                                   ::GetStdHandle(STD_ERROR_HANDLE)};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(handlesAfter[i], handlesBefore[i]) << i;
    EXPECT_EQ(::GetConsoleWindow(), consoleBefore);
}

// A target that has ended, or that has no console, gets nothing; the
// failing step comes back as the system's code and text.
TEST_F(ConsoleInterruptTest, FailingStepIsReportedWithTheSystemsCode) {
    const ScriptedCore ended(directory_, "ended", "exit 0\n", CREATE_NO_WINDOW);
    const ScriptedCore detached(directory_, "detached", "out ready\nwait-forever\n", DETACHED_PROCESS);
    ASSERT_TRUE(ended.started()) << ended.startFailure();
    ASSERT_TRUE(detached.started()) << detached.startFailure();
    ASSERT_EQ(ended.exitCode(30s), std::optional<DWORD>(0));  // its handle keeps the id from reuse
    ASSERT_TRUE(detached.said("ready\n"));
    for (const DWORD target : {ended.id(), detached.id()}) {
        SCOPED_TRACE(target);
        const Error sent = sendConsoleInterrupt(target, 10s);
        ASSERT_TRUE(sent.failed());
        EXPECT_NE(sent.systemCode(), 0u) << sent.message();
        EXPECT_EQ(sent.message(), systemMessage(sent.systemCode()));
    }
    EXPECT_FALSE(detached.exitCode(0ms).has_value());
}

// The helper's mode is chosen by the variable alone: a value that names no
// process ends the helper with ERROR_INVALID_PARAMETER before anything else.
TEST_F(ConsoleInterruptTest, MalformedVariableEndsTheHelperWithInvalidParameter) {
    Result<std::wstring> ownPath = ownExecutablePath();
    ASSERT_TRUE(ownPath.ok()) << ownPath.error().message();
    const std::wstring self = *ownPath;
    for (const std::wstring value : {L"", L"0", L"12ab", L"-4", L"99999999999"}) {
        SCOPED_TRACE(fromWide(value));
        std::wstring environment = std::wstring(kConsoleInterruptVariable) + L"=" + value;
        environment.push_back(L'\0');
        environment += L"SYSTEMROOT=C:\\windows";
        environment.push_back(L'\0');
        environment.push_back(L'\0');
        Result<testsupport::ChildProcess> helper = testsupport::ChildProcess::startCommandLine(
            self, L"\"" + self + L"\" --gtest_list_tests",
            testsupport::ChildProcess::Options{L"", DETACHED_PROCESS, environment});
        ASSERT_TRUE(helper.ok()) << helper.error().message();
        const std::optional<DWORD> code = helper->waitForExit(30s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << helper->standardError();
    }
}

}  // namespace
}  // namespace brimlox
