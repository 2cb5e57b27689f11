#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/core_manager.h"
#include "support/counting_core_platform_win.h"
#include "protocol/records.h"
#include "support/recording_sink.h"
#include "support/wait_until.h"
#include "support/win_test_files.h"

// The real start sequence under Windows (or Wine), with the test core as the
// proxy core: what reaches the core, what comes back into the log, and what a
// stop or a replacing start leaves behind.
namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

std::string testCorePath() { return testing::windowsPathOfBuildFile(BRIMLOX_TEST_CORE_EXE); }

using testing::temporaryDirectory;

bool writeFile(const std::string& path, std::string_view bytes) { return testing::writeWholeFile(path, bytes); }

std::string readFile(const std::string& path) {
    UniqueFileHandle file(::CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (file && ::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    return bytes;
}

void removeTree(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = directory + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(path);
            } else {
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(directory.c_str());
}

bool processEnded(DWORD pid, std::chrono::milliseconds within) {
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) return true;
    return ::WaitForSingleObject(process.get(), static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
}

// A folder of its own per test, whose name holds a blank and an ampersand
// (paths the interpreter must carry intact), with a copy of the test core
// under an image name no other process has.
class CoreOnWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unique = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
        root_ = temporaryDirectory() + "\\brimlox core & test " + unique;
        binDir_ = root_ + "\\core bin";
        confDir_ = root_ + "\\conf (x)";
        for (const std::string& directory : {root_, binDir_, confDir_})
            ASSERT_TRUE(::CreateDirectoryW(toWide(directory).c_str(), nullptr)) << lastSystemError().message();
        imageName_ = "tcore" + unique + ".exe";
        binary_ = binDir_ + "\\" + imageName_;
        ASSERT_TRUE(::CopyFileW(toWide(testCorePath()).c_str(), toWide(binary_).c_str(), TRUE))
            << lastSystemError().message();
        config_ = confDir_ + "\\script.txt";
    }

    void TearDown() override {
        if (manager_.status().data.find("\"running\":true") != std::string::npos) manager_.stop();
        EXPECT_TRUE(tasksEnded());
        removeTree(toWide(root_));
    }

    CommandResult startWith(std::string_view script) {
        EXPECT_TRUE(writeFile(config_, script));
        return manager_.start(binary_, confDir_, config_);
    }

    bool logged(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        return log_.waitFor([&](const RecordingSink::Line& line) { return line.level + ": " + line.message == text; },
                            timeout);
    }
    bool hasLine(const std::string& text) {
        for (const std::string& line : log_.texts())
            if (line == text) return true;
        return false;
    }
    // The first logged message that starts with the prefix, without it.
    std::string lineAfter(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
        std::string rest;
        log_.waitFor(
            [&](const RecordingSink::Line& line) {
                if (line.message.rfind(prefix, 0) != 0) return false;
                rest = line.message.substr(prefix.size());
                return true;
            },
            timeout);
        return rest;
    }
    bool tasksEnded(std::chrono::milliseconds timeout = 10s) {
        return testing::waitUntil([&] { return platform_.counts().liveTasks == 0; }, timeout);
    }
    std::string exitedLine(std::int64_t pid, const std::string& tail) {
        return "======== CLASH PROCESS EXITED ======== PID " + std::to_string(pid) + ", " + tail;
    }

    std::string root_, binDir_, confDir_, imageName_, binary_, config_;
    RecordingSink log_;
    SystemClock clock_;
    testing::CountingCorePlatform platform_;
    CoreManager manager_{platform_, log_, clock_};
};

std::int64_t pidOf(const CommandResult& result) {
    const std::string key = "\"pid\":";
    const std::size_t at = result.data.find(key);
    return at == std::string::npos ? -1 : std::stoll(result.data.substr(at + key.size()));
}

TEST_F(CoreOnWindowsTest, RelaysOutputLinesAndReportsNormalExit) {
    const std::string longest(65535, 'a');
    const CommandResult started = startWith(
        "out plain line\n"
        "out Tunnel up\n"
        "outraw 630d0a0d0a\n"  // "c" CRLF, then an empty CRLF line
        "outrepeat 65535 a\n"
        "err TUN on stderr\n"
        "errraw 6c617374\n"  // "last" without a line feed
        "sleep 700\n"
        "exit 0\n");
    ASSERT_TRUE(started.success) << started.error;
    const std::int64_t pid = pidOf(started);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(started.data, encodeClashStatus({true, pid, 0}));
    EXPECT_EQ(manager_.status().data, encodeClashStatus({true, pid, 0}));

    ASSERT_TRUE(logged("info: " + exitedLine(pid, "code 0 (normal)")));
    ASSERT_TRUE(logged("info: [Clash stdout reader exited]"));
    ASSERT_TRUE(logged("info: [Clash stderr reader exited]"));
    const std::vector<std::string> lines = log_.texts();
    std::vector<std::string> stdoutLines, stderrLines;
    for (const std::string& line : lines) {
        if (line.rfind("info: [Clash] ", 0) == 0 || line.rfind("info: [TUN ACTIVITY] ", 0) == 0)
            stdoutLines.push_back(line);
        if (line.rfind("warn: [Clash ERR] ", 0) == 0) stderrLines.push_back(line);
    }
    EXPECT_EQ(stdoutLines, (std::vector<std::string>{"info: [Clash] plain line", "info: [TUN ACTIVITY] Tunnel up",
                                                     "info: [Clash] c", "info: [Clash] ", "info: [Clash] " + longest}));
    EXPECT_EQ(stderrLines, (std::vector<std::string>{"warn: [Clash ERR] TUN on stderr", "warn: [Clash ERR] last"}));
    EXPECT_EQ(manager_.status().data, encodeClashStatus({false, 0, 0}));
    EXPECT_EQ(manager_.stop().data, kClashNotRunningData);
}

TEST_F(CoreOnWindowsTest, ExitCodesReachTheWatcherLine) {
    for (const std::string code : {"2", "3221225477"}) {
        SCOPED_TRACE(code);
        const CommandResult started = startWith("exit " + code + "\n");
        ASSERT_TRUE(started.success) << started.error;
        ASSERT_TRUE(logged("warn: " + exitedLine(pidOf(started), "code " + code)));
        EXPECT_EQ(manager_.status().data, encodeClashStatus({false, 0, 0}));
    }
}

TEST_F(CoreOnWindowsTest, OverLongLineEndsOnlyItsOwnRelay) {
    const CommandResult started = startWith(
        "outrepeat 65536 b\n"
        "out after the long line\n"
        "err stderr goes on\n"
        "sleep 700\n"
        "exit 0\n");
    ASSERT_TRUE(started.success) << started.error;
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
    ASSERT_TRUE(logged("info: [Clash stderr reader exited]"));
    ASSERT_TRUE(logged("info: [Clash stdout reader exited]"));
    EXPECT_TRUE(hasLine("warn: [Clash ERR] stderr goes on"));
    for (const std::string& line : log_.texts()) EXPECT_EQ(line.rfind("info: [Clash] ", 0), std::string::npos) << line;
}

TEST_F(CoreOnWindowsTest, CoreReceivesItsPathsDirectoryAndSearchPath) {
    ::SetEnvironmentVariableW(L"BRIMLOX_MARKER", L"kept");
    const CommandResult started = startWith("print-args\nprint-cwd\nprint-env\nsleep 500\nexit 0\n");
    ASSERT_TRUE(started.success) << started.error;
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
    ASSERT_TRUE(logged("info: [Clash stdout reader exited]"));

    EXPECT_TRUE(hasLine("info: Step 4b: Using cmd.exe wrapper: cmd.exe /c \"" + binary_ + "\" -d \"" + confDir_ +
                        "\" -f \"" + config_ + "\""));
    EXPECT_TRUE(hasLine("info: Command: " + binary_ + " -d " + confDir_ + " -f " + config_));
    EXPECT_TRUE(hasLine("info: [Clash] arg[1]=-d"));
    EXPECT_TRUE(hasLine("info: [Clash] arg[2]=" + confDir_));
    EXPECT_TRUE(hasLine("info: [Clash] arg[3]=-f"));
    EXPECT_TRUE(hasLine("info: [Clash] arg[4]=" + config_));
    EXPECT_FALSE(hasLine("info: [Clash] arg[5]=")) << "no stray argument";
    EXPECT_TRUE(hasLine("info: [Clash] cwd=" + confDir_));
    EXPECT_TRUE(hasLine("info: [Clash] env=BRIMLOX_MARKER=kept"));

    int pathEntries = 0;
    std::string pathEntry;
    for (const std::string& line : log_.texts()) {
        const std::string prefix = "info: [Clash] env=";
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string entry = line.substr(prefix.size());
        if (CompareStringOrdinal(toWide(entry.substr(0, 5)).c_str(), -1, L"PATH=", -1, TRUE) == CSTR_EQUAL) {
            ++pathEntries;
            pathEntry = entry;
        }
    }
    EXPECT_EQ(pathEntries, 1);
    EXPECT_EQ(pathEntry.rfind("PATH=" + confDir_ + ";" + binDir_ + ";", 0), 0u) << pathEntry;
}

TEST_F(CoreOnWindowsTest, TaskkillAndCheckFailuresAreReported) {
    const CommandResult started = startWith("exit 0\n");
    ASSERT_TRUE(started.success) << started.error;
    const std::string taskkill = lineAfter("Step 2: taskkill result: ");
    EXPECT_NE(taskkill.find("(error: exit status 128)"), std::string::npos) << taskkill;
    EXPECT_TRUE(hasLine("info: Step 2: Checking for orphaned Clash processes: " + imageName_));

    struct Case {
        std::string binary, configDir, config;
        std::string errorPrefix;
        bool launchErrorLogged;
    };
    const Case cases[] = {
        {"", "", "", "Binary not found: ", false},
        {binary_, confDir_, confDir_ + "\\absent.yaml", "Config not found: " + confDir_ + "\\absent.yaml", false},
        {binary_, root_ + "\\no such dir", config_, "Failed to start Clash: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorPrefix);
        log_.clear();
        const CommandResult result = manager_.start(c.binary, c.configDir, c.config);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error.rfind(c.errorPrefix, 0), 0u) << result.error;
        if (c.binary.empty()) {
            EXPECT_EQ(result.error, c.errorPrefix);
            EXPECT_TRUE(hasLine("info: Step 2: Checking for orphaned Clash processes: ."));
        }
        EXPECT_EQ(hasLine("error: Step 5: FAILED to start Clash: " + result.error.substr(c.errorPrefix.size())),
                  c.launchErrorLogged);
        EXPECT_EQ(manager_.status().data, encodeClashStatus({false, 0, 0}));
    }
    EXPECT_EQ(platform_.counts().openPipes, 0);
}

TEST_F(CoreOnWindowsTest, WintunIsCopiedOnceAndNeverReplaced) {
    ASSERT_TRUE(writeFile(binDir_ + "\\wintun.dll", "driver one"));
    ASSERT_TRUE(startWith("exit 0\n").success);
    const std::string destination = confDir_ + "\\wintun.dll";
    EXPECT_TRUE(hasLine("info: Copied wintun.dll to " + destination));
    EXPECT_EQ(readFile(destination), "driver one");

    ASSERT_TRUE(writeFile(binDir_ + "\\wintun.dll", "driver two"));
    log_.clear();
    ASSERT_TRUE(startWith("exit 0\n").success);
    EXPECT_FALSE(hasLine("info: Copied wintun.dll to " + destination));
    EXPECT_EQ(readFile(destination), "driver one");
}

TEST_F(CoreOnWindowsTest, SecondStartReplacesTheFirstCore) {
    const CommandResult first = startWith("wait-forever\n");
    ASSERT_TRUE(first.success) << first.error;
    const CommandResult second = startWith("wait-forever\n");
    ASSERT_TRUE(second.success) << second.error;
    EXPECT_NE(pidOf(first), pidOf(second));
    EXPECT_TRUE(
        hasLine("info: Step 1: Killing existing tracked Clash process (PID " + std::to_string(pidOf(first)) + ")"));
    ASSERT_TRUE(logged("warn: " + exitedLine(pidOf(first), "code 1")));
    EXPECT_EQ(manager_.status().data, encodeClashStatus({true, pidOf(second), 0}));
}

TEST_F(CoreOnWindowsTest, StatusMadeDuringAStartWaitsForIt) {
    ASSERT_TRUE(writeFile(config_, "wait-forever\n"));
    auto started = std::async(std::launch::async, [&] { return manager_.start(binary_, confDir_, config_); });
    ASSERT_TRUE(logged("info: Step 1: No tracked process to kill"));
    const CommandResult status = manager_.status();
    const CommandResult result = started.get();
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(status.data, encodeClashStatus({true, pidOf(result), 0}));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(manager_.status().data, encodeClashStatus({true, pidOf(result), 1}));
}

TEST_F(CoreOnWindowsTest, StopEndsTheCoreAndItsChildrenAfterGracePeriod) {
    const CommandResult started = startWith("spawn-child\nwait-forever\n");
    ASSERT_TRUE(started.success) << started.error;
    const std::string child = lineAfter("[Clash] child ");
    ASSERT_FALSE(child.empty());
    const DWORD childPid = static_cast<DWORD>(std::stoul(child));
    EXPECT_FALSE(processEnded(childPid, 0ms));

    const auto before = std::chrono::steady_clock::now();
    const CommandResult stopped = manager_.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(stopped.data, kClashStoppedData);
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9000ms);
    EXPECT_TRUE(hasLine("info: Stopping Clash process PID " + std::to_string(pidOf(started))));
    EXPECT_TRUE(hasLine("info: Clash stopped successfully"));
    EXPECT_EQ(manager_.status().data, encodeClashStatus({false, 0, 0}));
    ASSERT_TRUE(logged("warn: " + exitedLine(pidOf(started), "code 1")));
    // The job ends the core's own children with the interpreter.
    EXPECT_TRUE(processEnded(childPid, 3000ms));

    // Everything of that start is released once its tasks have ended.
    ASSERT_TRUE(tasksEnded());
    EXPECT_EQ(platform_.counts().openPipes, 0);
    EXPECT_EQ(platform_.counts().openProcesses, 0);

    log_.clear();
    const CommandResult again = startWith("exit 0\n");
    ASSERT_TRUE(again.success) << again.error;
    EXPECT_TRUE(hasLine("info: Step 1: Killing existing tracked Clash process (PID 0)"));
    EXPECT_FALSE(lineAfter("Kill error: ", 0ms).empty());
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(again), "code 0 (normal)")));
    ASSERT_TRUE(tasksEnded());
    EXPECT_EQ(platform_.counts().openPipes, 0);
    EXPECT_EQ(platform_.counts().openProcesses, 0);
}

}  // namespace
}  // namespace brimlox
