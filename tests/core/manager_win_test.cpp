#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "core/command_line.h"
#include "core/core_files_win.h"
#include "core/core_manager.h"
#include "core/core_platform_win.h"
#include "core/win_path.h"
#include "protocol/records.h"
#include "support/child_process_win.h"
#include "support/core_result_printers.h"
#include "support/counting_core_platform_win.h"
#include "support/own_account_win.h"
#include "support/recording_sink.h"
#include "support/under_wine_win.h"
#include "support/wait_until.h"
#include "support/win_test_files.h"
#include "support/wine_unix_mode_win.h"

// The real start sequence under Windows (or Wine), with the test core as the
// proxy core: what reaches the core, what comes back into the log, and what a
// stop or a replacing start leaves behind.
namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingSink;

std::string testCorePath() { return testsupport::windowsPathOfBuildFile(BRIMLOX_TEST_CORE_EXE); }

using testsupport::temporaryDirectory;

bool writeFile(const std::string& path, std::string_view bytes) { return testsupport::writeWholeFile(path, bytes); }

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
        if (manager_.status().value().value().running) manager_.stop();
        EXPECT_TRUE(tasksEnded());
        removeTree(toWide(root_));
    }

    StatusResult startWith(std::string_view script) {
        EXPECT_TRUE(writeFile(config_, script));
        return manager_.start(binary_, confDir_, config_, requester_);
    }

    bool logged(const std::string& text, std::chrono::milliseconds timeout = testsupport::kEventually) {
        return log_.waitFor([&](const RecordingSink::Line& line) { return line.level + ": " + line.message == text; },
                            timeout);
    }
    bool hasLine(const std::string& text) {
        for (const std::string& line : log_.texts())
            if (line == text) return true;
        return false;
    }
    // The first logged message that starts with the prefix, without it.
    std::string lineAfter(const std::string& prefix, std::chrono::milliseconds timeout = testsupport::kEventually) {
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
    // A process of the file that waits for ever, started as a core left from
    // an earlier start would run: ended when the test ends, if nothing ended it.
    Result<testsupport::ChildProcess> startWaiting(const std::string& file) {
        const std::string waitScript = root_ + "\\wait.txt";
        EXPECT_TRUE(writeFile(waitScript, "wait-forever\n"));
        return testsupport::ChildProcess::startCommandLine(
            toWide(file), L"\"" + toWide(file) + L"\" -f \"" + toWide(waitScript) + L"\"",
            testsupport::ChildProcess::Options{});
    }
    bool tasksEnded(std::chrono::milliseconds timeout = testsupport::kEventually) {
        return testsupport::waitUntil([&] { return platform_.counts().liveTasks == 0; }, timeout);
    }
    // The status without how the last core ended, whose time and length
    // the real clocks decide.
    ClashStatus runState() {
        ClashStatus status = manager_.status().value().value();
        status.lastExit.reset();
        return status;
    }
    std::optional<LastExit> lastExit() { return manager_.status().value().value().lastExit; }
    std::string exitedLine(std::int64_t pid, const std::string& tail) {
        return "======== CLASH PROCESS EXITED ======== PID " + std::to_string(pid) + ", " + tail;
    }

    std::string root_, binDir_, confDir_, imageName_, binary_, config_;
    // The test asks as the client would, under its own account.
    const std::string requester_ = testsupport::ownAccountSid();
    RecordingSink log_;
    SystemClock clock_;
    testsupport::CountingCorePlatform platform_;
    CoreManager manager_{platform_, log_, clock_};
};

std::int64_t pidOf(const StatusResult& result) { return result.value() ? result.value()->pid : -1; }

TEST_F(CoreOnWindowsTest, RelaysOutputLinesAndReportsNormalExit) {
    const std::string longest(65535, 'a');
    const auto started = startWith(
        "out plain line\n"
        "out Tunnel up\n"
        "outraw 630d0a0d0a\n"  // "c" CRLF, then an empty CRLF line
        "outrepeat 65535 a\n"
        "err TUN on stderr\n"
        "errraw 6c617374\n"  // "last" without a line feed
        "sleep 700\n"
        "exit 0\n");
    ASSERT_TRUE(started.success()) << started.error();
    const std::int64_t pid = pidOf(started);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(started.value(), (ClashStatus{true, pid, 0}));
    EXPECT_EQ(runState(), (ClashStatus{true, pid, 0}));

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
    EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
    EXPECT_EQ(manager_.stop().value(), StopOutcome::NotRunning);
}

TEST_F(CoreOnWindowsTest, ExitCodesReachTheWatcherLine) {
    for (const std::string code : {"2", "3221225477"}) {
        SCOPED_TRACE(code);
        const auto started = startWith("exit " + code + "\n");
        ASSERT_TRUE(started.success()) << started.error();
        ASSERT_TRUE(logged("warn: " + exitedLine(pidOf(started), "code " + code)));
        EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
        const std::optional<LastExit> last = lastExit();
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->pid, pidOf(started));
        EXPECT_EQ(last->code, std::stoll(code));
        EXPECT_EQ(last->ended, CoreEnd::Exited);
        EXPECT_GT(last->at, 0);
    }
}

// Lines of the core's standard output, as logged, in order.
std::vector<std::string> stdoutLines(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.rfind("info: [Clash] ", 0) == 0 || line.rfind("info: [TUN ACTIVITY] ", 0) == 0) found.push_back(line);
    }
    return found;
}

// No sleep before the exit here: what the core wrote before it ended is read
// even though the exit watcher closes the pipes at once.
TEST_F(CoreOnWindowsTest, OverLongLineIsRelayedInPiecesAndReadingGoesOn) {
    const auto started = startWith(
        "outrepeat 70000 b\n"
        "out after the long line\n"
        "err stderr goes on\n"
        "exit 0\n");
    ASSERT_TRUE(started.success()) << started.error();
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
    ASSERT_TRUE(logged("info: [Clash stderr reader exited]"));
    ASSERT_TRUE(logged("info: [Clash stdout reader exited]"));
    EXPECT_TRUE(hasLine("warn: [Clash ERR] stderr goes on"));
    EXPECT_EQ(stdoutLines(log_.texts()), (std::vector<std::string>{"info: [Clash] " + std::string(65535, 'b'),
                                                                   "info: [Clash] " + std::string(70000 - 65535, 'b'),
                                                                   "info: [Clash] after the long line"}));
}

// A core that writes one line of 10 MB is never blocked on its pipe: it ends
// by itself, every byte is relayed in pieces, and its exit line follows.
TEST_F(CoreOnWindowsTest, TenMegabyteLineNeitherBlocksTheCoreNorIsLost) {
    constexpr std::size_t kLength = 10 * 1024 * 1024;
    const auto started = startWith("outrepeat " + std::to_string(kLength) + " c\nout done\nexit 0\n");
    ASSERT_TRUE(started.success()) << started.error();
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)"), 60s));
    ASSERT_TRUE(logged("info: [Clash stdout reader exited]"));
    const std::vector<std::string> lines = stdoutLines(log_.texts());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "info: [Clash] done");
    std::size_t relayed = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string piece = lines[i].substr(std::string("info: [Clash] ").size());
        EXPECT_LE(piece.size(), 65535u);
        EXPECT_EQ(piece.find_first_not_of('c'), std::string::npos);
        relayed += piece.size();
    }
    EXPECT_EQ(relayed, kLength);
}

// Console programs write to a pipe in the OEM code page; 0x82 is e with an
// acute accent in code pages 437 and 850. UTF-8 lines stay as they are.
TEST_F(CoreOnWindowsTest, OemTextIsDecodedAndUtf8IsKept) {
    const UINT codePage = ::GetOEMCP();
    if (codePage != 437 && codePage != 850) GTEST_SKIP() << "OEM code page " << codePage;
    const auto started = startWith(
        "outraw 636166820a\n"        // "caf" 0x82
        "outraw 636166c3a90a\n"      // "café" in UTF-8
        "errraw 54554e2063616682\n"  // "TUN caf" 0x82, on standard error
        "exit 0\n");
    ASSERT_TRUE(started.success()) << started.error();
    ASSERT_TRUE(logged("info: [Clash stdout reader exited]"));
    ASSERT_TRUE(logged("info: [Clash stderr reader exited]"));
    EXPECT_EQ(stdoutLines(log_.texts()),
              (std::vector<std::string>{"info: [Clash] caf\xC3\xA9", "info: [Clash] caf\xC3\xA9"}));
    EXPECT_TRUE(hasLine("warn: [Clash ERR] TUN caf\xC3\xA9"));
}

TEST_F(CoreOnWindowsTest, CoreReceivesItsPathsDirectoryAndSearchPath) {
    ::SetEnvironmentVariableW(L"BRIMLOX_MARKER", L"kept");
    const auto started = startWith("print-args\nprint-cwd\nprint-env\nsleep 500\nexit 0\n");
    ASSERT_TRUE(started.success()) << started.error();
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
    ASSERT_TRUE(logged("info: [Clash stdout reader exited]"));

    // The line that was run, quoted as cmd.exe needs it.
    EXPECT_TRUE(
        hasLine("info: Step 4b: Using cmd.exe wrapper: " + *buildCoreLaunchCommandLine(binary_, confDir_, config_)));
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
    const Result<testsupport::ChildProcess> leftover = startWaiting(binary_);
    ASSERT_TRUE(leftover.ok()) << leftover.error().message();
    const auto started = startWith("exit 0\n");
    ASSERT_TRUE(started.success()) << started.error();
    const std::string taskkill = lineAfter("Step 2: taskkill success: ");
    EXPECT_NE(taskkill.find(std::to_string(leftover->processId())), std::string::npos) << taskkill;
    // The tool's own line end is gone: the Step 2 line is one line.
    EXPECT_EQ(taskkill.find_first_of("\r\n"), std::string::npos) << taskkill;
    EXPECT_TRUE(hasLine("info: Step 2: Checking for orphaned Clash processes: " + imageName_));

    // With no leftover, taskkill has nothing to end and is not run.
    log_.clear();
    ASSERT_TRUE(startWith("exit 0\n").success);
    EXPECT_TRUE(hasLine("info: Step 2: taskkill result:  (error: not run, no process runs the core's file)"));

    struct Case {
        std::string binary, configDir, config;
        std::string errorPrefix;
        bool launchErrorLogged;
    };
    const Case cases[] = {
        {"", "", "", "Binary not found: ", false},
        {binary_, confDir_, confDir_ + "\\absent.yaml", "Config not found: " + confDir_ + "\\absent.yaml", false},
        {binary_, root_ + "\\no such dir", config_,
         "Failed to start Clash: config_dir \"" + root_ +
             "\\no such dir\" does not exist; create it first, as an administrator",
         false},
        // A name no file can have is missing, not something to launch.
        {binDir_ + "\\core<1>.exe", confDir_, config_, "Binary not found: " + binDir_ + "\\core<1>.exe", false},
        {binDir_ + "\\a|b\\core.exe", confDir_, config_, "Binary not found: " + binDir_ + "\\a|b\\core.exe", false},
        {binary_, confDir_, confDir_ + "\\c>d.yaml", "Config not found: " + confDir_ + "\\c>d.yaml", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorPrefix);
        log_.clear();
        const auto result = manager_.start(c.binary, c.configDir, c.config, requester_);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.error().rfind(c.errorPrefix, 0), 0u) << result.error();
        if (c.binary.empty()) {
            EXPECT_EQ(result.error(), c.errorPrefix);
        }
        // Only a start whose paths pass the checks ends anything by image name.
        EXPECT_EQ(hasLine("info: Step 2: Checking for orphaned Clash processes: " + pathBaseName(c.binary)),
                  c.launchErrorLogged);
        EXPECT_EQ(hasLine("error: Step 5: FAILED to start Clash: " + result.error().substr(c.errorPrefix.size())),
                  c.launchErrorLogged);
        EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
    }
    EXPECT_EQ(platform_.counts().openPipes, 0);
}

// cmd.exe takes at most 8,191 characters on its command line. A line of
// that length reaches the core intact; a longer one is refused at the launch
// step. The configuration file is named through ".\" elements, which the
// system folds away, so that the line can be long while the file exists.
TEST_F(CoreOnWindowsTest, LaunchLineIsHeldToTheInterpretersLimit) {
    ASSERT_TRUE(writeFile(config_, "print-args\nexit 0\n"));
    const std::size_t base = buildCoreLaunchCommandLine(binary_, confDir_, confDir_ + "\\script.txt")->size();
    const auto configNamedInUnits = [&](std::size_t extra) {
        std::string folded = confDir_;
        for (std::size_t i = 0; i < extra / 2; ++i) folded += "\\.";
        if (extra % 2 != 0) folded += "\\";
        return folded + "\\script.txt";
    };
    const std::string longest = configNamedInUnits(8191 - base);
    ASSERT_EQ(buildCoreLaunchCommandLine(binary_, confDir_, longest)->size(), 8191u);
    const auto started = manager_.start(binary_, confDir_, longest, requester_);
    ASSERT_TRUE(started.success()) << started.error();
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
    EXPECT_TRUE(hasLine("info: [Clash] arg[4]=" + longest));

    log_.clear();
    const auto refused = manager_.start(binary_, confDir_, configNamedInUnits(8192 - base), requester_);
    EXPECT_EQ(refused.error(),
              "Failed to start Clash: the command line is 8192 characters long; the system takes at most 8191");
    EXPECT_TRUE(hasLine("error: Step 5: FAILED to start Clash: " + refused.error().substr(23)));
    EXPECT_TRUE(lineAfter("Step 6: ", 0ms).empty());
    EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
    EXPECT_EQ(platform_.counts().openPipes, 0);
}

// The longest folder a process can have as its working directory serves the
// core; one character more is refused with the path checks, before anything
// is ended by image name. (Under Wine a far longer one once corrupted the
// service's heap inside process creation.)
TEST_F(CoreOnWindowsTest, ConfigurationFolderLongerThanAWorkingDirectoryIsRefused) {
    ASSERT_TRUE(writeFile(config_, "print-cwd\nexit 0\n"));
    const std::string deepest = root_ + "\\" + std::string(258 - root_.size() - 1, 'w');
    ASSERT_EQ(deepest.size(), 258u);
    // Made through the long form: the plain one stops short of MAX_PATH.
    ASSERT_TRUE(::CreateDirectoryW(toWide("\\\\?\\" + deepest).c_str(), nullptr)) << lastSystemError().message();
    const auto started = manager_.start(binary_, deepest, config_, requester_);
    ASSERT_TRUE(started.success()) << started.error();
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
    EXPECT_TRUE(hasLine("info: [Clash] cwd=" + deepest));

    for (const std::size_t length : {259, 1113}) {
        SCOPED_TRACE(length);
        log_.clear();
        // Folders that exist, of names a folder can have, so that the length alone refuses them.
        std::string tooLong = root_;
        std::vector<std::string> made;
        while (tooLong.size() < length) {
            const std::size_t left = length - tooLong.size() - 1;
            tooLong += "\\" + std::string(left > 200 ? 150 : left, 'w');
            ASSERT_TRUE(::CreateDirectoryW(toWide("\\\\?\\" + tooLong).c_str(), nullptr))
                << lastSystemError().message();
            made.push_back(tooLong);
        }
        const ScopeExit removeMade([&] {
            for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
                ::RemoveDirectoryW(toWide("\\\\?\\" + *folder).c_str());
        });
        const auto refused = manager_.start(binary_, tooLong, config_, requester_);
        EXPECT_EQ(refused.error(), "Failed to start Clash: the configuration folder path is " + std::to_string(length) +
                                       " characters long; the system takes at most 258");
        EXPECT_TRUE(lineAfter("Step 2: ", 0ms).empty());
        EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
    }
    ::RemoveDirectoryW(toWide("\\\\?\\" + deepest).c_str());
}

// Which failures of the file status query mean that the path is missing.
// Wine answers 123 for a name holding < > or | (shown above through a start);
// the others stand for what Windows answers for a drive or a share that is
// not there and for a malformed path.
TEST(FileStatusTest, PathsThatCannotExistAreMissing) {
    const DWORD missing[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH, ERROR_INVALID_NAME,
                             ERROR_BAD_PATHNAME,   ERROR_INVALID_DRIVE,  ERROR_BAD_NET_NAME};
    for (const DWORD error : missing) EXPECT_EQ(fileStatusForError(error), FileStatus::Missing) << error;
    const DWORD unknown[] = {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_NOT_READY, ERROR_BAD_DEV_TYPE};
    for (const DWORD error : unknown) EXPECT_EQ(fileStatusForError(error), FileStatus::Unknown) << error;
}

// A configuration folder that is missing at the check could be made by
// anyone before the launch, with a wintun.dll of their own: the start is
// refused before anything is ended, copied or launched.
TEST_F(CoreOnWindowsTest, MissingConfigFolderIsRefusedBeforeAnythingIsEnded) {
    ASSERT_TRUE(writeFile(binDir_ + "\\wintun.dll", "driver"));
    ASSERT_TRUE(writeFile(config_, "exit 0\n"));
    const std::string absentDir = root_ + "\\not made";
    const auto result = manager_.start(binary_, absentDir, config_, requester_);
    EXPECT_EQ(result.error(), "Failed to start Clash: config_dir \"" + absentDir +
                                  "\" does not exist; create it first, as an administrator");
    EXPECT_TRUE(lineAfter("Step 2: ", 0ms).empty());
    EXPECT_TRUE(platform_.writeAttempts().empty());
    ASSERT_TRUE(result.refusal().has_value());
    EXPECT_EQ(result.refusal()->code(), RefusalCode::ConfigNotFound);
    EXPECT_EQ(::GetFileAttributesW(toWide(absentDir).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
}

// A file that the loader would not run is refused among the path checks,
// from its header read through the file as the checks opened it: nothing is
// ended by image name, copied or launched, and no core ever ran.
TEST_F(CoreOnWindowsTest, AFileThatIsNoProgramIsRefusedAndNothingRuns) {
    const std::string broken = binDir_ + "\\broken.exe";
    ASSERT_TRUE(writeFile(broken, "@echo off\r\nexit 3\r\n"));
    ASSERT_TRUE(writeFile(binDir_ + "\\wintun.dll", "driver"));
    ASSERT_TRUE(writeFile(config_, "exit 0\n"));
    const auto result = manager_.start(broken, confDir_, config_, requester_);
    ASSERT_FALSE(result.success());
    EXPECT_EQ(result.error(),
              "Failed to start Clash: binary_path \"" + broken + "\" is not a Windows program (no executable header)");
    EXPECT_EQ(result.refusal()->code(), RefusalCode::NotAProgram);
    for (const std::string& line : log_.texts()) {
        EXPECT_EQ(line.find("Step 2"), std::string::npos) << line;
        EXPECT_EQ(line.find("Step 5"), std::string::npos) << line;
    }
    EXPECT_EQ(::GetFileAttributesW(toWide(confDir_ + "\\wintun.dll").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(platform_.counts().openProcesses, 0);
    EXPECT_EQ(manager_.status().value(), (ClashStatus{false, 0, 0}));
}

// From the checks to the launch the core, its folder and the configuration
// folder are held: during the pause after step 2 none of them can be renamed
// (and so none replaced by a folder or file of someone else's), and the core
// runs in the folder that was checked. Once the start is over they are let go.
TEST_F(CoreOnWindowsTest, WhatTheStartCheckedIsHeldInPlaceUntilTheLaunch) {
    ASSERT_TRUE(writeFile(config_, "print-cwd\nexit 0\n"));
    struct Attempt {
        std::string from, to;
        DWORD error = ERROR_SUCCESS;  // of the rename during the pause
    };
    std::vector<Attempt> attempts{
        {confDir_, root_ + "\\conf moved"}, {binDir_, root_ + "\\bin moved"}, {binary_, binDir_ + "\\moved.exe"}};
    std::thread swapper([&] {
        if (!log_.waitFor([](const RecordingSink::Line& line) { return line.message.starts_with("Step 3: Waiting"); },
                          testsupport::kEventually))
            return;
        for (Attempt& attempt : attempts) {
            attempt.error = ::MoveFileExW(toWide(attempt.from).c_str(), toWide(attempt.to).c_str(), 0)
                                ? ERROR_SUCCESS
                                : ::GetLastError();
        }
    });
    const auto started = manager_.start(binary_, confDir_, config_, requester_);
    swapper.join();
    ASSERT_TRUE(started.success) << started.error;
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.from);
        EXPECT_NE(attempt.error, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_NE(::GetFileAttributesW(toWide(attempt.from).c_str()), INVALID_FILE_ATTRIBUTES);
    }
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
    EXPECT_TRUE(hasLine("info: [Clash] cwd=" + confDir_));
    // Let go: the configuration folder can be renamed, and back.
    ASSERT_TRUE(tasksEnded());
    ASSERT_TRUE(::MoveFileExW(toWide(confDir_).c_str(), toWide(root_ + "\\conf moved").c_str(), 0))
        << lastSystemError().message();
    ASSERT_TRUE(::MoveFileExW(toWide(root_ + "\\conf moved").c_str(), toWide(confDir_).c_str(), 0));
}

TEST_F(CoreOnWindowsTest, WintunIsCopiedOnceAndNeverReplaced) {
    ASSERT_TRUE(writeFile(binDir_ + "\\wintun.dll", "driver one"));
    ASSERT_TRUE(startWith("exit 0\n").success());
    const std::string destination = confDir_ + "\\wintun.dll";
    EXPECT_TRUE(hasLine("info: Copied wintun.dll to " + destination));
    EXPECT_EQ(readFile(destination), "driver one");

    ASSERT_TRUE(writeFile(binDir_ + "\\wintun.dll", "driver two"));
    log_.clear();
    ASSERT_TRUE(startWith("exit 0\n").success());
    EXPECT_FALSE(hasLine("info: Copied wintun.dll to " + destination));
    EXPECT_EQ(readFile(destination), "driver one");
}

// The first core is asked with a Ctrl+C, as a stop asks it, and runs its
// handler: its goodbye is relayed before the second core is launched, and
// it is not ended by force.
TEST_F(CoreOnWindowsTest, SecondStartReplacesTheFirstCoreAfterAskingIt) {
    const auto first = startWith("ctrl-c-exit 7 removing routes, goodbye\nout first is up\nwait-forever\n");
    ASSERT_TRUE(first.success()) << first.error();
    ASSERT_TRUE(logged("info: [Clash] first is up"));
    const auto second = startWith("wait-forever\n");
    ASSERT_TRUE(second.success()) << second.error();
    EXPECT_NE(pidOf(first), pidOf(second));
    EXPECT_TRUE(
        hasLine("info: Step 1: Killing existing tracked Clash process (PID " + std::to_string(pidOf(first)) + ")"));
    const std::vector<std::string> lines = log_.texts();
    const auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(at("info: [Clash] removing routes, goodbye"),
              at("info: Step 6: Clash STARTED with NEW PID: " + std::to_string(pidOf(second))))
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(hasLine("warn: Clash did not stop within 5 seconds; ending it"));
    // The interpreter's own code: the core's, or 0 when cmd.exe ended first
    // on the Ctrl+C; never the 1 of a forced end.
    const std::string exited = lineAfter("======== CLASH PROCESS EXITED ======== PID " + std::to_string(pidOf(first)));
    EXPECT_TRUE(exited == ", code 7" || exited == ", code 0 (normal)") << exited;
    EXPECT_EQ(runState(), (ClashStatus{true, pidOf(second), 0}));
    ASSERT_TRUE(lastExit().has_value());
    EXPECT_EQ(lastExit()->pid, pidOf(first));
    EXPECT_EQ(lastExit()->ended, CoreEnd::Replaced);
}

TEST_F(CoreOnWindowsTest, StatusMadeDuringAStartWaitsForIt) {
    ASSERT_TRUE(writeFile(config_, "wait-forever\n"));
    auto started =
        std::async(std::launch::async, [&] { return manager_.start(binary_, confDir_, config_, requester_); });
    ASSERT_TRUE(logged("info: Step 1: No tracked process to kill"));
    const auto status = manager_.status();
    const auto result = started.get();
    ASSERT_TRUE(result.success()) << result.error();
    EXPECT_EQ(status.value(), (ClashStatus{true, pidOf(result), 0}));
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(runState(), (ClashStatus{true, pidOf(result), 1}));
}

// A handle that lets the test see a process end, whatever happens to its id.
UniqueHandle watchProcess(DWORD pid) {
    return UniqueHandle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

bool hasEnded(const UniqueHandle& process) { return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }

// A core that ends on the Ctrl+C ends the stop without the grace period, its
// last words reach the log, and nothing of it is left.
TEST_F(CoreOnWindowsTest, CoreThatEndsOnCtrlCStopsAtOnceAndItsGoodbyeIsRelayed) {
    const auto started = startWith("ctrl-c-exit 7 removing routes, goodbye\nprint-pid\nwait-forever\n");
    ASSERT_TRUE(started.success()) << started.error();
    const std::string corePid = lineAfter("[Clash] pid ");
    ASSERT_FALSE(corePid.empty());
    const UniqueHandle core = watchProcess(static_cast<DWORD>(std::stoul(corePid)));
    const UniqueHandle interpreter = watchProcess(static_cast<DWORD>(pidOf(started)));
    ASSERT_TRUE(core && interpreter);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(manager_.stop().value(), StopOutcome::Stopped);
    const auto took = std::chrono::steady_clock::now() - before;
    // Whether the grace period ran out, not how fast the machine is.
    EXPECT_LT(took, kStopGracePeriod);
    EXPECT_TRUE(hasEnded(core));
    EXPECT_TRUE(hasEnded(interpreter));
    // Relayed before the stop was reported, not merely at some point.
    EXPECT_TRUE(hasLine("info: [Clash] removing routes, goodbye"));
    // The interpreter's own code: the core's, or 0 when cmd.exe ended first
    // on the Ctrl+C; never the 1 of a forced end.
    const std::string exited =
        lineAfter("======== CLASH PROCESS EXITED ======== PID " + std::to_string(pidOf(started)));
    EXPECT_TRUE(exited == ", code 7" || exited == ", code 0 (normal)") << exited;
    for (const std::string& line : log_.texts()) EXPECT_EQ(line.find("Ctrl+C"), std::string::npos) << line;
    EXPECT_FALSE(hasLine("warn: Clash did not stop within 5 seconds; ending it"));
    EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
    ASSERT_TRUE(lastExit().has_value());
    EXPECT_EQ(lastExit()->ended, CoreEnd::Stopped);
    EXPECT_NE(lastExit()->code, 1);
    ASSERT_TRUE(tasksEnded());
    EXPECT_EQ(platform_.counts().openPipes, 0);
    EXPECT_EQ(platform_.counts().openProcesses, 0);
}

// A core that ignores the Ctrl+C, or leaves a child that does, is given the
// grace period and then ended with everything it started; the stop is over
// only when none of it runs. Under Wine cmd.exe ends at once on the Ctrl+C,
// so the interpreter's end alone would have ended the stop too early.
TEST_F(CoreOnWindowsTest, StopEndsEverythingTheCoreStartedAfterTheGracePeriod) {
    struct Case {
        const char* name;
        std::string script;
        std::string goodbye;  // what the core says on the Ctrl+C, if anything
    };
    const Case cases[] = {
        {"core ignores Ctrl+C", "ctrl-c-ignore\nprint-pid\nspawn-child\nwait-forever\n", ""},
        {"core ends, its child ignores Ctrl+C",
         "ctrl-c-ignore\nspawn-child\nctrl-c-exit 3 bye\nprint-pid\nwait-forever\n", "bye"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const auto started = startWith(c.script);
        ASSERT_TRUE(started.success()) << started.error();
        const std::string child = lineAfter("[Clash] child ");
        const std::string corePid = lineAfter("[Clash] pid ");
        ASSERT_FALSE(child.empty() || corePid.empty());
        const UniqueHandle interpreter = watchProcess(static_cast<DWORD>(pidOf(started)));
        const UniqueHandle core = watchProcess(static_cast<DWORD>(std::stoul(corePid)));
        const UniqueHandle grandchild = watchProcess(static_cast<DWORD>(std::stoul(child)));
        ASSERT_TRUE(interpreter && core && grandchild);
        // Whether the core still ran when its interpreter ended.
        auto coreOutlivedInterpreter = std::async(std::launch::async, [&] {
            ::WaitForSingleObject(interpreter.get(), 60000);
            return !hasEnded(core) || !hasEnded(grandchild);
        });

        const auto before = std::chrono::steady_clock::now();
        const auto stopped = manager_.stop();
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(stopped.value(), StopOutcome::Stopped);
        EXPECT_GE(took, kStopGracePeriod - 100ms);
        EXPECT_LT(took, kStopGracePeriod + 4s);
        // Nothing of the core outlives "Clash stopped".
        EXPECT_TRUE(hasEnded(interpreter));
        EXPECT_TRUE(hasEnded(core));
        EXPECT_TRUE(hasEnded(grandchild));
        ASSERT_EQ(coreOutlivedInterpreter.wait_for(testsupport::kEventually), std::future_status::ready);
        if (testsupport::runningUnderWine()) {
            EXPECT_TRUE(coreOutlivedInterpreter.get());
        }
        if (!c.goodbye.empty()) {
            EXPECT_TRUE(hasLine("info: [Clash] " + c.goodbye));
        }
        EXPECT_TRUE(hasLine("info: Stopping Clash process PID " + std::to_string(pidOf(started))));
        EXPECT_TRUE(hasLine("info: Clash stopped successfully"));
        EXPECT_TRUE(hasLine("warn: Clash did not stop within 5 seconds; ending it"));
        EXPECT_FALSE(lineAfter("======== CLASH PROCESS EXITED ======== PID " + std::to_string(pidOf(started))).empty());
        EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
        ASSERT_TRUE(lastExit().has_value());
        EXPECT_EQ(lastExit()->ended, CoreEnd::EndedAfterGrace);
        ASSERT_TRUE(tasksEnded());
        EXPECT_EQ(platform_.counts().openPipes, 0);
        EXPECT_EQ(platform_.counts().openProcesses, 0);
    }

    log_.clear();
    const auto again = startWith("exit 0\n");
    ASSERT_TRUE(again.success()) << again.error();
    EXPECT_TRUE(hasLine("info: Step 1: Killing existing tracked Clash process (PID 0)"));
    EXPECT_FALSE(lineAfter("Kill error: ", 0ms).empty());
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(again), "code 0 (normal)")));
    ASSERT_TRUE(tasksEnded());
    EXPECT_EQ(platform_.counts().openPipes, 0);
    EXPECT_EQ(platform_.counts().openProcesses, 0);
}

// A core that starts a child and exits: the child is ended as the exit is
// taken, with a warning that counts it, rather than left to the next start.
TEST_F(CoreOnWindowsTest, AChildTheCoreLeftRunningIsEndedWhenTheInterpreterEnds) {
    const auto started = startWith("spawn-child\nexit 0\n");
    ASSERT_TRUE(started.success()) << started.error();
    const std::string child = lineAfter("[Clash] child ");
    ASSERT_FALSE(child.empty());
    const UniqueHandle grandchild = watchProcess(static_cast<DWORD>(std::stoul(child)));
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
    ASSERT_TRUE(
        logged("warn: Clash process PID " + std::to_string(pidOf(started)) + " left 1 process(es) running; ended them"))
        << ::testing::PrintToString(log_.texts());
    ASSERT_TRUE(grandchild);
    EXPECT_EQ(::WaitForSingleObject(grandchild.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
    EXPECT_EQ(manager_.stop().value(), StopOutcome::NotRunning);

    // A core that leaves nothing behind gets no warning: the console's host
    // is no leftover.
    log_.clear();
    const auto alone = startWith("exit 0\n");
    ASSERT_TRUE(alone.success()) << alone.error();
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(alone), "code 0 (normal)")));
    ASSERT_TRUE(tasksEnded());
    EXPECT_EQ(lineAfter("Clash process PID " + std::to_string(pidOf(alone)) + " left ", 0ms), "");
}

// The threads of this process, as the system lists them; -1 when it cannot.
int ownThreadCount() {
    UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    }
    return count;
}

// A core's end is told by its job, on the one thread on which the platform
// watches every core's job: a launch starts its two relays and no thread to
// wait for the exit, and the end is still seen, and logged, once. Once that
// thread is up, a running core costs its two relays.
TEST_F(CoreOnWindowsTest, ACoresEndIsToldByItsJobWithNoWatcherThread) {
    const auto started = startWith("out hello\nsleep 300\nexit 3\n");
    ASSERT_TRUE(started.success()) << started.error();
    EXPECT_EQ(platform_.counts().threadStarts, 2);
    EXPECT_EQ(platform_.counts().exitsTold, 1);
    const std::string exited = "warn: " + exitedLine(pidOf(started), "code 3");
    ASSERT_TRUE(logged(exited));
    ASSERT_TRUE(tasksEnded());
    EXPECT_FALSE(manager_.status().value()->running);  // joins the tasks
    const std::vector<std::string> lines = log_.texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), exited), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(runState(), (ClashStatus{false, 0, 0}));
    ASSERT_TRUE(lastExit().has_value());
    EXPECT_EQ(lastExit()->ended, CoreEnd::Exited);
    EXPECT_EQ(lastExit()->code, 3);
    EXPECT_EQ(platform_.counts().openProcesses, 0);

    const int idle = ownThreadCount();
    ASSERT_GT(idle, 0);
    const auto running = startWith("print-pid\nwait-forever\n");
    ASSERT_TRUE(running.success()) << running.error();
    ASSERT_FALSE(lineAfter("[Clash] pid ").empty());
    EXPECT_TRUE(testsupport::waitUntil([&] { return ownThreadCount() == idle + 2; }, testsupport::kEventually))
        << "idle " << idle << ", running " << ownThreadCount();
    EXPECT_EQ(platform_.counts().threadStarts, 4);
}

// The service's stop with a core running: the core is asked and ends, and
// its end, told by its job, is logged once before the stop returns, with
// nothing of the launch left to join.
TEST_F(CoreOnWindowsTest, TheServicesStopLogsTheEndOfItsRunningCoreOnceBeforeItReturns) {
    const auto started = startWith("ctrl-c-exit 5 bye\nprint-pid\nwait-forever\n");
    ASSERT_TRUE(started.success()) << started.error();
    ASSERT_FALSE(lineAfter("[Clash] pid ").empty());
    EXPECT_EQ(manager_.shutDown().value(), StopOutcome::Stopped);
    EXPECT_EQ(platform_.counts().liveTasks, 0);
    const std::string head = "======== CLASH PROCESS EXITED ======== PID " + std::to_string(pidOf(started)) + ",";
    const std::vector<std::string> lines = log_.texts();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(head) != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
    ASSERT_TRUE(lastExit().has_value());
    EXPECT_EQ(lastExit()->ended, CoreEnd::ServiceStopping);
    EXPECT_EQ(platform_.counts().threadStarts, 2);
    EXPECT_EQ(platform_.counts().openProcesses, 0);
}

// cmd.exe and taskkill.exe are the system's: copies planted in the current
// folder and first on PATH, where a search would find them first, never run.
TEST_F(CoreOnWindowsTest, SystemToolsComeFromTheSystemFolderOnly) {
    // A core left running, for taskkill to end.
    const Result<testsupport::ChildProcess> leftover = startWaiting(binary_);
    ASSERT_TRUE(leftover.ok()) << leftover.error().message();
    const std::string planted = root_ + "\\planted";
    ASSERT_TRUE(::CreateDirectoryW(toWide(planted).c_str(), nullptr));
    for (const char* name : {"\\cmd.exe", "\\taskkill.exe"}) {
        ASSERT_TRUE(::CopyFileW(toWide(testCorePath()).c_str(), toWide(planted + name).c_str(), FALSE));
    }
    std::wstring oldDirectory(MAX_PATH, L'\0');
    oldDirectory.resize(::GetCurrentDirectoryW(MAX_PATH, oldDirectory.data()));
    std::wstring oldPath(32767, L'\0');
    oldPath.resize(::GetEnvironmentVariableW(L"PATH", oldPath.data(), 32767));
    ScopeExit restore([&] {
        ::SetCurrentDirectoryW(oldDirectory.c_str());
        ::SetEnvironmentVariableW(L"PATH", oldPath.c_str());
    });
    ASSERT_TRUE(::SetCurrentDirectoryW(toWide(planted).c_str()));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (toWide(planted) + L";" + oldPath).c_str()));

    const auto started = startWith("out the real core runs\nwait-forever\n");
    ASSERT_TRUE(started.success()) << started.error();
    ASSERT_TRUE(logged("info: [Clash] the real core runs"));
    const UniqueHandle interpreter = watchProcess(static_cast<DWORD>(pidOf(started)));
    ASSERT_TRUE(interpreter);
    std::wstring image(MAX_PATH, L'\0');
    DWORD length = MAX_PATH;
    ASSERT_TRUE(::QueryFullProcessImageNameW(interpreter.get(), 0, image.data(), &length));
    image.resize(length);
    wchar_t system[MAX_PATH];
    const UINT systemLength = ::GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring expected = std::wstring(system, systemLength) + L"\\cmd.exe";
    EXPECT_EQ(::CompareStringOrdinal(image.c_str(), -1, expected.c_str(), -1, TRUE), CSTR_EQUAL) << fromWide(image);
    // The planted taskkill would say "test_core: no script" and end with 64.
    EXPECT_FALSE(lineAfter("Step 2: taskkill success: ", 0ms).empty()) << ::testing::PrintToString(log_.texts());
    EXPECT_TRUE(leftover->waitForExit(10s).has_value());
}

// A stop sent right after the start's answer reaches the core with its
// Ctrl+C, even when the Ctrl+C came before the core listened: a core that
// got as far as listening says goodbye and ends on its own, and is not ended
// by force. (Under load the interpreter may not have started the core, or
// the core not its handling, by the time the stop acts.)
TEST_F(CoreOnWindowsTest, StopRightAfterTheStartStillAsksTheCore) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        log_.clear();
        const auto started = startWith("ctrl-c-exit 7 removing routes\nprint-pid\nwait-forever\n");
        ASSERT_TRUE(started.success()) << started.error();
        EXPECT_EQ(manager_.stop().value(), StopOutcome::Stopped);
        EXPECT_FALSE(hasLine("warn: Clash did not stop within 5 seconds; ending it"))
            << ::testing::PrintToString(log_.texts());
        // Once the core listens, it reports its pid; from then on a Ctrl+C
        // must reach it.
        if (!lineAfter("[Clash] pid ", 0ms).empty()) {
            EXPECT_TRUE(hasLine("info: [Clash] removing routes")) << ::testing::PrintToString(log_.texts());
        }
        const std::string exited =
            lineAfter("======== CLASH PROCESS EXITED ======== PID " + std::to_string(pidOf(started)));
        EXPECT_NE(exited, ", code 1") << "ended by force";
    }
}

// A refused start ends no process by image name: a process running under
// the name of a missing binary, or under a name a wildcard would match,
// survives. A start naming its real binary ends it, as leftover cores are.
TEST_F(CoreOnWindowsTest, RefusedStartLeavesProcessesOfThatNameRunning) {
    const std::string victimName = "v" + imageName_;
    const std::string victimDir = root_ + "\\victim";
    const std::string victim = victimDir + "\\" + victimName;
    const std::string waitScript = root_ + "\\wait.txt";
    ASSERT_TRUE(::CreateDirectoryW(toWide(victimDir).c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW(toWide(testCorePath()).c_str(), toWide(victim).c_str(), TRUE));
    ASSERT_TRUE(writeFile(waitScript, "wait-forever\n"));
    ASSERT_TRUE(writeFile(config_, "exit 0\n"));
    // Ended when the test ends, if the start below has not ended it.
    const Result<testsupport::ChildProcess> running = testsupport::ChildProcess::startCommandLine(
        toWide(victim), L"\"" + toWide(victim) + L"\" -f \"" + toWide(waitScript) + L"\"",
        testsupport::ChildProcess::Options{});
    ASSERT_TRUE(running.ok()) << running.error().message();

    std::string oneCharacterWild = victimName;
    oneCharacterWild[1] = '?';
    const std::string refusedBinaries[] = {
        root_ + "\\nope\\" + victimName,
        binDir_ + "\\" + victimName,
        root_ + "\\nope\\" + victimName.substr(0, 8) + "*",
        victimDir + "\\" + oneCharacterWild,
    };
    for (const std::string& binary : refusedBinaries) {
        SCOPED_TRACE(binary);
        const auto refused = manager_.start(binary, confDir_, config_, requester_);
        EXPECT_EQ(refused.error(), "Binary not found: " + binary);
        EXPECT_FALSE(running->waitForExit(200ms).has_value());
    }

    log_.clear();
    const auto started = manager_.start(victim, confDir_, config_, requester_);
    ASSERT_TRUE(started.success()) << started.error();
    EXPECT_TRUE(running->waitForExit(10s).has_value());
    EXPECT_FALSE(lineAfter("Step 2: taskkill success: ", 0ms).empty());
}

// A start ends the processes that run its own core's file, and leaves those
// of the same name that run another file (a user's program that happens to
// share the core's name).
TEST_F(CoreOnWindowsTest, AStartEndsOnlyTheProcessesThatRunItsOwnFile) {
    const std::string otherDir = root_ + "\\other";
    const std::string other = otherDir + "\\" + imageName_;
    ASSERT_TRUE(::CreateDirectoryW(toWide(otherDir).c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW(toWide(testCorePath()).c_str(), toWide(other).c_str(), TRUE));
    Result<testsupport::ChildProcess> stranger = startWaiting(other);
    ASSERT_TRUE(stranger.ok()) << stranger.error().message();
    const Result<testsupport::ChildProcess> leftover = startWaiting(binary_);
    ASSERT_TRUE(leftover.ok()) << leftover.error().message();

    ASSERT_TRUE(startWith("exit 0\n").success);
    EXPECT_TRUE(leftover->waitForExit(10s).has_value());
    EXPECT_FALSE(stranger->waitForExit(500ms).has_value());
    EXPECT_TRUE(hasLine("info: Step 2: left 1 process(es) named " + imageName_ + " that run another file"))
        << ::testing::PrintToString(log_.texts());
    const std::string taskkill = lineAfter("Step 2: taskkill success: ", 0ms);
    EXPECT_NE(taskkill.find(std::to_string(leftover->processId())), std::string::npos) << taskkill;
    EXPECT_EQ(taskkill.find(std::to_string(stranger->processId())), std::string::npos) << taskkill;
    stranger->terminate();
}

// Under Wine a file's permissions follow its Unix mode, and "other" write
// bits let Everyone change it. Such a core, its folder, the configuration
// folder or either wintun.dll refuses the start with the path checks: nothing
// is ended by image name, copied or launched. Back in their ordinary modes
// (0755 folders, 0644 files), the same core starts.
TEST_F(CoreOnWindowsTest, StartIsRefusedWhileEveryoneMayChangeWhatRunsAsLocalSystem) {
    if (!testsupport::runningUnderWine()) GTEST_SKIP() << "Unix modes exist only under Wine";
    const std::string binaryWintun = binDir_ + "\\wintun.dll";
    const std::string configWintun = confDir_ + "\\wintun.dll";
    ASSERT_TRUE(writeFile(binaryWintun, "driver"));
    ASSERT_TRUE(writeFile(configWintun, "driver"));
    ASSERT_TRUE(writeFile(config_, "exit 0\n"));
    for (const std::string& path : {binary_, binDir_, binaryWintun, confDir_, configWintun}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(testsupport::changeUnixMode(path, "o+w"));
        log_.clear();
        const auto refused = manager_.start(binary_, confDir_, config_, requester_);
        ASSERT_TRUE(testsupport::changeUnixMode(path, "o-w"));
        EXPECT_FALSE(refused.success());
        EXPECT_EQ(refused.error(), "Failed to start Clash: " + path +
                                       " can be modified by Everyone; keep the core where only administrators can "
                                       "change it");
        EXPECT_EQ(log_.texts(), (std::vector<std::string>{
                                    "info: ======== START_CLASH REQUEST RECEIVED ========",
                                    "info: Current state: running=false, pid=0, cmd=false",
                                    "info: Step 1: No tracked process to kill",
                                    "info: Step 4: Resetting internal state",
                                }));
        EXPECT_TRUE(platform_.writeAttempts().empty());
        EXPECT_EQ(platform_.counts().openProcesses, 0);
    }
    // The copy's place is free again, so a start in the ordinary modes copies.
    ASSERT_TRUE(::DeleteFileW(toWide(configWintun).c_str()));
    const auto started = manager_.start(binary_, confDir_, config_, requester_);
    ASSERT_TRUE(started.success()) << started.error();
    EXPECT_TRUE(hasLine("info: Copied wintun.dll to " + configWintun));
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
}

// A core that others may change stands beside a trusted one, planted where a
// name the client gives could lead the interpreter to it: in the
// configuration folder (the interpreter's working folder) under the trusted
// core's own name, which the service's working folder holds, and as "core.exe"
// beside a trusted extensionless "core". Naming it in full is refused by the
// trust check; naming it any way that leaves the choice to the interpreter
// (relative, drive-relative, without the extension) is refused by its form.
// None of these starts launches anything; the trusted core, named in full,
// runs itself and nothing else.
TEST_F(CoreOnWindowsTest, APlantedCoreBesideATrustedOneNeverRuns) {
    if (!testsupport::runningUnderWine())
        GTEST_SKIP() << "Unix modes, which plant the changeable core, exist only under Wine";
    const std::string plantedByName = confDir_ + "\\" + imageName_;
    const std::string trustedExtensionless = binDir_ + "\\core";
    const std::string plantedBeside = binDir_ + "\\core.exe";
    for (const std::string& copy : {plantedByName, trustedExtensionless, plantedBeside}) {
        ASSERT_TRUE(::CopyFileW(toWide(testCorePath()).c_str(), toWide(copy).c_str(), TRUE))
            << lastSystemError().message();
    }
    for (const std::string& planted : {plantedByName, plantedBeside}) {
        ASSERT_TRUE(testsupport::changeUnixMode(planted, "o+w"));
    }
    ASSERT_TRUE(writeFile(config_, "print-args\nexit 0\n"));
    std::wstring oldDirectory(MAX_PATH, L'\0');
    oldDirectory.resize(::GetCurrentDirectoryW(MAX_PATH, oldDirectory.data()));
    ScopeExit restore([&] { ::SetCurrentDirectoryW(oldDirectory.c_str()); });
    ASSERT_TRUE(::SetCurrentDirectoryW(toWide(binDir_).c_str()));

    const std::string instead =
        "; give the full path of the core's .exe file on a local drive, such as C:\\Program Files\\Core\\core.exe";
    const std::string drive = binDir_.substr(0, 2);
    struct Case {
        std::string binary;
        std::string error;
    };
    const Case cases[] = {
        {imageName_, "Failed to start Clash: binary_path \"" + imageName_ +
                         "\" is a relative path, which names no folder of its own" + instead},
        {drive + imageName_, "Failed to start Clash: binary_path \"" + drive + imageName_ +
                                 "\" is relative to a drive's current folder, which names no folder of its own" +
                                 instead},
        {trustedExtensionless,
         "Failed to start Clash: binary_path \"" + trustedExtensionless + "\" does not end in .exe" + instead},
        {plantedBeside, "Failed to start Clash: " + plantedBeside +
                            " can be modified by Everyone; keep the core where only administrators can change it"},
        {plantedByName, "Failed to start Clash: " + plantedByName +
                            " can be modified by Everyone; keep the core where only administrators can change it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binary);
        log_.clear();
        const auto refused = manager_.start(c.binary, confDir_, config_, requester_);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_TRUE(lineAfter("Step 2: ", 0ms).empty());
        EXPECT_TRUE(lineAfter("Step 5: ", 0ms).empty());
        EXPECT_EQ(platform_.counts().openProcesses, 0);
        EXPECT_TRUE(platform_.writeAttempts().empty());
    }

    log_.clear();
    const auto started = manager_.start(binary_, confDir_, config_, requester_);
    ASSERT_TRUE(started.success()) << started.error();
    ASSERT_TRUE(logged("info: " + exitedLine(pidOf(started), "code 0 (normal)")));
    ASSERT_TRUE(logged("info: [Clash stdout reader exited]"));
    // The interpreter was handed the trusted core's full path and ran it.
    EXPECT_TRUE(hasLine("info: [Clash] arg[0]=" + binary_)) << ::testing::PrintToString(log_.texts());
    for (const std::string& planted : {plantedByName, plantedBeside}) {
        ASSERT_TRUE(testsupport::changeUnixMode(planted, "o-w"));
    }
}

// A folder that is a link into the Windows folder does not make a system
// binary a core: the start follows the link before it compares. (Under Wine
// the link is the host's own symbolic link.)
TEST_F(CoreOnWindowsTest, ACoreReachedThroughALinkIntoTheWindowsFolderIsRefused) {
    if (!testsupport::runningUnderWine()) GTEST_SKIP() << "the link is made with the host's ln, which only Wine has";
    wchar_t windows[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::string windowsFolder = fromWide(std::wstring_view(windows, length));
    const std::optional<std::string> windowsOnHost = testsupport::wineUnixPath(windowsFolder);
    const std::optional<std::string> tempOnHost = testsupport::wineUnixPath(temporaryDirectory());
    ASSERT_TRUE(windowsOnHost && tempOnHost);
    // The link stands outside the test's folder, whose removal walks into
    // every folder it holds, and goes as a link: the host's rm never follows it.
    const std::string linkName = "brimlox-windows-link-" + std::to_string(::GetCurrentProcessId());
    const std::string linkPath = temporaryDirectory() + "\\" + linkName;
    // The host's tools run beside Wine, not as its processes: what they did
    // shows in the file system, so the test waits for that.
    const auto runHost = [&](const wchar_t* program, const std::wstring& commandLine, bool linkAfter) {
        const Result<testsupport::ChildProcess> run =
            testsupport::ChildProcess::startCommandLine(program, commandLine, testsupport::ChildProcess::Options{});
        return run.ok() && testsupport::waitUntil(
                               [&] {
                                   const bool present =
                                       ::GetFileAttributesW(toWide(linkPath).c_str()) != INVALID_FILE_ATTRIBUTES;
                                   return present == linkAfter;
                               },
                               10s);
    };
    const std::wstring linkOnHost = toWide(*tempOnHost + "/" + linkName);
    ASSERT_TRUE(runHost(L"Z:\\bin\\ln", L"ln -s \"" + toWide(*windowsOnHost) + L"\" \"" + linkOnHost + L"\"", true));
    ScopeExit unlink([&] { EXPECT_TRUE(runHost(L"Z:\\bin\\rm", L"rm \"" + linkOnHost + L"\"", false)); });
    const std::string throughLink = linkPath + "\\notepad.exe";
    ASSERT_NE(::GetFileAttributesW(toWide(throughLink).c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(writeFile(config_, "exit 0\n"));

    const auto refused = manager_.start(throughLink, confDir_, config_, requester_);
    EXPECT_EQ(refused.error(), "Failed to start Clash: binary_path \"" + throughLink + "\" is in the Windows folder " +
                                   windowsFolder +
                                   ", whose programs a start must not end by name; keep the core in a folder of its "
                                   "own, such as C:\\Program Files\\Core\\core.exe");
    EXPECT_TRUE(lineAfter("Step 2: ", 0ms).empty());
    EXPECT_EQ(platform_.counts().openProcesses, 0);
}

// The platform's half of a copy that is whole or absent: a write that fails
// part-way removes the file it created, and a move never replaces a file.
TEST_F(CoreOnWindowsTest, FailedWriteLeavesNothingAndAMoveNeverReplaces) {
    WindowsCorePlatform platform;
    // Bytes whose last page cannot be read: the first megabyte is written,
    // the write of the rest fails.
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    const std::size_t size = (std::size_t{1} << 20) + system.dwPageSize;
    char* const bytes = static_cast<char*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(bytes, nullptr);
    ScopeExit release([bytes] { ::VirtualFree(bytes, 0, MEM_RELEASE); });
    std::fill(bytes, bytes + size, 'w');
    DWORD previous = 0;
    ASSERT_TRUE(::VirtualProtect(bytes + (std::size_t{1} << 20), system.dwPageSize, PAGE_NOACCESS, &previous));

    const std::string partial = confDir_ + "\\wintun.dll.1-1.partial";
    const Error written = platform.writeWholeFile(partial, std::string_view(bytes, size));
    EXPECT_TRUE(written.failed());
    EXPECT_EQ(::GetFileAttributesW(toWide(partial).c_str()), INVALID_FILE_ATTRIBUTES);

    const std::string destination = confDir_ + "\\wintun.dll";
    ASSERT_TRUE(writeFile(destination, "first copy"));
    ASSERT_TRUE(platform.writeWholeFile(partial, "second copy").ok());
    EXPECT_TRUE(platform.writeWholeFile(partial, "third copy").failed()) << "an existing file is never written over";
    EXPECT_TRUE(platform.moveFileNoReplace(partial, destination).failed());
    EXPECT_EQ(readFile(destination), "first copy");
    EXPECT_TRUE(platform.removeFile(partial).ok());
    EXPECT_EQ(::GetFileAttributesW(toWide(partial).c_str()), INVALID_FILE_ATTRIBUTES);

    ASSERT_TRUE(platform.writeWholeFile(partial, "whole copy").ok());
    ASSERT_TRUE(::DeleteFileW(toWide(destination).c_str()));
    EXPECT_TRUE(platform.moveFileNoReplace(partial, destination).ok());
    EXPECT_EQ(readFile(destination), "whole copy");
    EXPECT_EQ(::GetFileAttributesW(toWide(partial).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace brimlox
