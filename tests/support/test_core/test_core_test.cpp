#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/scope_exit.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/console_interrupt_win.h"
#include "support/child_process_win.h"
#include "support/win_test_files.h"

// Other tests rely on the test core writing exactly what its script says, so
// its commands are checked here byte for byte.
namespace brimlox {
namespace {

using namespace std::chrono_literals;

std::wstring testCorePath() { return toWide(testsupport::windowsPathOfBuildFile(BRIMLOX_TEST_CORE_EXE)); }

std::wstring temporaryDirectory() { return testsupport::temporaryDirectoryW(); }

struct CoreRun {
    std::string out;
    std::string err;
    DWORD exitCode = 0;
    DWORD processId = 0;
};

// A folder of its own with the script; the core's standard output and error
// are captured apart, so each is checked byte for byte.
class TestCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = temporaryDirectory() + L"\\brimlox test core " + std::to_wstring(::GetCurrentProcessId()) + L" " +
                     std::to_wstring(::GetTickCount64());
        ASSERT_TRUE(::CreateDirectoryW(directory_.c_str(), nullptr)) << lastSystemError().message();
    }

    void TearDown() override {
        ::DeleteFileW(path(kScript).c_str());
        ::RemoveDirectoryW(directory_.c_str());
    }

    bool writeScript(std::string_view contents) {
        UniqueFileHandle file(::CreateFileW(path(kScript).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        return file &&
               ::WriteFile(file.get(), contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
               written == contents.size();
    }

    // Starts the test core with the given arguments after its own name, in
    // the test folder, with the given creation flags and an optional
    // environment block.
    Result<testsupport::ChildProcess> start(const std::wstring& arguments, DWORD flags = 0,
                                            const std::wstring& environment = L"") {
        const std::wstring core = testCorePath();
        return testsupport::ChildProcess::startCommandLine(
            core, L"\"" + core + L"\" " + arguments,
            testsupport::ChildProcess::Options{directory_, flags, environment});
    }

    // Runs the test core until it ends; both streams are taken whole, so no
    // process of its own may hold them after it.
    Result<CoreRun> run(const std::wstring& arguments, const std::wstring& environment = L"") {
        Result<testsupport::ChildProcess> started = start(arguments, 0, environment);
        if (started.failed()) return started.error();
        const std::optional<DWORD> exitCode = started->waitForExit(30s);
        if (!exitCode) return Error::failure("the test core did not end");
        return CoreRun{started->standardOutput(), started->standardError(), *exitCode, started->processId()};
    }

    std::wstring scriptArguments() const { return L"-d \"" + directory_ + L"\" -f " + kScript; }

    Result<CoreRun> runScript(std::string_view script) {
        if (!writeScript(script)) return lastSystemError();
        return run(scriptArguments());
    }

    std::wstring path(const wchar_t* name) const { return directory_ + L"\\" + name; }

    static constexpr const wchar_t* kScript = L"script.txt";
    std::wstring directory_;
};

TEST_F(TestCoreTest, ScriptCommandsWriteExactBytesAndExitCodes) {
    struct ScriptCase {
        const char* name;
        std::string script;
        std::string out;
        std::string err;
        DWORD exitCode;
    };
    const std::vector<ScriptCase> cases = {
        {"lines on both streams", "out hello world\nerr oops\nout \n", "hello world\n\n", "oops\n", 0},
        {"CRLF script, comments skipped", "# note\r\nout a\r\n\r\nerr b\r\n", "a\n", "b\n", 0},
        {"raw bytes", "outraw 610d0a62\nerrraw 00ff0d", std::string("a\r\nb"), std::string("\0\xff\r", 3), 0},
        {"repeated line", "outrepeat 5 x\nerrrepeat 3 T", "xxxxx\n", "TTT\n", 0},
        {"flood", "flood 3 tun line", "tun line\ntun line\ntun line\n", "", 0},
        {"exit stops the script", "out before\nexit 2\nout after", "before\n", "", 2},
        {"exit code of an access violation", "exit 3221225477", "", "", 3221225477u},
        {"largest exit code", "exit 4294967295", "", "", 4294967295u},
        {"sleep", "sleep 10\nout woke", "woke\n", "", 0},
        {"unknown command", "out a\nfrobnicate", "a\n", "test_core: bad command: frobnicate\n", 65},
        {"exit code out of range", "exit 4294967296", "", "test_core: bad command: exit 4294967296\n", 65},
        {"own process id", "print-pid", "pid <pid>\n", "", 0},
        {"ctrl-c-exit without a code", "ctrl-c-exit bye", "", "test_core: bad command: ctrl-c-exit bye\n", 65},
        {"odd hex", "outraw 610", "", "test_core: bad command: outraw 610\n", 65},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<CoreRun> result = runScript(c.script);
        ASSERT_TRUE(result.ok()) << result.error().message();
        std::string out = c.out;
        if (const std::size_t at = out.find("<pid>"); at != std::string::npos) {
            out.replace(at, 5, std::to_string(result->processId));
        }
        EXPECT_EQ(result->out, out);
        EXPECT_EQ(result->err, c.err);
        EXPECT_EQ(result->exitCode, c.exitCode);
    }
}

TEST_F(TestCoreTest, LongLinesHaveExactlyTheRequestedLength) {
    for (const std::size_t length : {std::size_t{65535}, std::size_t{65536}}) {
        SCOPED_TRACE(length);
        const Result<CoreRun> result = runScript("outrepeat " + std::to_string(length) + " z");
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->out, std::string(length, 'z') + "\n");
    }
}

TEST_F(TestCoreTest, WithoutAReadableScriptItSaysSoAndExits64) {
    const std::vector<std::wstring> argumentLists = {L"", L"-d x", L"-d x -f", L"-d x -f missing.txt"};
    for (const std::wstring& arguments : argumentLists) {
        SCOPED_TRACE(fromWide(arguments));
        const Result<CoreRun> result = run(arguments);
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result->out, "");
        EXPECT_EQ(result->err, "test_core: no script\n");
        EXPECT_EQ(result->exitCode, 64u);
    }
}

TEST_F(TestCoreTest, PrintsItsArgumentsDirectoryAndEnvironment) {
    ASSERT_TRUE(writeScript("print-args\nprint-cwd\nprint-env\n"));
    // An environment block: entries, each ended by NUL, then one more NUL.
    const std::wstring environment = std::wstring(L"FIRST=1") + L'\0' + L"X\u00e9=\u20ac" + L'\0' + L'\0';
    const Result<CoreRun> result = run(L"-d \"a b\\\\\" -f " + std::wstring(kScript) + L" \"q\\\"uote\"", environment);
    ASSERT_TRUE(result.ok()) << result.error().message();
    const std::string expected = "arg[0]=" + fromWide(testCorePath()) + "\narg[1]=-d\narg[2]=a b\\\narg[3]=-f\n" +
                                 "arg[4]=script.txt\narg[5]=q\"uote\ncwd=" + fromWide(directory_) + "\n";
    ASSERT_EQ(result->out.substr(0, expected.size()), expected);
    const std::string environmentLines = result->out.substr(expected.size());
    EXPECT_NE(environmentLines.find("env=FIRST=1\n"), std::string::npos) << environmentLines;
    EXPECT_NE(environmentLines.find("env=X\xC3\xA9=\xE2\x82\xAC\n"), std::string::npos) << environmentLines;
}

// The child may hold the core's output (Wine hands a console program's
// standard handles to its children), so its line is awaited, not the end of
// the output.
TEST_F(TestCoreTest, SpawnedChildLivesOnAfterTheCoreEnds) {
    ASSERT_TRUE(writeScript("spawn-child\nexit 0"));
    const Result<testsupport::ChildProcess> core = start(scriptArguments());
    ASSERT_TRUE(core.ok()) << core.error().message();
    ASSERT_EQ(core->waitForExit(30s), std::optional<DWORD>(0));
    ASSERT_TRUE(core->waitForOutput("\n", 30s)) << core->outputSoFar();
    const std::string output = core->outputSoFar();
    ASSERT_EQ(output.rfind("child ", 0), 0u) << output;
    const DWORD childId = static_cast<DWORD>(std::stoul(output.substr(6)));
    const UniqueHandle child(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, childId));
    ASSERT_TRUE(child.valid()) << lastSystemError().message();
    EXPECT_EQ(::WaitForSingleObject(child.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ::TerminateProcess(child.get(), 1);
    EXPECT_EQ(::WaitForSingleObject(child.get(), 10000), WAIT_OBJECT_0);
}

// ctrl-c-exit answers a Ctrl+C with its text and code, also after a
// ctrl-c-ignore; a child started after ctrl-c-ignore inherits the ignoring
// and lives on. The core gets a console of its own (no window) so that the
// Ctrl+C reaches it and its child alone.
TEST_F(TestCoreTest, CtrlCCommandsExitWithTheGivenTextOrIgnoreIt) {
    ASSERT_TRUE(
        writeScript("ctrl-c-ignore\nspawn-child\nctrl-c-exit 7 goodbye, routes removed\nout ready\nwait-forever\n"));
    Result<testsupport::ChildProcess> started = start(scriptArguments(), CREATE_NO_WINDOW);
    ASSERT_TRUE(started.ok()) << started.error().message();
    const testsupport::ChildProcess& process = *started;
    ASSERT_TRUE(process.waitForOutput("ready\n", 30s)) << process.outputSoFar();
    const std::string output = process.outputSoFar();
    ASSERT_EQ(output.rfind("child ", 0), 0u) << output;
    const UniqueHandle child(
        ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(output.substr(6)))));
    ASSERT_TRUE(child.valid()) << lastSystemError().message();
    ScopeExit endChild([&] { ::TerminateProcess(child.get(), 1); });

    const Error sent = sendConsoleInterrupt(process.processId(), 10s);
    ASSERT_TRUE(sent.ok()) << sent.message();
    EXPECT_EQ(process.waitForExit(30s), std::optional<DWORD>(7));
    ASSERT_TRUE(process.waitForOutput("ready\ngoodbye, routes removed\n", 30s)) << process.outputSoFar();
    // The child got the same Ctrl+C and ignored it.
    EXPECT_EQ(::WaitForSingleObject(child.get(), 1000), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
}  // namespace brimlox
