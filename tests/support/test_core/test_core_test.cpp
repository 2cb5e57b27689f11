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
#include "support/wait_until.h"
#include "support/win_test_files.h"

// Other tests rely on the test core writing exactly what its script says, so
// its commands are checked here byte for byte.
namespace brimlox {
namespace {

using namespace std::chrono_literals;

std::wstring testCorePath() { return toWide(testsupport::windowsPathOfBuildFile(BRIMLOX_TEST_CORE_EXE)); }

std::wstring temporaryDirectory() { return testsupport::temporaryDirectoryW(); }

using testsupport::readWholeFile;

struct CoreRun {
    std::string out;
    std::string err;
    DWORD exitCode = 0;
    DWORD processId = 0;
};

// A folder of its own with the script and the two output files; the core's
// standard output and error go to files, so neither can fill up and block it.
class TestCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = temporaryDirectory() + L"\\brimlox test core " + std::to_wstring(::GetCurrentProcessId()) + L" " +
                     std::to_wstring(::GetTickCount64());
        ASSERT_TRUE(::CreateDirectoryW(directory_.c_str(), nullptr)) << lastSystemError().message();
    }

    void TearDown() override {
        for (const wchar_t* name : {kScript, kOut, kErr}) ::DeleteFileW((directory_ + L"\\" + name).c_str());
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

    // Runs the test core with the given arguments after its own name, in the
    // test folder, with an optional environment block.
    Result<CoreRun> run(const std::wstring& arguments, const wchar_t* environment = nullptr) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        UniqueFileHandle out(::CreateFileW(path(kOut).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        UniqueFileHandle err(::CreateFileW(path(kErr).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out || !err) return lastSystemError();

        const std::wstring core = testCorePath();
        std::wstring commandLine = L"\"" + core + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out.get();
        startup.hStdError = err.get();
        PROCESS_INFORMATION process{};
        const DWORD flags = environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0;
        if (!::CreateProcessW(core.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                              const_cast<wchar_t*>(environment), directory_.c_str(), &startup, &process)) {
            return lastSystemError();
        }
        const UniqueHandle processHandle(process.hProcess);
        const UniqueHandle threadHandle(process.hThread);
        out.reset();
        err.reset();
        constexpr DWORD kRunTimeoutMs = 30000;
        if (::WaitForSingleObject(processHandle.get(), kRunTimeoutMs) != WAIT_OBJECT_0) {
            ::TerminateProcess(processHandle.get(), 1);
            return Error::failure("the test core did not end");
        }
        CoreRun result;
        result.processId = process.dwProcessId;
        ::GetExitCodeProcess(processHandle.get(), &result.exitCode);
        result.out = readWholeFile(path(kOut)).value_or("<unreadable>");
        result.err = readWholeFile(path(kErr)).value_or("<unreadable>");
        return result;
    }

    Result<CoreRun> runScript(std::string_view script) {
        if (!writeScript(script)) return lastSystemError();
        return run(L"-d \"" + directory_ + L"\" -f " + kScript);
    }

    std::wstring path(const wchar_t* name) const { return directory_ + L"\\" + name; }

    static constexpr const wchar_t* kScript = L"script.txt";
    static constexpr const wchar_t* kOut = L"out.bin";
    static constexpr const wchar_t* kErr = L"err.bin";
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
    const Result<CoreRun> result =
        run(L"-d \"a b\\\\\" -f " + std::wstring(kScript) + L" \"q\\\"uote\"", environment.c_str());
    ASSERT_TRUE(result.ok()) << result.error().message();
    const std::string expected = "arg[0]=" + fromWide(testCorePath()) + "\narg[1]=-d\narg[2]=a b\\\narg[3]=-f\n" +
                                 "arg[4]=script.txt\narg[5]=q\"uote\ncwd=" + fromWide(directory_) + "\n";
    ASSERT_EQ(result->out.substr(0, expected.size()), expected);
    const std::string environmentLines = result->out.substr(expected.size());
    EXPECT_NE(environmentLines.find("env=FIRST=1\n"), std::string::npos) << environmentLines;
    EXPECT_NE(environmentLines.find("env=X\xC3\xA9=\xE2\x82\xAC\n"), std::string::npos) << environmentLines;
}

TEST_F(TestCoreTest, SpawnedChildLivesOnAfterTheCoreEnds) {
    const Result<CoreRun> result = runScript("spawn-child\nexit 0");
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(result->out.rfind("child ", 0), 0u) << result->out;
    const DWORD childId = static_cast<DWORD>(std::stoul(result->out.substr(6)));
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
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueFileHandle out(::CreateFileW(path(kOut).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(out.valid()) << lastSystemError().message();
    const std::wstring core = testCorePath();
    std::wstring commandLine = L"\"" + core + L"\" -d \"" + directory_ + L"\" -f " + kScript;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.get();
    startup.hStdError = out.get();
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(::CreateProcessW(core.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 directory_.c_str(), &startup, &info))
        << lastSystemError().message();
    const UniqueHandle process(info.hProcess);
    const UniqueHandle thread(info.hThread);
    out.reset();
    ScopeExit endCore([&] { ::TerminateProcess(process.get(), 1); });
    const auto output = [&] { return readWholeFile(path(kOut)).value_or(""); };
    ASSERT_TRUE(testsupport::waitUntil([&] { return output().find("ready\n") != std::string::npos; }, 30s)) << output();
    ASSERT_EQ(output().rfind("child ", 0), 0u) << output();
    const UniqueHandle child(
        ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(output().substr(6)))));
    ASSERT_TRUE(child.valid()) << lastSystemError().message();
    ScopeExit endChild([&] { ::TerminateProcess(child.get(), 1); });

    const Error sent = sendConsoleInterrupt(info.dwProcessId, 10s);
    ASSERT_TRUE(sent.ok()) << sent.message();
    ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 7u);
    EXPECT_NE(output().find("ready\ngoodbye, routes removed\n"), std::string::npos) << output();
    // The child got the same Ctrl+C and ignored it.
    EXPECT_EQ(::WaitForSingleObject(child.get(), 1000), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
}  // namespace brimlox
