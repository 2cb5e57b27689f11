#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "core/command_line.h"
#include "core/core_manager.h"
#include "core/environment.h"
#include "core/win_path.h"
#include "protocol/records.h"
#include "support/core_result_printers.h"
#include "support/fake_clock.h"
#include "support/fake_core_platform.h"
#include "support/recording_sink.h"
#include "support/sddl.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::FakeCorePlatform;
using testsupport::FakePipe;
using testsupport::parseSddl;
using testsupport::programImage;
using testsupport::RecordingSink;

// Several expected log lines and paths below spell these values out as literals, such as the whole
// cmd.exe line of step 4b, so a change here must be repeated there.
const std::string kBinary = R"(C:\core\bin\core.exe)";
const std::string kConfigDir = R"(C:\core\conf)";
const std::string kConfig = R"(C:\core\conf\config.yaml)";
// The account of the client that asks for the starts.
const std::string kRequester = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Whether a refusal is of a path beyond what the system takes, which comes
// before step 1.
bool beyondSystemLimits(const std::string& refusal) {
    return refusal.find(" holds a name of ") != std::string::npos ||
           refusal.find(" characters long; give a path of at most ") != std::string::npos;
}

// A start with no core tracked that its path checks refused: it logged its
// first steps and the reset (none for a path beyond the system's limits,
// refused before step 1), and ended, copied and launched nothing.
void expectRefusedBeforeAnythingWasEnded(const RecordingSink& log, FakeCorePlatform& platform,
                                         const std::string& refusal = "") {
    std::vector<std::string> expected{
        "info: ======== START_CLASH REQUEST RECEIVED ========",
        "info: Current state: running=false, pid=0, cmd=false",
    };
    if (!beyondSystemLimits(refusal)) {
        expected.push_back("info: Step 1: No tracked process to kill");
        expected.push_back("info: Step 4: Resetting internal state");
    }
    EXPECT_EQ(log.texts(), expected);
    EXPECT_TRUE(platform.toolCalls().empty());
    EXPECT_TRUE(platform.writeAttempts().empty());
    EXPECT_TRUE(platform.launches().empty());
}

// What step 1 says before it waits for a core that still runs.
constexpr std::string_view kStepOneAsks =
    "info: Step 1: Asking Clash to stop with Ctrl+C first, up to 5 seconds, so that it can restore its routes and DNS";

ClashStatus statusRecord(bool running, std::int64_t pid, std::int64_t uptime,
                         std::optional<LastExit> lastExit = std::nullopt) {
    return ClashStatus{running, pid, uptime, std::move(lastExit)};
}

// The fake clock's wall time, which the manager's tests do not move.
constexpr std::int64_t kWall = 1'700'000'000;

class ManagerTest : public ::testing::Test {
protected:
    // Both files must be known to the fake platform, or a start would be refused with "Binary not
    // found" or "Config not found" before it reached the behaviour under test.
    ManagerTest() {
        platform.addFile(kBinary);
        platform.addFile(kConfig);
    }
    // A test may end with a core still running. This body runs before any member is destroyed, so
    // the tasks can be brought to an end while the platform, the sink and the manager they use
    // still exist.
    ~ManagerTest() override {
        // The tasks use the fake and the sink; they must be gone first.
        EXPECT_TRUE(platform.finishAllAndWaitForTasks());
    }

    StatusResult start() { return manager.start(kBinary, kConfigDir, kConfig, kRequester); }
    // A start that may replace a running core that ignores its Ctrl+C (the
    // fake's default): step 1 waits out its settling time and grace period
    // on the test's clock, then ends it by force.
    StatusResult restart() {
        return restartWith([&] { return start(); });
    }
    template <typename Start>
    StatusResult restartWith(Start startIt) {
        auto started = std::async(std::launch::async, startIt);
        // Each wait is moved past once: moved again before its waiter has
        // looked at the clock (a loaded machine), one wait would take two
        // grace periods.
        int movedPast = 0;
        while (started.wait_for(1ms) != std::future_status::ready) {
            if (platform.awaitTimedWaiter(10ms) && platform.timedWaitsBegun() > movedPast) {
                movedPast = platform.timedWaitsBegun();
                clock.advance(kStopGracePeriod);
            }
        }
        return started.get();
    }

    // Waits for a line, compared whole as "level: message", and so suits lines that a relay or the
    // exit watcher writes from its own thread. A line recorded before the call counts as well, so
    // call log.clear() first when an earlier round may have written the same text.
    bool logged(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        return log.waitFor([&](const RecordingSink::Line& line) { return line.level + ": " + line.message == text; },
                           timeout);
    }
    // Looks at the log as it is now, without waiting. Use it for lines the manager writes before a
    // command returns, where waiting would hide a line that came too late, and for checking that a
    // line is absent.
    bool hasLine(const std::string& text) {
        for (const std::string& line : log.texts())
            if (line == text) return true;
        return false;
    }
    // The log without the relays' "reader exited" lines, whose place among
    // the others is not fixed.
    std::vector<std::string> linesButReaderExits() {
        std::vector<std::string> lines;
        for (const std::string& line : log.texts()) {
            // The pattern matches the exit lines of both the stdout and the stderr relay. Their
            // removal shifts the later indexes, so positions in this list are not positions in
            // log.texts().
            if (line.find("reader exited]") == std::string::npos) lines.push_back(line);
        }
        return lines;
    }
    // Gives the tail of the log from the first occurrence of the line. If the line is absent the
    // result is empty, so callers check the size before they take a slice.
    std::vector<std::string> linesFrom(const std::string& first) {
        std::vector<std::string> all = log.texts();
        auto at = std::find(all.begin(), all.end(), first);
        return {at, all.end()};
    }

    // Members are destroyed in reverse order of declaration. The manager is built on the other
    // three and the platform on the clock, so the manager has to stay last and the clock before
    // the platform.
    FakeClock clock;
    RecordingSink log;
    FakeCorePlatform platform{clock};
    CoreManager manager{platform, log, clock};
};

TEST_F(ManagerTest, IdleManagerReportsNoCoreAndStopLogsNothing) {
    EXPECT_EQ(manager.status().value(), statusRecord(false, 0, 0));
    const auto stopped = manager.stop();
    EXPECT_TRUE(stopped.success());
    EXPECT_EQ(stopped.value(), StopOutcome::NotRunning);
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(ManagerTest, StartLogsEveryStepAndLaunchesInterpreter) {
    platform.setEnvironment({"Path=C:\\Windows;C:\\tools", "TEMP=C:\\tmp", "SYSTEMROOT=C:\\Windows"});
    const auto result = start();
    ASSERT_TRUE(result.success()) << result.error();
    EXPECT_EQ(result.value(), statusRecord(true, 4100, 0));

    const std::vector<std::string> expected = {
        "info: ======== START_CLASH REQUEST RECEIVED ========",
        "info: Current state: running=false, pid=0, cmd=false",
        "info: Step 1: No tracked process to kill",
        "info: Step 2: Checking for orphaned Clash processes: core.exe",
        "info: Step 2: taskkill result:  (error: not run, no process runs the core's file)",
        "info: Step 3: Waiting 500ms for process cleanup...",
        "info: Step 3: Wait complete",
        "info: Step 4: Resetting internal state",
        R"(info: Step 4b: Using cmd.exe wrapper: cmd.exe /d /v:off /s /c ""C:\core\bin\core.exe" "-d" "C:\core\conf" "-f" "C:\core\conf\config.yaml"")",
        "info: Step 5: Starting Clash process...",
        R"(info: Command: C:\core\bin\core.exe -d C:\core\conf -f C:\core\conf\config.yaml)",
        "info: Step 6: Clash STARTED with NEW PID: 4100",
        "info: ======== MONITORING CLASH OUTPUT ========",
        "info: ======== RETURNING SUCCESS, PID=4100 ========",
    };
    EXPECT_EQ(log.texts(), expected);

    EXPECT_EQ(platform.processListings(), (std::vector<std::string>{"core.exe"}));
    EXPECT_TRUE(platform.toolCalls().empty());
    EXPECT_EQ(platform.pauses(), (std::vector<std::chrono::milliseconds>{500ms}));
    // Held from the checks to the launch, and checked once more through the holds.
    EXPECT_EQ(platform.holds(), (std::vector<std::string>{kBinary, R"(C:\core\bin)", kConfigDir}));
    EXPECT_EQ(platform.heldSecurityReads(), platform.holds());
    EXPECT_EQ(platform.resources().heldPaths.load(), 0);

    const CoreLaunchSpec spec = platform.lastLaunch().spec;
    EXPECT_EQ(spec.program, "cmd.exe");
    EXPECT_EQ(
        spec.commandLine,
        R"(cmd.exe /d /v:off /s /c ""C:\core\bin\core.exe" "-d" "C:\core\conf" "-f" "C:\core\conf\config.yaml"")");
    EXPECT_EQ(spec.workingDirectory, kConfigDir);
    EXPECT_EQ(spec.environment, (std::vector<std::string>{"TEMP=C:\\tmp", "SYSTEMROOT=C:\\Windows",
                                                          R"(PATH=C:\core\conf;C:\core\bin;C:\Windows;C:\tools)"}));

    EXPECT_EQ(manager.status().value(), statusRecord(true, 4100, 0));
}

TEST_F(ManagerTest, UptimeCountsWholeSecondsOfMonotonicTime) {
    ASSERT_TRUE(start().success());
    struct Case {
        std::chrono::milliseconds advance;
        std::int64_t wallJump;
        std::int64_t uptime;
    };
    const Case cases[] = {{2900ms, 0, 2}, {100ms, 0, 3}, {57000ms, 0, 60}, {0ms, -3600, 60}, {0ms, 86400, 60}};
    for (const Case& c : cases) {
        clock.advance(c.advance);
        clock.setWall(clock.wallSecondsNow() + c.wallJump);
        SCOPED_TRACE(c.uptime);
        EXPECT_EQ(manager.status().value(), statusRecord(true, 4100, c.uptime));
    }
}

TEST_F(ManagerTest, TaskkillOutcomeIsLoggedAsOneLineOfText) {
    platform.addRunningProcess({5000, "core.exe", kBinary});
    struct Case {
        ToolRun run;
        std::string line;
    };
    const Case cases[] = {
        {{{}, 128, "ERROR: not found.\r\n"},
         "info: Step 2: taskkill result: ERROR: not found. (error: exit status 128)"},
        {{{}, 65536, ""}, "info: Step 2: taskkill result:  (error: exit status 0x10000)"},
        {{{}, 0, "SUCCESS: killed.\r\n"}, "info: Step 2: taskkill success: SUCCESS: killed."},
        // Lines inside the text stay; only the line ends after it go.
        {{{}, 0, "SUCCESS: one.\r\nSUCCESS: two.\r\n\r\n"},
         "info: Step 2: taskkill success: SUCCESS: one.\r\nSUCCESS: two."},
        {{Error::failure("file not found"), 0, ""}, "info: Step 2: taskkill result:  (error: file not found)"},
        // A localised message in the OEM code page is decoded; UTF-8 is kept.
        {{{}, 128, "ERREUR : processus introuvable, d\x82j\x82.\r\n"},
         "info: Step 2: taskkill result: ERREUR : processus introuvable, d\xC3\xA9j\xC3\xA9. (error: exit status 128)"},
        {{{}, 128, "ERREUR : d\xC3\xA9j\xC3\xA0\n"},
         "info: Step 2: taskkill result: ERREUR : d\xC3\xA9j\xC3\xA0 (error: exit status 128)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        platform.setToolRun(c.run);
        ASSERT_TRUE(restart().success());
        EXPECT_TRUE(hasLine(c.line)) << ::testing::PrintToString(log.texts());
    }
}

// Step 2 ends only the processes of the core's name that run the checked
// file (also where a link on the way leads), by identifier, while the
// listing holds them: never another program of that name, nor the service.
TEST_F(ManagerTest, StepTwoEndsOnlyTheProcessesThatRunTheCheckedFile) {
    platform.setResolvedPath(kBinary, std::string(R"(D:\real\core.exe)"));
    const std::vector<FakeCorePlatform::RunningProcess> running{
        {5000, "core.exe", kBinary},
        {5004, "CORE.EXE", R"(C:\CORE\Bin\Core.exe)"},
        {5008, "core.exe", R"(C:\Users\someone\core.exe)"},
        {5012, "core.exe", R"(C:\core\bin\core.exe\..\other\core.exe)"},
        {5016, "core.exe", ""},
        {5020, "core.exe", R"(D:\real\core.exe)"},
        {FakeCorePlatform::kServicePid, "core.exe", kBinary},
        {5024, "node.exe", kBinary},
    };
    for (const FakeCorePlatform::RunningProcess& process : running) platform.addRunningProcess(process);
    platform.setToolRun({{}, 0, "SUCCESS: ended.\r\n"});
    ASSERT_TRUE(start().success());
    ASSERT_EQ(platform.toolCalls().size(), 1u);
    EXPECT_EQ(platform.toolCalls()[0].program, "taskkill.exe");
    EXPECT_EQ(platform.toolCalls()[0].arguments,
              (std::vector<std::string>{"/F", "/PID", "5000", "/PID", "5004", "/PID", "5020"}));
    // Those it ends are held while taskkill runs, and let go after it.
    EXPECT_EQ(platform.toolCalls()[0].processHolds, 3);
    EXPECT_EQ(platform.resources().processHolds.load(), 0);
    const std::vector<std::string> stepTwo{
        "info: Step 2: Checking for orphaned Clash processes: core.exe",
        "info: Step 2: left 2 process(es) named core.exe that run another file",
        "info: Step 2: left 1 process(es) named core.exe whose file could not be read",
        "info: Step 2: taskkill success: SUCCESS: ended.", "info: Step 3: Waiting 500ms for process cleanup..."};
    const auto lines = linesFrom(stepTwo[0]);
    ASSERT_GE(lines.size(), stepTwo.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), stepTwo);
}

// Nothing of its own to end, or no list of the processes: taskkill is not
// run, and the step says why in its usual line.
TEST_F(ManagerTest, StepTwoWithNothingOfItsOwnToEndRunsNoTaskkill) {
    struct Case {
        const char* name;
        std::function<void(FakeCorePlatform&)> setUp;
        std::vector<std::string> lines;  // after the step's first
    };
    const Case cases[] = {
        {"none of the name",
         nullptr,
         {"info: Step 2: taskkill result:  (error: not run, no process runs the core's file)"}},
        {"only others of the name",
         [](FakeCorePlatform& p) {
             p.addRunningProcess({5000, "core.exe", R"(C:\Program Files\Other\core.exe)"});
             p.addRunningProcess({5004, "core.exe", R"(C:\core\bin\core.exe.old)"});
         },
         {"info: Step 2: left 2 process(es) named core.exe that run another file",
          "info: Step 2: taskkill result:  (error: not run, no process runs the core's file)"}},
        {"no list",
         [](FakeCorePlatform& p) {
             p.addRunningProcess({5000, "core.exe", kBinary});
             p.failProcessListing("Access is denied.");
         },
         {"info: Step 2: taskkill result:  (error: not run, the processes could not be listed: Access is denied.)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock caseClock;
        RecordingSink caseLog;
        FakeCorePlatform casePlatform{caseClock};
        casePlatform.addFile(kBinary);
        casePlatform.addFile(kConfig);
        if (c.setUp) c.setUp(casePlatform);
        {
            CoreManager caseManager{casePlatform, caseLog, caseClock};
            ASSERT_TRUE(caseManager.start(kBinary, kConfigDir, kConfig, kRequester).success());
            EXPECT_TRUE(casePlatform.toolCalls().empty());
            std::vector<std::string> all = caseLog.texts();
            auto at =
                std::find(all.begin(), all.end(), "info: Step 2: Checking for orphaned Clash processes: core.exe");
            ASSERT_NE(at, all.end());
            ASSERT_GT(all.end() - at, static_cast<std::ptrdiff_t>(c.lines.size()));
            EXPECT_EQ(std::vector<std::string>(at + 1, at + 1 + static_cast<std::ptrdiff_t>(c.lines.size())), c.lines);
            EXPECT_EQ(*(at + 1 + static_cast<std::ptrdiff_t>(c.lines.size())),
                      "info: Step 3: Waiting 500ms for process cleanup...");
        }
        EXPECT_TRUE(casePlatform.finishAllAndWaitForTasks());
    }
}

// The core, as the system makes its path full, is the file checked, ended by
// image name and launched; what its header holds is read through the hold
// the start keeps on it. A refused start ends nothing by image name, reads,
// copies or launches nothing, and a path over the system's limits is refused
// before step 1 and before the system is asked anything about it. (Every
// path rule, row by row, is in start_check_test.cpp; here a few of each kind,
// for what the manager does around them.)
TEST_F(ManagerTest, OnlyAFullPathToAnExeOutsideTheSystemStartsTheCore) {
    const std::string instead =
        "; give the full path of the core's .exe file on a local drive, such as C:\\Program Files\\Core\\core.exe";
    const auto binaryRefusal = [&](const std::string& echo, const std::string& problem) {
        return "Failed to start Clash: binary_path \"" + echo + "\" " + problem + instead;
    };
    const auto inWindows = [&](const std::string& path) {
        return "Failed to start Clash: binary_path \"" + path +
               R"(" is in the Windows folder C:\Windows, whose programs a start must not end by name; keep the core in a folder of its own, such as C:\Program Files\Core\core.exe)";
    };
    const auto notAProgram = [](const std::string& problem) {
        return "Failed to start Clash: binary_path \"" + std::string(kBinary) + "\" " + problem;
    };
    const std::string relative = "is a relative path, which names no folder of its own";
    const std::string overLimit = R"(C:\core\bin\)" + std::string(kWindowsPathLimit, 'x') + ".exe";
    const std::string longName = R"(C:\core\bin\)" + std::string(1096, 'n') + ".exe";
    const auto nameRefusal = [](const std::string& field, std::size_t units) {
        return "Failed to start Clash: " + field + " holds a name of " + std::to_string(units) +
               " characters; a file or folder name holds at most 255";
    };
    struct Case {
        const char* name;
        std::string binary;
        std::string error;  // empty: the start goes ahead
        std::string runs;   // the core the started interpreter is handed
        bool asksNothing;   // refused before any question about a path
        std::function<void(FakeCorePlatform&)> setUp;
    };
    const Case cases[] = {
        {"relative", "core.exe", binaryRefusal("core.exe", relative), "", true, nullptr},
        {"a network drive", R"(Z:\cores\core.exe)", binaryRefusal(R"(Z:\cores\core.exe)", "is on a network drive"), "",
         false,
         [](FakeCorePlatform& p) {
             p.addFile(R"(Z:\cores\core.exe)");
             p.addNetworkDrive('Z');
         }},
        {"a system binary reached through a junction", R"(C:\core\bin\win\notepad.exe)",
         inWindows(R"(C:\core\bin\win\notepad.exe)"), "", false,
         [](FakeCorePlatform& p) {
             p.addFile(R"(C:\core\bin\win\notepad.exe)");
             p.setResolvedPath(R"(C:\core\bin\win\notepad.exe)", std::string(R"(C:\WINDOWS\notepad.exe)"));
         }},
        {"over the system's limit", overLimit,
         "Failed to start Clash: binary_path is 32783 characters long; give a path of at most 32767 characters, the "
         "most Windows takes",
         "", true, nullptr},
        {"a name of 1,100 units", longName, nameRefusal("binary_path", 1100), "", true, nullptr},
        {"a trusted core", kBinary, "", kBinary, false, nullptr},
        {"a trusted core named with slashes", "C:/core/bin/core.exe", "", kBinary, false, nullptr},
        {"a trusted core named through another folder", R"(C:\core\conf\..\bin\.\core.exe)", "", kBinary, false,
         nullptr},
        {"a name close to a needed one", R"(C:\core\bin\cmd2.exe)", "", R"(C:\core\bin\cmd2.exe)", false,
         [](FakeCorePlatform& p) { p.addFile(R"(C:\core\bin\cmd2.exe)"); }},
        // What the file holds, read through the hold the start keeps on it.
        {"a file that cannot be read", kBinary,
         R"(Failed to start Clash: cannot read binary_path "C:\core\bin\core.exe": Access is denied.)", "", false,
         [](FakeCorePlatform& p) { p.failRead(kBinary); }},
        {"a text file named .exe", kBinary, notAProgram("is not a Windows program (no executable header)"), "", false,
         [](FakeCorePlatform& p) { p.addFile(kBinary, "@echo off\r\nexit 3\r\n"); }},
        {"an empty file", kBinary, notAProgram("is not a Windows program (no executable header)"), "", false,
         [](FakeCorePlatform& p) { p.addFile(kBinary, ""); }},
        {"an MS-DOS program", kBinary, notAProgram("is not a Windows program (an MS-DOS header without a PE image)"),
         "", false, [](FakeCorePlatform& p) { p.addFile(kBinary, "MZ" + std::string(0x3E, '\0')); }},
        {"a header leading past the file's end", kBinary,
         notAProgram("is not a Windows program (an MS-DOS header without a PE image)"), "", false,
         [](FakeCorePlatform& p) { p.addFile(kBinary, programImage().substr(0, 0x80)); }},
        {"an image for x86", kBinary,
         notAProgram("is not a program for this machine (its image is for x86; this machine runs x64 cores)"), "",
         false, [](FakeCorePlatform& p) { p.addFile(kBinary, programImage(0x014C)); }},
        {"an image for arm64 on x64", kBinary,
         notAProgram("is not a program for this machine (its image is for arm64; this machine runs x64 cores)"), "",
         false, [](FakeCorePlatform& p) { p.addFile(kBinary, programImage(0xAA64)); }},
        {"a library", kBinary, notAProgram("is not a Windows program (its image is a library)"), "", false,
         [](FakeCorePlatform& p) { p.addFile(kBinary, programImage(0x8664, 0x2022)); }},
        {"an image for arm64 on arm64", kBinary, "", kBinary, false,
         [](FakeCorePlatform& p) {
             p.addFile(kBinary, programImage(0xAA64));
             p.setArm64Machine(true);
         }},
        {"an image for x64 on arm64", kBinary, "", kBinary, false,
         [](FakeCorePlatform& p) { p.setArm64Machine(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock caseClock;
        RecordingSink caseLog;
        FakeCorePlatform casePlatform{caseClock};
        casePlatform.addFile(kBinary);
        casePlatform.addFile(kConfig);
        if (c.setUp) c.setUp(casePlatform);
        CoreManager caseManager{casePlatform, caseLog, caseClock};
        const auto result = caseManager.start(c.binary, kConfigDir, kConfig, kRequester);
        if (c.error.empty()) {
            ASSERT_TRUE(result.success()) << result.error();
            ASSERT_EQ(casePlatform.launches().size(), 1u);
            EXPECT_EQ(casePlatform.lastLaunch().spec.commandLine,
                      *buildCoreLaunchCommandLine(c.runs, kConfigDir, kConfig));
            EXPECT_EQ(casePlatform.securityReads().at(0), c.runs);
            EXPECT_EQ(casePlatform.holds().at(0), c.runs);
            EXPECT_EQ(casePlatform.processListings(), std::vector<std::string>{pathBaseName(c.runs)});
        } else {
            EXPECT_FALSE(result.success());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_LE(result.error().size(), kEchoLimit + 300);
            expectRefusedBeforeAnythingWasEnded(caseLog, casePlatform, c.error);
            // What the file holds is read through the hold on it, taken
            // once the paths and the rights have passed; every other
            // refusal comes before either.
            if (result.refusal()->code() == RefusalCode::NotAProgram ||
                (result.refusal()->code() == RefusalCode::PathRefused &&
                 c.error.find("cannot read binary_path") != std::string::npos)) {
                EXPECT_EQ(casePlatform.securityReads().at(0), kBinary);
                EXPECT_EQ(casePlatform.holds().at(0), kBinary);
            } else {
                EXPECT_TRUE(casePlatform.securityReads().empty());
                EXPECT_TRUE(casePlatform.holds().empty());
            }
            if (c.asksNothing) {
                EXPECT_EQ(casePlatform.pathQueries(), 0);
            }
        }
        EXPECT_TRUE(casePlatform.finishAllAndWaitForTasks());
    }
}

// A configuration path that no rule lets through refuses the start before
// anything is ended by image name or launched, and before the trust check
// reads anything; one beyond the system's limits before the system is asked
// anything. (Every rule, row by row, is in start_check_test.cpp.)
TEST_F(ManagerTest, ConfigurationPathsMustBeFullPaths) {
    const std::string folderInstead = R"(give the configuration folder's full path, such as C:\ProgramData\Core)";
    struct Case {
        std::string configDir, config;
        std::string error;
        bool asksNothing = false;  // refused before any question about a path, the core's included
    };
    const Case cases[] = {
        // Measured before the core's path is made full, whatever the core's own problems.
        {R"(C:\core\)" + std::string(300, 'd') + R"(\conf)", R"(C:\core\)" + std::string(400, 'c'),
         "Failed to start Clash: config_dir holds a name of 300 characters; a file or folder name holds at most 255",
         true},
        {"conf", kConfig,
         "Failed to start Clash: config_dir \"conf\" is a relative path, which names no folder of its own; " +
             folderInstead},
        {kConfig, kConfig,
         "Failed to start Clash: config_dir \"" + kConfig + "\" is a file, not a folder; " + folderInstead},
        {kConfigDir, R"(C:\core\conf\absent.yaml)", R"(Config not found: C:\core\conf\absent.yaml)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        log.clear();
        const int queriesBefore = platform.pathQueries();
        const auto result = manager.start(kBinary, c.configDir, c.config, kRequester);
        if (c.asksNothing) {
            EXPECT_EQ(platform.pathQueries(), queriesBefore);
        }
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(platform.toolCalls().empty());
        EXPECT_TRUE(platform.launches().empty());
        EXPECT_TRUE(platform.securityReads().empty());
    }
}

// A binary whose presence the system cannot confirm (access denied, a drive
// not ready) may still launch, but its name ends nothing: only a binary seen
// to exist can be a running core's.
TEST_F(ManagerTest, BinaryOfUnknownPresenceEndsNothingByImageName) {
    platform.setStatus(kBinary, FileStatus::Unknown);
    ASSERT_TRUE(start().success());
    EXPECT_TRUE(platform.toolCalls().empty());
    const std::vector<std::string> stepTwo{
        "info: Step 2: Checking for orphaned Clash processes: core.exe",
        "info: Step 2: taskkill result:  (error: not run, the binary could not be seen to exist)",
        "info: Step 3: Waiting 500ms for process cleanup..."};
    const auto lines = linesFrom(stepTwo[0]);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), stepTwo);
}

// A refused start ends the tracked core, as every start does, but nothing by
// image name: a missing binary is no running core, and a wildcard would let
// taskkill end every process it matches ("*": every process it can).
TEST_F(ManagerTest, RefusedStartEndsTheTrackedCoreButNothingByImageName) {
    // Names of at most 255 units, as every path that reaches the system holds.
    const std::string longestFolder = std::string(128, 'd') + "\\" + std::string(129, 'd');
    // A path the client sent is repeated up to kEchoLimit bytes: "C:\" and 509 more.
    std::string longName;
    for (int i = 0; i < 6; ++i) longName += std::string(99, 'x') + (i < 5 ? "\\" : "x");
    const std::string longNameAsRepeated = R"(C:\)" + longName.substr(0, kEchoLimit - 3) + "...";
    struct Case {
        std::string binary, configDir, config;
        std::string error;
    };
    const Case cases[] = {
        {"", "", "", "Binary not found: "},
        {R"(C:\nowhere\core.exe)", kConfigDir, kConfig, R"(Binary not found: C:\nowhere\core.exe)"},
        {kBinary, kConfigDir, R"(C:\core\conf\missing.yaml)", R"(Config not found: C:\core\conf\missing.yaml)"},
        {R"(C:\nowhere\other.exe)", kConfigDir, "", R"(Binary not found: C:\nowhere\other.exe)"},
        // Refused by name, whatever the system says of the path.
        {R"(C:\core\bin\*)", kConfigDir, kConfig, R"(Binary not found: C:\core\bin\*)"},
        {R"(C:\core\bin\*.exe)", kConfigDir, kConfig, R"(Binary not found: C:\core\bin\*.exe)"},
        {R"(C:\core\bin\cor?.exe\)", kConfigDir, kConfig, R"(Binary not found: C:\core\bin\cor?.exe\)"},
        {R"(C:\)" + longName + ".exe", kConfigDir, kConfig, "Binary not found: " + longNameAsRepeated},
        {kBinary, kConfigDir, R"(C:\)" + longName, "Config not found: " + longNameAsRepeated},
        {kBinary, R"(C:\)" + longestFolder, kConfig,
         "Failed to start Clash: the configuration folder path is 261 characters long; the system takes at most 258"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Even where the system would find something, a wildcard's name alone refuses it.
        if (c.binary.find_first_of("*?") != std::string::npos) platform.addFile(c.binary);
        // The folder exists, so that its other refusals can be seen.
        if (!c.configDir.empty()) platform.addFile(c.configDir + "\\placeholder");
        ASSERT_TRUE(restart().success());
        const std::int64_t oldPid = platform.lastLaunch().process->id;
        const std::size_t killsBefore = platform.toolCalls().size();
        log.clear();
        const auto result = restartWith([&] { return manager.start(c.binary, c.configDir, c.config, kRequester); });
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_FALSE(result.value().has_value());
        const std::vector<std::string> expected{
            "info: ======== START_CLASH REQUEST RECEIVED ========",
            "info: Current state: running=true, pid=" + std::to_string(oldPid) + ", cmd=true",
            "info: Step 1: Killing existing tracked Clash process (PID " + std::to_string(oldPid) + ")",
            std::string(kStepOneAsks),
            "warn: Clash did not stop within 5 seconds; ending it",
            "info: Step 1: Done killing tracked process",
            "info: Step 4: Resetting internal state",
        };
        // The exit watchers of the cores ended here and before log at their
        // own time; the rest is in order.
        std::vector<std::string> lines;
        for (const std::string& line : linesButReaderExits()) {
            if (line.find("CLASH PROCESS EXITED") == std::string::npos) lines.push_back(line);
        }
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(platform.toolCalls().size(), killsBefore);
        EXPECT_EQ(platform.lastLaunch().process->terminateCalls(), 1);
        // Asked first, the old core ran out its grace period before its forced end.
        EXPECT_EQ(manager.status().value(),
                  statusRecord(false, 0, 0,
                               LastExit{oldPid, 1, CoreEnd::Replaced, kWall,
                                        std::chrono::milliseconds(kStopGracePeriod).count()}));
        // With no command left, the next start has nothing to kill.
        log.clear();
        ASSERT_TRUE(restart().success());
        EXPECT_TRUE(hasLine("info: Step 1: No tracked process to kill"));
    }
}

// A path beyond what the system takes is refused before the start changes
// anything: the core it would replace goes on running, tracked as before.
TEST_F(ManagerTest, APathBeyondTheSystemsLimitsLeavesTheRunningCoreAlone) {
    const std::string longName = R"(C:\core\)" + std::string(1100, 'n') + ".exe";
    const std::string longPath = R"(C:\)" + std::string(32800, 'p');
    struct Case {
        std::string binary, configDir, config;
        RefusalCode code;
    };
    const Case cases[] = {
        {longName, kConfigDir, kConfig, RefusalCode::PathRefused},
        {kBinary, longPath, kConfig, RefusalCode::PathRefused},
        {kBinary, kConfigDir, R"(C:\core\conf\)" + std::string(256, 'c'), RefusalCode::PathRefused},
    };
    ASSERT_TRUE(start().success());
    const std::int64_t pid = platform.lastLaunch().process->id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binary.size() + c.configDir.size() + c.config.size());
        log.clear();
        const int queriesBefore = platform.pathQueries();
        const auto result = manager.start(c.binary, c.configDir, c.config, kRequester);
        ASSERT_FALSE(result.success());
        EXPECT_EQ(result.refusal()->code(), c.code);
        EXPECT_EQ(platform.pathQueries(), queriesBefore);
        EXPECT_EQ(platform.lastLaunch().process->terminateCalls(), 0);
        EXPECT_FALSE(hasLine("info: Step 1: Killing existing tracked Clash process (PID " + std::to_string(pid) + ")"));
        EXPECT_EQ(manager.status().value(), statusRecord(true, pid, 0));
    }
}

// What the core runs as LocalSystem must be changeable by trusted accounts
// only: the core, its folder, the configuration folder (its working
// directory) and wintun.dll in either. Anything else refuses the start with
// the other path checks: the tracked core is ended as by every start, but
// nothing is ended by image name, copied or launched. (Every object, row by
// row, is in start_check_test.cpp.)
TEST_F(ManagerTest, StartIsRefusedWhenOthersCanChangeWhatRunsAsLocalSystem) {
    const std::string binaryWintun = R"(C:\core\bin\wintun.dll)";
    const std::string configWintun = R"(C:\core\conf\wintun.dll)";
    const std::string binDir = R"(C:\core\bin)";
    const std::string modifiable = "O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;AU)";
    const auto refusedFor = [](const std::string& path, const std::string& account) {
        return "Failed to start Clash: " + path + " can be modified by " + account +
               "; keep the core where only administrators can change it";
    };
    struct Case {
        const char* name;
        std::string path;
        Result<ObjectSecurity> security;
        std::string error;
    };
    const Case cases[] = {
        {"the core", kBinary, parseSddl(modifiable), refusedFor(kBinary, "NT AUTHORITY\\Authenticated Users")},
        {"an unreadable descriptor", binDir, Error::failure("Access is denied."),
         R"(Failed to start Clash: cannot read who may change C:\core\bin: Access is denied.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock caseClock;
        RecordingSink caseLog;
        FakeCorePlatform casePlatform{caseClock};
        for (const std::string& file : {kBinary, kConfig, binaryWintun, configWintun}) casePlatform.addFile(file);
        casePlatform.setSecurity(c.path, c.security);
        CoreManager caseManager{casePlatform, caseLog, caseClock};
        const auto result = caseManager.start(kBinary, kConfigDir, kConfig, kRequester);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.error(), c.error);
        expectRefusedBeforeAnythingWasEnded(caseLog, casePlatform);
    }
}

// The core, its folder and the configuration folder are held from the checks
// to the launch, so none can be swapped; just before the launch the trust
// check runs again, through the holds for those three. A change made
// meanwhile (here during the pause after step 2) refuses the start, with
// nothing launched and every hold let go.
TEST_F(ManagerTest, WhatChangesBetweenTheCheckAndTheLaunchRefusesTheStart) {
    const std::string binDir = R"(C:\core\bin)";
    const std::string configWintun = R"(C:\core\conf\wintun.dll)";
    const auto refusedFor = [](const std::string& path, const std::string& account) {
        return "Failed to start Clash: " + path + " can be modified by " + account +
               "; keep the core where only administrators can change it";
    };
    const std::string othersMayWrite = "O:BAD:(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)";
    struct Case {
        const char* name;
        std::function<void(FakeCorePlatform&)> meanwhile;
        std::string error;
    };
    const Case cases[] = {
        {"the configuration folder opened to others",
         [&](FakeCorePlatform& p) { p.setSecurity(kConfigDir, parseSddl(othersMayWrite)); },
         refusedFor(kConfigDir, "NT AUTHORITY\\Authenticated Users")},
        {"the core's folder opened to others",
         [&](FakeCorePlatform& p) { p.setSecurity(binDir, parseSddl(othersMayWrite)); },
         refusedFor(binDir, "NT AUTHORITY\\Authenticated Users")},
        {"the core given to another owner",
         [&](FakeCorePlatform& p) { p.setSecurity(kBinary, parseSddl("O:S-1-5-21-1-2-3-1002D:(A;;FA;;;BA)")); },
         refusedFor(kBinary, "S-1-5-21-1-2-3-1002")},
        {"a library planted in the configuration folder",
         [&](FakeCorePlatform& p) {
             p.addFile(configWintun);
             p.setSecurity(configWintun, parseSddl("O:S-1-5-21-1-2-3-1002D:(A;;FA;;;BA)"));
         },
         refusedFor(configWintun, "S-1-5-21-1-2-3-1002")},
        {"nothing", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock caseClock;
        RecordingSink caseLog;
        FakeCorePlatform casePlatform{caseClock};
        casePlatform.addFile(kBinary);
        casePlatform.addFile(kConfig);
        casePlatform.holdPauses();
        {
            CoreManager caseManager{casePlatform, caseLog, caseClock};
            auto started = std::async(std::launch::async,
                                      [&] { return caseManager.start(kBinary, kConfigDir, kConfig, kRequester); });
            ASSERT_TRUE(testsupport::waitUntil([&] { return casePlatform.pauseWaiters() == 1; }, 5s));
            EXPECT_EQ(casePlatform.resources().heldPaths.load(), 3);
            if (c.meanwhile) c.meanwhile(casePlatform);
            casePlatform.releasePauses();
            const auto result = started.get();
            EXPECT_EQ(casePlatform.resources().heldPaths.load(), 0);
            // The second check reads through the holds first, whatever it refuses.
            EXPECT_EQ(casePlatform.heldSecurityReads().at(0), kBinary);
            if (c.error.empty()) {
                EXPECT_EQ(casePlatform.heldSecurityReads(), (std::vector<std::string>{kBinary, binDir, kConfigDir}));
                EXPECT_TRUE(result.success()) << result.error();
                EXPECT_EQ(casePlatform.launches().size(), 1u);
            } else {
                EXPECT_FALSE(result.success());
                EXPECT_EQ(result.error(), c.error);
                EXPECT_TRUE(casePlatform.launches().empty());
                EXPECT_EQ(casePlatform.resources().openPipes.load(), 0);
                const auto texts = caseLog.texts();
                EXPECT_EQ(texts.back(), "error: Step 5: FAILED to start Clash: " +
                                            c.error.substr(std::string("Failed to start Clash: ").size()));
                EXPECT_EQ(caseManager.status().value(), statusRecord(false, 0, 0));
            }
        }
        EXPECT_TRUE(casePlatform.finishAllAndWaitForTasks());
    }
}

// What cannot be held refuses the start before anything is ended by name.
TEST_F(ManagerTest, WhatCannotBeHeldRefusesTheStartBeforeAnythingIsEnded) {
    platform.addRunningProcess({5000, "core.exe", kBinary});
    platform.failHold(kConfigDir, "The process cannot access the file because it is being used by another process.");
    const auto result = start();
    EXPECT_EQ(result.error(),
              R"(Failed to start Clash: cannot hold C:\core\conf in place until the launch: The process cannot access )"
              "the file because it is being used by another process.");
    expectRefusedBeforeAnythingWasEnded(log, platform);
    EXPECT_TRUE(platform.processListings().empty());
    EXPECT_EQ(platform.resources().heldPaths.load(), 0);
}

// Only what exists is read: an absent wintun.dll is guarded by its folder.
// A configuration folder that does not exist could be made by anyone before
// the launch, so it is refused before anything is read, held or ended.
TEST_F(ManagerTest, OnlyExistingObjectsAreRead) {
    ASSERT_TRUE(restart().success());
    const std::vector<std::string> held{kBinary, R"(C:\core\bin)", kConfigDir};
    EXPECT_EQ(platform.securityReads(), held);
    EXPECT_EQ(platform.heldSecurityReads(), held);
    platform.addFile(R"(C:\core\bin\wintun.dll)");
    platform.addFile(R"(C:\core\conf\wintun.dll)");
    ASSERT_TRUE(restart().success());
    // The libraries are read by their paths at the check and just before the launch.
    EXPECT_EQ(platform.securityReads(),
              (std::vector<std::string>{kBinary, R"(C:\core\bin)", kConfigDir, kBinary, R"(C:\core\bin)",
                                        R"(C:\core\bin\wintun.dll)", kConfigDir, R"(C:\core\conf\wintun.dll)",
                                        R"(C:\core\bin\wintun.dll)", R"(C:\core\conf\wintun.dll)"}));
    EXPECT_EQ(platform.heldSecurityReads().size(), 2 * held.size());

    log.clear();
    const std::size_t launches = platform.launches().size();
    const auto refused =
        restartWith([&] { return manager.start(kBinary, R"(C:\absent)", R"(C:\absent\config.yaml)", kRequester); });
    EXPECT_EQ(refused.error(),
              R"(Failed to start Clash: config_dir "C:\absent" does not exist; create it first, as an administrator)");
    EXPECT_EQ(platform.securityReads().size(), 10u);
    EXPECT_EQ(platform.holds().size(), 2 * held.size());
    EXPECT_EQ(platform.launches().size(), launches);
    EXPECT_FALSE(hasLine("info: Step 2: Checking for orphaned Clash processes: core.exe"));
}

TEST_F(ManagerTest, WintunIsCopiedOnlyWhenMissingBesideTheConfig) {
    const std::string source = R"(C:\core\bin\wintun.dll)";
    const std::string destination = R"(C:\core\conf\wintun.dll)";
    const std::string copiedLine = R"(info: Copied wintun.dll to C:\core\conf\wintun.dll)";
    struct Case {
        const char* name;
        bool sourcePresent, destinationPresent, readFails, writeFails;
        FileStatus destinationStatus;
        bool copied;
        std::string warning;  // why the copy failed, if it was tried and failed
    };
    const Case cases[] = {
        {"copied", true, false, false, false, FileStatus::Missing, true, ""},
        {"existing destination kept", true, true, false, false, FileStatus::Exists, false, ""},
        {"no source", false, false, false, false, FileStatus::Missing, false, ""},
        {"unreadable source", true, false, true, false, FileStatus::Missing, false, "cannot read"},
        {"unwritable destination", true, false, false, true, FileStatus::Missing, false, "disk full"},
        {"destination status unknown", true, false, false, false, FileStatus::Unknown, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock caseClock;
        RecordingSink caseLog;
        FakeCorePlatform casePlatform{caseClock};
        casePlatform.addFile(kBinary);
        casePlatform.addFile(kConfig);
        if (c.sourcePresent) casePlatform.addFile(source, "driver-v2");
        if (c.destinationPresent) casePlatform.addFile(destination, "driver-v1");
        if (!c.destinationPresent) casePlatform.setStatus(destination, c.destinationStatus);
        if (c.readFails) casePlatform.failRead(source);
        if (c.writeFails) casePlatform.failWrites();
        CoreManager caseManager{casePlatform, caseLog, caseClock};
        ASSERT_TRUE(caseManager.start(kBinary, kConfigDir, kConfig, kRequester).success());

        const auto files = casePlatform.files();
        const auto texts = caseLog.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), copiedLine), c.copied ? 1 : 0);
        if (c.copied) {
            EXPECT_EQ(files.at(destination), "driver-v2");
        } else if (c.destinationPresent) {
            EXPECT_EQ(files.at(destination), "driver-v1");
        } else {
            EXPECT_EQ(files.count(destination), 0u);
        }
        const std::string warningLine = "warn: Could not copy wintun.dll to " + destination + ": " + c.warning;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), warningLine), c.warning.empty() ? 0 : 1);
        for (const auto& [path, bytes] : files) {
            EXPECT_TRUE(path == kBinary || path == kConfig || path == source || path == destination) << path;
        }
        EXPECT_TRUE(casePlatform.finishAllAndWaitForTasks());
    }
}

// A copy is made under a name of its own and moved into place whole: a
// write cut short leaves no wintun.dll that the next start would keep, and
// a move that cannot be made takes its temporary file with it.
TEST_F(ManagerTest, WintunCopyIsWholeOrAbsent) {
    const std::string source = R"(C:\core\bin\wintun.dll)";
    const std::string destination = R"(C:\core\conf\wintun.dll)";
    const std::string driver(300000, 'w');
    platform.addFile(source, driver);
    const auto onlyTheInputs = [&](const std::string& kept) {
        std::vector<std::string> paths;
        for (const auto& [path, bytes] : platform.files()) paths.push_back(path);
        std::vector<std::string> expected{kBinary, kConfig, source};
        if (!kept.empty()) expected.push_back(kept);
        std::sort(expected.begin(), expected.end());
        return paths == expected;
    };

    platform.setFreeSpace(61440);
    ASSERT_TRUE(restart().success());
    EXPECT_TRUE(
        hasLine("warn: Could not copy wintun.dll to " + destination + ": There is not enough space on the disk."));
    EXPECT_FALSE(hasLine("info: Copied wintun.dll to " + destination));
    EXPECT_TRUE(onlyTheInputs(""));
    ASSERT_EQ(platform.writeAttempts().size(), 1u);
    const std::string partial = platform.writeAttempts()[0];
    EXPECT_EQ(partial.rfind(destination + ".", 0), 0u) << partial;
    EXPECT_NE(partial, destination);

    // The next start finds no copy and makes a whole one, under a new name.
    platform.setFreeSpace(SIZE_MAX);
    log.clear();
    ASSERT_TRUE(restart().success());
    EXPECT_TRUE(hasLine("info: Copied wintun.dll to " + destination));
    EXPECT_EQ(platform.files().at(destination), driver);
    EXPECT_TRUE(onlyTheInputs(destination));
    ASSERT_EQ(platform.writeAttempts().size(), 2u);
    EXPECT_NE(platform.writeAttempts()[1], partial);
}

TEST_F(ManagerTest, WintunMoveThatFailsLeavesNoTemporaryFileAndACopyMadeMeanwhileWins) {
    const std::string source = R"(C:\core\bin\wintun.dll)";
    const std::string destination = R"(C:\core\conf\wintun.dll)";
    platform.addFile(source, "driver-v2");
    struct Case {
        const char* name;
        bool copyAppears;
        std::string reason;
    };
    const Case cases[] = {
        {"move refused", false, "Access is denied."},
        {"a copy appeared meanwhile", true, "Cannot create a file when that file already exists."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // A copy that appears is refused by the move itself, not by the test.
        platform.failMoves(c.copyAppears ? std::nullopt : std::optional<std::string>(c.reason));
        platform.beforeNextMove([&] {
            if (c.copyAppears) platform.addFile(destination, "driver-v1");
        });
        ASSERT_TRUE(restart().success());
        EXPECT_TRUE(hasLine("warn: Could not copy wintun.dll to " + destination + ": " + c.reason))
            << ::testing::PrintToString(log.texts());
        const auto files = platform.files();
        EXPECT_EQ(files.count(platform.writeAttempts().back()), 0u);
        if (c.copyAppears) {
            EXPECT_EQ(files.at(destination), "driver-v1");
        } else {
            EXPECT_EQ(files.count(destination), 0u);
        }
    }
}

TEST_F(ManagerTest, PipeAndLaunchFailuresEndTheStartAndCloseThePipes) {
    struct Case {
        const char* name;
        int failingPipe;
        bool launchFails;
        std::string error;
        bool errorLogged;
    };
    const Case cases[] = {
        {"stdout pipe", 0, false, "Failed to create stdout pipe: too many open files", false},
        {"stderr pipe", 1, false, "Failed to create stderr pipe: too many open files", false},
        {"launch", -1, true, "Failed to start Clash: The directory name is invalid.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock caseClock;
        RecordingSink caseLog;
        FakeCorePlatform casePlatform{caseClock};
        casePlatform.addFile(kBinary);
        casePlatform.addFile(kConfig);
        casePlatform.failPipeCreation(c.failingPipe);
        if (c.launchFails) casePlatform.failLaunches("The directory name is invalid.");
        CoreManager caseManager{casePlatform, caseLog, caseClock};

        const auto result = caseManager.start(kBinary, kConfigDir, kConfig, kRequester);
        EXPECT_FALSE(result.success());
        EXPECT_EQ(result.error(), c.error);
        const auto texts = caseLog.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(),
                             "error: Step 5: FAILED to start Clash: The directory name is invalid."),
                  c.errorLogged ? 1 : 0);
        EXPECT_EQ(casePlatform.resources().openPipes.load(), 0);
        EXPECT_EQ(caseManager.status().value(), statusRecord(false, 0, 0));
        EXPECT_EQ(caseManager.stop().value(), StopOutcome::NotRunning);

        // The command that never launched is no process to kill.
        caseLog.clear();
        casePlatform.failLaunches({});
        (void)caseManager.start(kBinary, kConfigDir, kConfig, kRequester);
        EXPECT_EQ(caseLog.texts().at(2), "info: Step 1: No tracked process to kill");
        EXPECT_TRUE(casePlatform.finishAllAndWaitForTasks());
    }
}

// A command line the interpreter cannot take (longer than 8,191 characters,
// or holding a quote) is refused at the launch's step, after the pipes are
// made, and the launch is not tried; the line is logged at step 4b when it
// could be built at all. (The rule's bounds are in start_check_test.cpp.)
TEST_F(ManagerTest, OverLongCommandLineIsRefusedBeforeTheLaunch) {
    // Each character of the configuration file's path adds one to this length.
    const std::string configDir = R"(C:\c)";
    const std::size_t base = buildCoreLaunchCommandLine(kBinary, configDir, "")->size();
    // A path of that many UTF-16 units.
    const auto configOf = [&](std::size_t units) {
        std::string path = configDir + "\\";
        // A separator now and then: no name holds more than 255 units.
        for (std::size_t length = path.size(); length < units; ++length)
            path += length % 200 == 0 && length + 1 < units ? "\\" : "f";
        return path;
    };
    const std::string oneMore = configOf(8192 - base);
    const std::string quoted = R"(C:\c\a"b.yaml)";
    struct Case {
        const char* name;
        std::string config;
        bool lineLogged;
        std::string reason;  // empty: launched
    };
    const Case cases[] = {
        {"longest line the interpreter takes", configOf(8191 - base), true, ""},
        {"one character more", oneMore, true,
         "the command line is " + std::to_string(base + oneMore.size()) +
             " characters long; the system takes at most 8191"},
        {"a quote the interpreter cannot pass", quoted, false,
         R"(cannot pass "C:\c\a"b.yaml" through cmd.exe: it holds a double quote, a line break or a NUL character)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock caseClock;
        RecordingSink caseLog;
        FakeCorePlatform casePlatform{caseClock};
        casePlatform.addFile(kBinary);
        casePlatform.addFile(c.config);
        CoreManager caseManager{casePlatform, caseLog, caseClock};
        const auto result = caseManager.start(kBinary, configDir, c.config, kRequester);
        const bool launched = c.reason.empty();
        EXPECT_EQ(casePlatform.launches().size(), launched ? 1u : 0u);
        EXPECT_EQ(result.success(), launched) << result.error();
        const auto texts = caseLog.texts();
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [](const std::string& line) {
                                    return line.starts_with("info: Step 4b: Using cmd.exe wrapper: ");
                                }),
                  c.lineLogged ? 1 : 0);
        if (!launched) {
            EXPECT_EQ(result.refusal()->code(), RefusalCode::StartFailed);
            EXPECT_EQ(result.error(), "Failed to start Clash: " + c.reason);
            // Reported at the launch's step, once the pipes were made and closed again.
            ASSERT_GE(texts.size(), 3u);
            EXPECT_EQ(texts[texts.size() - 3], "info: Step 5: Starting Clash process...");
            EXPECT_EQ(texts.back(), "error: Step 5: FAILED to start Clash: " + c.reason);
            EXPECT_EQ(casePlatform.resources().openPipes.load(), 0);
            EXPECT_EQ(caseManager.status().value(), statusRecord(false, 0, 0));
        }
        EXPECT_TRUE(casePlatform.finishAllAndWaitForTasks());
    }
}

// Without a thread for a relay, its pipe is closed so the core's writes fail
// rather than block, and the relay's ending runs in place; without one for
// the exit watcher nothing would notice the core's end, so the start ends
// the core, records its end in place and fails. Nothing waits for a task
// that never started.
TEST_F(ManagerTest, TaskThatCannotStartIsLoggedAndNothingWaitsForIt) {
    const std::string noThread = "Not enough resources are available to process this command.";
    struct Case {
        const char* name;
        int failingStart;  // 0 stdout relay, 1 stderr relay, 2 exit watcher
        std::string errorLine;
        bool started;
    };
    const Case cases[] = {
        {"stdout relay", 0, "error: Could not start the Clash stdout reader: " + noThread, true},
        {"stderr relay", 1, "error: Could not start the Clash stderr reader: " + noThread, true},
        {"exit watcher", 2, "error: Could not start the Clash exit watcher: " + noThread, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock caseClock;
        RecordingSink caseLog;
        FakeCorePlatform casePlatform{caseClock};
        casePlatform.addFile(kBinary);
        casePlatform.addFile(kConfig);
        casePlatform.failThreadStart(c.failingStart);
        CoreManager caseManager{casePlatform, caseLog, caseClock};
        const auto result = caseManager.start(kBinary, kConfigDir, kConfig, kRequester);
        const auto launch = casePlatform.lastLaunch();
        const auto texts = caseLog.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), c.errorLine), 1) << ::testing::PrintToString(texts);
        EXPECT_EQ(result.success(), c.started);
        if (c.started) {
            // The relay without a thread has already ended, in place.
            FakePipe* const unread = c.failingStart == 0 ? launch.standardOutput : launch.standardError;
            EXPECT_TRUE(unread->closed());
            const std::string exited =
                c.failingStart == 0 ? "info: [Clash stdout reader exited]" : "info: [Clash stderr reader exited]";
            const auto at = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text); };
            EXPECT_LT(at(exited) - texts.begin(),
                      at("info: ======== RETURNING SUCCESS, PID=4100 ========") - texts.begin());
            EXPECT_EQ(caseManager.status().value(), statusRecord(true, 4100, 0));
            // The rest of the start's tasks run, and the stop needs no task.
            caseClock.advance(kCoreSettlingTime);
            casePlatform.failAllThreadStarts();
            launch.process->onInterrupt([](testsupport::FakeProcessState& core) {
                core.finish(std::uint32_t{0});
                return Error{};
            });
            EXPECT_EQ(caseManager.stop().value(), StopOutcome::Stopped);
        } else {
            EXPECT_EQ(result.error(), "Failed to start Clash: could not start the exit watcher: " + noThread);
            EXPECT_EQ(launch.process->terminateCalls(), 1);
            EXPECT_TRUE(launch.process->allEnded());
            EXPECT_EQ(
                std::count(texts.begin(), texts.end(), "warn: ======== CLASH PROCESS EXITED ======== PID 4100, code 1"),
                1);
            EXPECT_EQ(std::count(texts.begin(), texts.end(), "info: ======== RETURNING SUCCESS, PID=4100 ========"), 0);
            EXPECT_EQ(caseManager.status().value(), statusRecord(false, 0, 0));
            EXPECT_EQ(caseManager.stop().value(), StopOutcome::NotRunning);
        }
        EXPECT_TRUE(casePlatform.finishAllAndWaitForTasks());
        EXPECT_EQ(casePlatform.resources().openPipes.load(), 0);
    }
}

// A stop runs no task of its own: with no thread to be had, a stop still
// waits out the grace period, ends the core, and returns.
TEST_F(ManagerTest, StopNeedsNoThreadOfItsOwn) {
    ASSERT_TRUE(start().success());
    const auto process = platform.lastLaunch().process;
    platform.failAllThreadStarts();
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
    EXPECT_EQ(process->terminateCalls(), 1);
    EXPECT_EQ(manager.status().value(),
              statusRecord(false, 0, 0, LastExit{process->id, 1, CoreEnd::EndedAfterGrace, kWall, 5000}));
}

TEST_F(ManagerTest, LaunchWarningIsLoggedAndTheStartGoesOn) {
    platform.setLaunchWarning("Could not put the core into a job object: access denied");
    ASSERT_TRUE(start().success());
    EXPECT_TRUE(hasLine("warn: Could not put the core into a job object: access denied"));
    EXPECT_EQ(manager.status().value(), statusRecord(true, 4100, 0));
}

TEST_F(ManagerTest, ExitWatcherMarksNotRunningAndLogsTheOutcome) {
    struct Case {
        Result<std::uint32_t> outcome;
        std::string line;
        std::optional<std::int64_t> code;  // as last_exit has it
    };
    const Case cases[] = {
        {std::uint32_t{0}, "info: ======== CLASH PROCESS EXITED ======== PID %, code 0 (normal)", 0},
        {std::uint32_t{2}, "warn: ======== CLASH PROCESS EXITED ======== PID %, code 2", 2},
        {std::uint32_t{0xC0000005}, "warn: ======== CLASH PROCESS EXITED ======== PID %, code 3221225477", 3221225477},
        {Error::failure("wait failed: invalid handle"),
         "warn: ======== CLASH PROCESS EXITED ======== PID %, error: wait failed: invalid handle", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(start().success());
        const auto launch = platform.lastLaunch();
        std::string line = c.line;
        line.replace(line.find('%'), 1, std::to_string(launch.process->id));
        clock.advance(1234ms);
        launch.process->finish(c.outcome);
        ASSERT_TRUE(logged(line));
        EXPECT_EQ(manager.status().value(),
                  statusRecord(false, 0, 0, LastExit{launch.process->id, c.code, CoreEnd::Exited, kWall, 1234}));
        EXPECT_TRUE(launch.standardOutput->closed());
        EXPECT_TRUE(launch.standardError->closed());
        EXPECT_TRUE(logged("info: [Clash stdout reader exited]"));
        EXPECT_EQ(manager.stop().value(), StopOutcome::NotRunning);
        log.clear();
    }
}

// A core that starts a child and exits leaves the child in its job. With
// the interpreter gone nothing would track, stop or report that child, so
// it is ended as the interpreter's end is taken, with a warning counting it.
TEST_F(ManagerTest, WhatTheInterpreterLeftRunningIsEndedWhenItEnds) {
    struct Case {
        const char* name;
        bool leftover;
    };
    const Case cases[] = {{"a child left running", true}, {"nothing left", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ASSERT_TRUE(start().success());
        const auto process = platform.lastLaunch().process;
        if (c.leftover) process->keepLeftover();
        process->finish(std::uint32_t{0});
        const std::string exited =
            "info: ======== CLASH PROCESS EXITED ======== PID " + std::to_string(process->id) + ", code 0 (normal)";
        ASSERT_TRUE(logged(exited));
        EXPECT_TRUE(process->allEnded());
        EXPECT_EQ(manager.status().value(),
                  statusRecord(false, 0, 0, LastExit{process->id, 0, CoreEnd::Exited, kWall, 0}));
        const std::string warned =
            "warn: Clash process PID " + std::to_string(process->id) + " left 1 process(es) running; ended them";
        if (c.leftover) {
            ASSERT_TRUE(logged(warned));
            const auto lines = log.texts();
            EXPECT_LT(std::find(lines.begin(), lines.end(), exited), std::find(lines.begin(), lines.end(), warned));
        } else {
            EXPECT_TRUE(platform.waitForTasks(5s));
            EXPECT_FALSE(hasLine(warned));
        }
    }
}

TEST_F(ManagerTest, RelaysCopyCoreOutputIntoTheLog) {
    ASSERT_TRUE(start().success());
    const auto launch = platform.lastLaunch();
    launch.standardOutput->write("Tun device ready\r\nplain line\n");
    launch.standardError->write("TUN failure\n");
    EXPECT_TRUE(logged("info: [TUN ACTIVITY] Tun device ready"));
    EXPECT_TRUE(logged("info: [Clash] plain line"));
    EXPECT_TRUE(logged("warn: [Clash ERR] TUN failure"));
}

TEST_F(ManagerTest, StopGivesGracePeriodThenTerminates) {
    ASSERT_TRUE(start().success());
    clock.advance(kCoreSettlingTime);  // a core that has settled is asked at once
    const auto process = platform.lastLaunch().process;
    log.clear();
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(logged("info: Stopping Clash process PID 4100"));
    ASSERT_TRUE(platform.awaitTimedWaiter());

    EXPECT_EQ(process->interruptCalls(), 1);
    clock.advance(4900ms);
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(process->terminateCalls(), 0);

    clock.advance(100ms);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    const auto result = stopped.get();
    EXPECT_TRUE(result.success());
    EXPECT_EQ(result.value(), StopOutcome::Stopped);
    EXPECT_EQ(process->terminateCalls(), 1);
    EXPECT_EQ(process->interruptCalls(), 1);
    EXPECT_EQ(manager.status().value(),
              statusRecord(false, 0, 0, LastExit{4100, 1, CoreEnd::EndedAfterGrace, kWall, 6000}));

    // The watcher waits for the stop's lock, so its line comes after.
    ASSERT_TRUE(logged("warn: ======== CLASH PROCESS EXITED ======== PID 4100, code 1"));
    const auto lines = log.texts();
    const auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(at("info: Stopping Clash process PID 4100"), at("warn: Clash did not stop within 5 seconds; ending it"));
    EXPECT_LT(at("warn: Clash did not stop within 5 seconds; ending it"), at("info: Clash stopped successfully"));
    EXPECT_LT(at("info: Stopping Clash process PID 4100"), at("info: Clash stopped successfully"));
    EXPECT_LT(at("info: Clash stopped successfully"),
              at("warn: ======== CLASH PROCESS EXITED ======== PID 4100, code 1"));
    for (const std::string& line : lines) EXPECT_EQ(line.find("Ctrl+C"), std::string::npos) << line;

    EXPECT_EQ(manager.stop().value(), StopOutcome::NotRunning);
}

TEST_F(ManagerTest, StopEndsAtOnceWhenCoreEndsWithinGracePeriod) {
    ASSERT_TRUE(start().success());
    const auto process = platform.lastLaunch().process;
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(logged("info: Stopping Clash process PID 4100"));
    clock.advance(1s);
    process->finish(std::uint32_t{0});
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
    EXPECT_EQ(process->terminateCalls(), 0);
}

// A core that ends on the Ctrl+C ends the stop without the grace period,
// and what it wrote on its way out reaches the log.
TEST_F(ManagerTest, CoreThatEndsOnCtrlCEndsTheStopAtOnce) {
    ASSERT_TRUE(start().success());
    clock.advance(kCoreSettlingTime);
    const auto launch = platform.lastLaunch();
    launch.process->onInterrupt([&](testsupport::FakeProcessState& core) {
        launch.standardOutput->write("removing routes\ngoodbye");
        core.finish(std::uint32_t{0});
        return Error{};
    });
    log.clear();
    const auto stopped = manager.stop();  // the clock never moves again
    EXPECT_EQ(stopped.value(), StopOutcome::Stopped);
    EXPECT_EQ(launch.process->terminateCalls(), 0);
    // The core's last lines are in the log before the stop is reported.
    const std::vector<std::string> expected{"info: Stopping Clash process PID 4100", "info: [Clash] removing routes",
                                            "info: [Clash] goodbye", "info: Clash stopped successfully"};
    std::vector<std::string> lines = linesButReaderExits();
    lines.resize(std::min(lines.size(), expected.size()));  // the exit watcher's line may follow already
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(hasLine("info: [Clash stdout reader exited]"));
    EXPECT_TRUE(hasLine("info: [Clash stderr reader exited]"));
    EXPECT_TRUE(logged("info: ======== CLASH PROCESS EXITED ======== PID 4100, code 0 (normal)"));
}

// cmd.exe may end at once on a Ctrl+C while the core it runs is still
// busy ending: the stop waits for everything the interpreter started, keeps
// reading the core's output meanwhile, and ends by force what is left when
// the grace period is over.
TEST_F(ManagerTest, StopIsOverOnlyWhenEverythingTheCoreStartedHasEnded) {
    struct Case {
        const char* name;
        bool leftoverEndsInTime;
        int terminateCalls;
    };
    const Case cases[] = {{"core ends within the grace period", true, 0}, {"core ignores the Ctrl+C", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ASSERT_TRUE(start().success());
        clock.advance(kCoreSettlingTime);
        const auto launch = platform.lastLaunch();
        launch.process->keepLeftover();
        launch.process->onInterrupt([](testsupport::FakeProcessState& interpreter) {
            interpreter.finish(std::uint32_t{0});
            return Error{};
        });
        auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
        ASSERT_TRUE(platform.awaitTimedWaiter());
        ASSERT_TRUE(launch.process->finished());
        // The interpreter's end does not close the output while the core runs.
        EXPECT_FALSE(launch.standardOutput->closed());
        EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
        launch.standardOutput->write("cleaning up\n");
        ASSERT_TRUE(logged("info: [Clash] cleaning up"));

        clock.advance(1s);
        if (c.leftoverEndsInTime) {
            launch.standardOutput->write("bye\n");
            launch.process->endLeftover();
        } else {
            EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
            clock.advance(kStopGracePeriod - 1s);
        }
        ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
        EXPECT_TRUE(launch.process->allEnded());
        EXPECT_EQ(launch.process->terminateCalls(), c.terminateCalls);
        EXPECT_EQ(hasLine("warn: Clash did not stop within 5 seconds; ending it"), c.terminateCalls == 1);
        if (c.leftoverEndsInTime) {
            EXPECT_TRUE(logged("info: [Clash] bye"));
        }
        // The watcher reports the interpreter's own code, after the stop.
        ASSERT_TRUE(logged("info: ======== CLASH PROCESS EXITED ======== PID " + std::to_string(launch.process->id) +
                           ", code 0 (normal)"));
        const auto lines = log.texts();
        const auto at = [&](const std::string& text) {
            return std::find(lines.begin(), lines.end(), text) - lines.begin();
        };
        EXPECT_LT(at("info: Clash stopped successfully"), at("info: ======== CLASH PROCESS EXITED ======== PID " +
                                                             std::to_string(launch.process->id) + ", code 0 (normal)"));
        EXPECT_TRUE(launch.standardOutput->closed());
        EXPECT_TRUE(launch.standardError->closed());
    }
}

TEST_F(ManagerTest, UndeliveredCtrlCIsOneWarningAndTheStopGoesOn) {
    ASSERT_TRUE(start().success());
    const auto process = platform.lastLaunch().process;
    process->onInterrupt([](testsupport::FakeProcessState&) { return Error::failure("The handle is invalid."); });
    log.clear();
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
    EXPECT_EQ(process->terminateCalls(), 1);
    const std::vector<std::string> expected{"info: Stopping Clash process PID 4100",
                                            "warn: Could not ask Clash to stop with Ctrl+C: The handle is invalid.",
                                            "warn: Clash did not stop within 5 seconds; ending it",
                                            "info: Clash stopped successfully"};
    const auto lines = linesButReaderExits();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
    EXPECT_EQ(process->interruptCalls(), 1);
}

// A Ctrl+C sent right after the launch can arrive before the core has set
// up its handling. A stop of a young core waits until the core has run for
// its settling time and then asks it, once; a core that has run longer is
// asked at once.
TEST_F(ManagerTest, YoungCoreIsAskedOnceItHasSettled) {
    struct Case {
        std::chrono::milliseconds ageAtStop;
    };
    const Case cases[] = {{0ms}, {600ms}, {kCoreSettlingTime}, {3s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ageAtStop.count());
        log.clear();
        ASSERT_TRUE(start().success());
        const auto process = platform.lastLaunch().process;
        process->onInterrupt([](testsupport::FakeProcessState& core) {
            core.finish(std::uint32_t{0});
            return Error{};
        });
        clock.advance(c.ageAtStop);
        auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
        if (c.ageAtStop < kCoreSettlingTime) {
            ASSERT_TRUE(platform.awaitTimedWaiter());
            clock.advance(kCoreSettlingTime - c.ageAtStop - 1ms);
            EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
            EXPECT_EQ(process->interruptCalls(), 0);
            clock.advance(1ms);
        }
        ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
        EXPECT_EQ(process->interruptCalls(), 1);
        EXPECT_EQ(process->terminateCalls(), 0);
        EXPECT_FALSE(hasLine("warn: Clash did not stop within 5 seconds; ending it"));
    }
}

// The settling time counts against the grace period. A core that was young
// when the stop began and has not ended a settling time after its Ctrl+C
// may have missed it, and is asked once more; it is ended 5 seconds after
// the stop began. One that ends while settling is not asked at all.
TEST_F(ManagerTest, YoungCoreThatDoesNotEndIsAskedOnceMoreWithinTheGracePeriod) {
    ASSERT_TRUE(start().success());
    const auto ignoring = platform.lastLaunch().process;
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kCoreSettlingTime);
    ASSERT_TRUE(testsupport::waitUntil([&] { return ignoring->interruptCalls() == 1; }, 5s));
    clock.advance(kCoreSettlingTime - 1ms);
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(ignoring->interruptCalls(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(testsupport::waitUntil([&] { return ignoring->interruptCalls() == 2; }, 5s));
    clock.advance(kStopGracePeriod - 2 * kCoreSettlingTime - 1ms);
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(ignoring->terminateCalls(), 0);
    clock.advance(1ms);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
    EXPECT_EQ(ignoring->terminateCalls(), 1);
    EXPECT_EQ(ignoring->interruptCalls(), 2);
    EXPECT_TRUE(hasLine("warn: Clash did not stop within 5 seconds; ending it"));

    log.clear();
    ASSERT_TRUE(start().success());
    const auto ending = platform.lastLaunch().process;
    stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    ending->finish(std::uint32_t{0});
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
    EXPECT_EQ(ending->interruptCalls(), 0);
    EXPECT_EQ(ending->terminateCalls(), 0);
    EXPECT_FALSE(hasLine("warn: Clash did not stop within 5 seconds; ending it"));
}

// A core stuck in a driver call takes the forced end and does not go. The
// stop then fails after its bound, naming what still runs, and leaves the
// manager usable: status answers, and a start waits for the tracked process
// only as long, then goes on to end the core by image name.
TEST_F(ManagerTest, CoreThatCannotBeEndedFailsTheStopAfterItsBoundAndTheManagerGoesOn) {
    platform.addRunningProcess({4101, "core.exe", kBinary});
    ASSERT_TRUE(start().success());
    clock.advance(kCoreSettlingTime);
    const auto process = platform.lastLaunch().process;
    process->ignoreTerminate();
    log.clear();
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    ASSERT_TRUE(testsupport::waitUntil([&] { return process->terminateCalls() == 1; }, 5s));
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kForcedEndBound - 1ms);
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    const std::string failure =
        "Failed to stop Clash: still running 10 seconds after being ended: cmd.exe (PID 4100), core.exe (PID 4101)";
    const auto result = stopped.get();
    EXPECT_FALSE(result.success());
    EXPECT_EQ(result.error(), failure);
    EXPECT_TRUE(hasLine("error: " + failure));
    EXPECT_FALSE(hasLine("info: Clash stopped successfully"));
    // The record still tracks the core, which still runs.
    EXPECT_EQ(manager.status().value(), statusRecord(true, 4100, 16));

    log.clear();
    auto started = std::async(std::launch::async, [&] { return start(); });
    // Step 1 asks first, as the stop did, then ends it by force once more.
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    ASSERT_TRUE(testsupport::waitUntil([&] { return process->terminateCalls() == 2; }, 5s));
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kForcedEndBound);
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(started.get().success());
    EXPECT_TRUE(
        hasLine("warn: Step 1: still running 10 seconds after being ended: cmd.exe (PID 4100), core.exe (PID "
                "4101)"));
    EXPECT_TRUE(hasLine("info: Step 1: Done killing tracked process"));
    EXPECT_EQ(platform.toolCalls().size(), 2u);
    EXPECT_EQ(platform.lastLaunch().process->id, 4104);
}

// taskkill that hangs holds the start, and the lock, for its time limit at
// most; then it is ended and the step says so in a warning.
TEST_F(ManagerTest, TaskkillThatHangsIsEndedAfterItsTimeLimit) {
    platform.addRunningProcess({5000, "core.exe", kBinary});
    platform.hangTools();
    auto started = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    ASSERT_EQ(platform.toolCalls().size(), 1u);
    EXPECT_EQ(platform.toolCalls()[0].timeLimit, kKillToolTimeLimit);
    clock.advance(kKillToolTimeLimit - 1ms);
    EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(started.get().success());
    EXPECT_TRUE(hasLine("warn: Step 2: taskkill result:  (error: did not end within 30 seconds; ended it)"));
}

TEST_F(ManagerTest, StatusDuringAStopWaitsAndReportsNoCore) {
    ASSERT_TRUE(start().success());
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    auto status = std::async(std::launch::async, [&] { return manager.status(); });
    EXPECT_EQ(status.wait_for(100ms), std::future_status::timeout);
    clock.advance(kStopGracePeriod);
    EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
    EXPECT_EQ(status.get().value(),
              statusRecord(false, 0, 0, LastExit{4100, 1, CoreEnd::EndedAfterGrace, kWall, 5000}));
}

TEST_F(ManagerTest, StartAfterStopReportsPidZeroAndKillError) {
    ASSERT_TRUE(start().success());
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    ASSERT_EQ(stopped.get().value(), StopOutcome::Stopped);
    ASSERT_TRUE(logged("warn: ======== CLASH PROCESS EXITED ======== PID 4100, code 1"));

    log.clear();
    ASSERT_TRUE(start().success());
    const auto lines = log.texts();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], "info: Current state: running=false, pid=0, cmd=true");
    EXPECT_EQ(lines[2], "info: Step 1: Killing existing tracked Clash process (PID 0)");
    EXPECT_EQ(lines[3], "warn: Kill error: process already finished");
    EXPECT_EQ(lines[4], "info: Step 1: Done killing tracked process");
}

// A client restarts the core on every change of profile: the running core
// is asked to end with a Ctrl+C and given its grace, as a stop gives it, so
// that a TUN core can restore its routes and DNS; one that ignores it is
// ended by force once the grace is over. Either way the old core's exit
// watcher leaves the new core's record alone.
TEST_F(ManagerTest, SecondStartAsksTheRunningCoreFirstAndTheOldWatcherKeepsTheNewRecord) {
    struct Case {
        const char* name;
        bool endsOnCtrlC;
        std::string exitEnd;
    };
    const Case cases[] = {
        {"ends on its Ctrl+C", true, ", code 0 (normal)"},
        {"ignores its Ctrl+C", false, ", code 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start().success());
        clock.advance(kCoreSettlingTime);
        const auto first = platform.lastLaunch();
        const std::string pid = std::to_string(first.process->id);
        if (c.endsOnCtrlC) {
            first.process->onInterrupt([](testsupport::FakeProcessState& core) {
                core.finish(std::uint32_t{0});
                return Error{};
            });
        }
        log.clear();
        const auto second = restart();
        ASSERT_TRUE(second.success());
        const auto replacement = platform.lastLaunch();
        EXPECT_NE(first.process->id, replacement.process->id);
        EXPECT_EQ(second.value(), statusRecord(true, replacement.process->id, 0));
        EXPECT_TRUE(hasLine("info: Current state: running=true, pid=" + pid + ", cmd=true"));
        EXPECT_EQ(first.process->interruptCalls(), 1);
        EXPECT_EQ(first.process->terminateCalls(), c.endsOnCtrlC ? 0 : 1);
        EXPECT_EQ(hasLine("warn: Clash did not stop within 5 seconds; ending it"), !c.endsOnCtrlC);
        const std::vector<std::string> lines = linesButReaderExits();
        const auto at = [&](std::string_view text) {
            return std::find(lines.begin(), lines.end(), text) - lines.begin();
        };
        EXPECT_LT(at("info: Step 1: Killing existing tracked Clash process (PID " + pid + ")"), at(kStepOneAsks));
        EXPECT_LT(at(kStepOneAsks), at("info: Step 1: Done killing tracked process"));
        EXPECT_LT(at("info: Step 1: Done killing tracked process"), static_cast<std::ptrdiff_t>(lines.size()));

        const std::string exitLine = std::string(c.endsOnCtrlC ? "info" : "warn") +
                                     ": ======== CLASH PROCESS EXITED ======== PID " + pid + c.exitEnd;
        ASSERT_TRUE(logged(exitLine)) << ::testing::PrintToString(log.texts());
        // The start that asked it recorded its end; its exit watcher, which
        // saw the same end, recorded nothing more.
        const std::optional<LastExit> last = manager.status().value().value().lastExit;
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->pid, first.process->id);
        EXPECT_EQ(last->code, c.endsOnCtrlC ? 0 : 1);
        EXPECT_EQ(last->ended, CoreEnd::Replaced);
        EXPECT_EQ(manager.status().value(), statusRecord(true, replacement.process->id, 0, last));
        auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
        ASSERT_TRUE(logged("info: Stopping Clash process PID " + std::to_string(replacement.process->id)));
        replacement.process->finish(std::uint32_t{0});
        EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
        ASSERT_TRUE(logged("info: ======== CLASH PROCESS EXITED ======== PID " +
                           std::to_string(replacement.process->id) + ", code 0 (normal)"));
    }
}

// A core that has already ended is not waited for: nothing runs to be asked.
TEST_F(ManagerTest, AStartAfterTheCoreEndedAsksNothing) {
    ASSERT_TRUE(start().success());
    const auto first = platform.lastLaunch();
    first.process->finish(std::uint32_t{0});
    ASSERT_TRUE(logged("info: ======== CLASH PROCESS EXITED ======== PID 4100, code 0 (normal)"));
    log.clear();
    ASSERT_TRUE(start().success());
    EXPECT_EQ(first.process->interruptCalls(), 0);
    EXPECT_FALSE(hasLine(std::string(kStepOneAsks)));
}

TEST_F(ManagerTest, StatusDuringStartWaitsAndDescribesNewCore) {
    platform.holdPauses();
    auto started = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform.pauseWaiters() != 0; }, 5s));
    auto status = std::async(std::launch::async, [&] { return manager.status(); });
    EXPECT_EQ(status.wait_for(200ms), std::future_status::timeout);
    platform.releasePauses();
    ASSERT_TRUE(started.get().success());
    EXPECT_EQ(status.get().value(), statusRecord(true, 4100, 0));
}

TEST_F(ManagerTest, CurrentStateLineIsReadWhileAStopHoldsTheLock) {
    ASSERT_TRUE(start().success());
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(logged("info: Stopping Clash process PID 4100"));
    auto started = std::async(std::launch::async, [&] { return start(); });
    // The opening lines need no lock; the rest of the start waits for the stop.
    ASSERT_TRUE(logged("info: Current state: running=true, pid=4100, cmd=true"));
    EXPECT_EQ(started.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(hasLine("info: Step 1: Killing existing tracked Clash process (PID 4100)"));
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
    ASSERT_TRUE(started.get().success());
    EXPECT_TRUE(hasLine("info: Step 1: Killing existing tracked Clash process (PID 0)"));
}

TEST_F(ManagerTest, EveryStartAndStopReleasesWhatThePreviousOneHeld) {
    auto& resources = platform.resources();
    ASSERT_TRUE(restart().success());
    EXPECT_EQ(resources.liveTasks.load(), 3);
    EXPECT_EQ(resources.openPipes.load(), 2);
    EXPECT_EQ(resources.liveProcessHandles.load(), 1);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(restart().success());
        // The old core's tasks end once its process has; the new core's three remain.
        ASSERT_TRUE(logged("info: ======== RETURNING SUCCESS, PID=" +
                           std::to_string(platform.lastLaunch().process->id) + " ========"));
        EXPECT_TRUE(testsupport::waitUntil([&] { return resources.liveTasks.load() == 3; }, 5s))
            << resources.liveTasks.load();
        EXPECT_EQ(resources.openPipes.load(), 2);
        EXPECT_EQ(resources.liveProcessHandles.load(), 1);
    }

    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
    EXPECT_TRUE(platform.waitForTasks(5s));
    EXPECT_EQ(resources.openPipes.load(), 0);
    EXPECT_EQ(resources.liveProcessHandles.load(), 0);
}

// The service's stop: a start that was waiting for the lock when the stop
// began starts nothing and is refused; status is still answered.
TEST_F(ManagerTest, ShutDownRefusesAStartWaitingBehindItAndLaunchesNothing) {
    ASSERT_TRUE(start().success());
    const auto first = platform.lastLaunch();
    const std::size_t toolCallsBefore = platform.toolCalls().size();
    // The core ignores the Ctrl+C, so the stop holds the lock for its grace period.
    auto shutDown = std::async(std::launch::async, [&] { return manager.shutDown(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    log.clear();
    auto started = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(logged("info: Current state: running=true, pid=4100, cmd=true"));
    EXPECT_EQ(started.wait_for(100ms), std::future_status::timeout);

    clock.advance(kStopGracePeriod);
    EXPECT_EQ(shutDown.get().value(), StopOutcome::Stopped);
    const auto refused = started.get();
    EXPECT_FALSE(refused.success());
    EXPECT_EQ(refused.error(), kStoppingRefusal);
    // Nothing of a start ran: no launch, no kill by image name, no pause.
    EXPECT_EQ(platform.launches().size(), 1u);
    EXPECT_EQ(platform.toolCalls().size(), toolCallsBefore);
    EXPECT_TRUE(hasLine("warn: Start refused: the service is stopping"));
    EXPECT_FALSE(hasLine("info: Step 1: Killing existing tracked Clash process (PID 0)"));
    EXPECT_EQ(first.process->terminateCalls(), 1);

    // Later starts are refused at once; status and stop still answer.
    EXPECT_EQ(start().error(), kStoppingRefusal);
    EXPECT_EQ(refused.refusal()->code(), RefusalCode::BusyStopping);
    EXPECT_EQ(platform.launches().size(), 1u);
    EXPECT_EQ(manager.status().value(),
              statusRecord(false, 0, 0, LastExit{4100, 1, CoreEnd::ServiceStopping, kWall, 5000}));
    EXPECT_EQ(manager.stop().value(), StopOutcome::NotRunning);
}

// A command that never returns (a system call that hangs in a start) holds
// the lock for ever: the service's stop waits for it only so long, on the
// manager's clock, says which lock it could not take, and fails, so that the
// service ends its process (and the core's job with it) instead of waiting
// with it.
TEST_F(ManagerTest, ShutDownGivesUpOnALockHeldPastItsWaitAndNamesIt) {
    platform.holdPauses();
    auto started = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform.pauseWaiters() != 0; }, 5s));
    auto shutDown = std::async(std::launch::async, [&] { return manager.shutDown(); });
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(kStopLockWait - 1ms);
    EXPECT_EQ(shutDown.wait_for(100ms), std::future_status::timeout);
    clock.advance(1ms);
    ASSERT_EQ(shutDown.wait_for(testsupport::kEventually), std::future_status::ready);
    const std::string reason =
        "Failed to stop Clash: the core manager's lock was still held by a command after 5 seconds";
    const auto result = shutDown.get();
    EXPECT_FALSE(result.success());
    EXPECT_EQ(result.error(), reason);
    EXPECT_EQ(result.refusal()->code(), RefusalCode::StopFailed);
    EXPECT_TRUE(hasLine("error: " + reason));
    platform.releasePauses();
    EXPECT_TRUE(started.get().success());
}

// A sink that holds each line of the core's output at a gate until the test
// opens it: a relay stuck in the log, as behind a destination that hangs.
class CoreLinesGatedSink final : public LogSink {
public:
    void write(LogLevel level, LogSource source, std::string_view message) override {
        if (source == LogSource::CoreOutput) holdCoreLine(message);
        recording.write(level, source, message);
    }
    void close() override {}

    bool awaitHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testsupport::kEventually, [this] { return held_ > 0; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

    RecordingSink recording;

private:
    void holdCoreLine(std::string_view message) {
        if (!message.starts_with("[Clash]")) return;
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int held_ = 0;       // guarded by mutex_
    bool open_ = false;  // guarded by mutex_
};

// The core's last lines are waited for only so long, on the manager's clock:
// a relay held in the log keeps a stop, and the service's stop with its
// joins, only until the clock passes that bound, and then not a moment
// longer. The relay stays the manager's, to be joined once it lets go.
TEST(ManagerDrainTest, AStopGivesUpOnARelayHeldPastTheLastLinesBound) {
    for (const bool serviceStop : {false, true}) {
        SCOPED_TRACE(serviceStop ? "the service's stop" : "a client's stop");
        FakeClock clock;
        CoreLinesGatedSink log;
        FakeCorePlatform platform{clock};
        platform.addFile(kBinary);
        platform.addFile(kConfig);
        CoreManager manager(platform, log, clock);
        const ScopeExit letGo([&] { log.open(); });  // before the manager joins its tasks

        ASSERT_TRUE(manager.start(kBinary, kConfigDir, kConfig, kRequester).success());
        clock.advance(kCoreSettlingTime);
        const auto launch = platform.lastLaunch();
        launch.process->onInterrupt([&](testsupport::FakeProcessState& core) {
            launch.standardOutput->write("goodbye\n");
            core.finish(std::uint32_t{0});
            return Error{};
        });
        auto stopped =
            std::async(std::launch::async, [&] { return serviceStop ? manager.shutDown() : manager.stop(); });
        ASSERT_TRUE(log.awaitHeld());
        // The only wait on the clock: the stop's for the relays.
        ASSERT_TRUE(clock.awaitWaiters(1));
        clock.advance(kLastLinesBound - 1ms);
        EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
        clock.advance(1ms);
        ASSERT_EQ(stopped.wait_for(testsupport::kEventually), std::future_status::ready);
        const auto result = stopped.get();
        EXPECT_TRUE(result.success()) << result.error();
        EXPECT_EQ(result.value(), StopOutcome::Stopped);

        log.open();
        EXPECT_TRUE(log.recording.waitFor(
            [](const RecordingSink::Line& line) { return line.message == "[Clash stdout reader exited]"; },
            testsupport::kEventually));
        EXPECT_TRUE(platform.finishAllAndWaitForTasks());
    }
}

// Step 1 may give the old core seconds; a service that began to stop
// meanwhile has the start refused before anything new is launched.
TEST_F(ManagerTest, AStartWhoseStepOneOutlastsTheServicesStopLaunchesNothing) {
    ASSERT_TRUE(start().success());
    clock.advance(kCoreSettlingTime);
    const auto first = platform.lastLaunch();
    auto started = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    ASSERT_TRUE(logged(std::string(kStepOneAsks)));
    auto shutDown = std::async(std::launch::async, [&] { return manager.shutDown(); });
    EXPECT_EQ(shutDown.wait_for(100ms), std::future_status::timeout);
    first.process->finish(std::uint32_t{0});
    const auto refused = started.get();
    EXPECT_EQ(refused.error(), kStoppingRefusal);
    EXPECT_EQ(refused.refusal()->code(), RefusalCode::BusyStopping);
    EXPECT_EQ(shutDown.get().value(), StopOutcome::NotRunning);
    EXPECT_EQ(platform.launches().size(), 1u);
    EXPECT_TRUE(hasLine("warn: Start refused: the service is stopping"));
    // The core had one end, the start's: the service's stop found nothing to end.
    const std::optional<LastExit> last = manager.status().value().value().lastExit;
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->pid, first.process->id);
    EXPECT_EQ(last->ended, CoreEnd::Replaced);
}

// The command in progress when the service begins to stop runs to its end;
// the core it started is the one the stop ends.
TEST_F(ManagerTest, ShutDownLetsTheStartInProgressFinishThenStopsItsCore) {
    platform.holdPauses();
    auto started = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform.pauseWaiters() != 0; }, 5s));
    auto shutDown = std::async(std::launch::async, [&] { return manager.shutDown(); });
    EXPECT_EQ(shutDown.wait_for(100ms), std::future_status::timeout);
    platform.releasePauses();
    ASSERT_TRUE(started.get().success());
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    EXPECT_EQ(shutDown.get().value(), StopOutcome::Stopped);
    EXPECT_EQ(platform.launches().size(), 1u);
    EXPECT_TRUE(platform.lastLaunch().process->allEnded());
    const std::vector<std::string> lines = log.texts();
    const auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    ASSERT_TRUE(hasLine("info: Stopping Clash process PID 4100"));
    EXPECT_LT(at("info: ======== RETURNING SUCCESS, PID=4100 ========"), at("info: Stopping Clash process PID 4100"));
}

// Once the service's stop returns, every task of the core has returned and
// been joined, and what the core wrote on its way out is in the log: the
// sink can be closed at once.
TEST_F(ManagerTest, ShutDownReturnsWithTheGoodbyeLoggedAndEveryTaskJoined) {
    ASSERT_TRUE(start().success());
    clock.advance(kCoreSettlingTime);
    const auto launch = platform.lastLaunch();
    launch.process->onInterrupt([&](testsupport::FakeProcessState& core) {
        launch.standardOutput->write("core says goodbye\n");
        core.finish(std::uint32_t{0});
        return Error{};
    });
    EXPECT_EQ(manager.shutDown().value(), StopOutcome::Stopped);
    auto& resources = platform.resources();
    EXPECT_EQ(resources.liveTasks.load(), 0);
    EXPECT_EQ(resources.ownedThreads.load(), 0);
    const std::vector<std::string> lines = log.texts();
    for (const std::string line :
         {"info: [Clash] core says goodbye", "info: [Clash stdout reader exited]", "info: [Clash stderr reader exited]",
          "info: ======== CLASH PROCESS EXITED ======== PID 4100, code 0 (normal)"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << ::testing::PrintToString(lines);
    }
}

// The tasks of a core that ended on its own are joined by the next command;
// a manager that goes away ends the core it runs and joins its tasks.
TEST_F(ManagerTest, TasksAreJoinedByTheNextCommandOrWhenTheManagerGoes) {
    auto& resources = platform.resources();
    ASSERT_TRUE(start().success());
    platform.lastLaunch().process->finish(std::uint32_t{0});
    ASSERT_TRUE(platform.waitForTasks(5s));
    EXPECT_EQ(resources.ownedThreads.load(), 3);  // returned, still owned
    EXPECT_EQ(manager.stop().value(), StopOutcome::NotRunning);
    EXPECT_EQ(resources.ownedThreads.load(), 0);

    std::shared_ptr<testsupport::FakeProcessState> running;
    {
        CoreManager another{platform, log, clock};
        ASSERT_TRUE(another.start(kBinary, kConfigDir, kConfig, kRequester).success());
        running = platform.lastLaunch().process;
        EXPECT_EQ(resources.ownedThreads.load(), 3);
    }
    EXPECT_EQ(running->terminateCalls(), 1);
    EXPECT_EQ(resources.liveTasks.load(), 0);
    EXPECT_EQ(resources.ownedThreads.load(), 0);
}

// get_status says how the last core of the service's life ended, in the
// words of whoever decided its end: the core itself, a stop (on its Ctrl+C
// or by force after the grace period), a start that replaced it, or the
// service's own stop. A status while a new core runs keeps it.
TEST_F(ManagerTest, LastExitSaysHowTheLastCoreEnded) {
    EXPECT_EQ(manager.status().value(), statusRecord(false, 0, 0));  // no core has ended yet
    using testsupport::FakeProcessState;
    constexpr std::uint32_t kCtrlCExit = 0xC000013A;
    const auto endsOnCtrlC = [](FakeProcessState& core) {
        core.onInterrupt([](FakeProcessState& asked) {
            asked.finish(kCtrlCExit);
            return Error();
        });
    };
    struct Case {
        const char* name;
        std::function<void(FakeProcessState&)> end;
        std::optional<std::int64_t> code;
        CoreEnd ended;
        std::int64_t ranMs;
    };
    const Case cases[] = {
        {"it exited",
         [&](FakeProcessState& core) {
             core.finish(std::uint32_t{3});
             ASSERT_TRUE(
                 logged("warn: ======== CLASH PROCESS EXITED ======== PID " + std::to_string(core.id) + ", code 3"));
         },
         3, CoreEnd::Exited, 2000},
        {"it stopped on its Ctrl+C",
         [&](FakeProcessState& core) {
             endsOnCtrlC(core);
             ASSERT_EQ(manager.stop().value(), StopOutcome::Stopped);
         },
         kCtrlCExit, CoreEnd::Stopped, 2000},
        {"a stop ended it after the grace period",
         [&](FakeProcessState&) {
             auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
             ASSERT_TRUE(platform.awaitTimedWaiter());
             clock.advance(kStopGracePeriod);
             ASSERT_EQ(stopped.get().value(), StopOutcome::Stopped);
         },
         1, CoreEnd::EndedAfterGrace, 7000},
        {"a start replaced it on its Ctrl+C",
         [&](FakeProcessState& core) {
             endsOnCtrlC(core);
             ASSERT_TRUE(start().success());
         },
         kCtrlCExit, CoreEnd::Replaced, 2000},
        // However a replaced core ends, its end is the start's.
        {"a start replaced it by force after the grace period",
         [&](FakeProcessState&) { ASSERT_TRUE(restart().success()); }, 1, CoreEnd::Replaced, 7000},
        // Last: the service's stop refuses every later start.
        {"the service's stop ended it on its Ctrl+C",
         [&](FakeProcessState& core) {
             endsOnCtrlC(core);
             ASSERT_EQ(manager.shutDown().value(), StopOutcome::Stopped);
         },
         kCtrlCExit, CoreEnd::ServiceStopping, 2000},
    };
    std::int64_t wall = kWall;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // After a replacement its successor still runs.
        ASSERT_TRUE(restart().success());
        const auto core = platform.lastLaunch().process;
        clock.advance(2000ms);
        clock.setWall(wall += 100);
        c.end(*core);
        const LastExit last{core->id, c.code, c.ended, wall, c.ranMs};
        if (c.ended == CoreEnd::Replaced) {
            EXPECT_EQ(manager.status().value(), statusRecord(true, platform.lastLaunch().process->id, 0, last));
        } else {
            EXPECT_EQ(manager.status().value(), statusRecord(false, 0, 0, last));
        }
    }
}

// The same manager on a platform that tells of each core's end on its one
// exit-watching thread, as the Win32 platform does for a core in its job.
class ManagerToldExitsTest : public ManagerTest {
protected:
    ManagerToldExitsTest() { platform.tellExits(); }

    int count(const std::string& text) {
        const std::vector<std::string> lines = log.texts();
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
};

// A core that ends by itself is seen to end with no thread of the launch's
// waiting for it: the launch has its two relays only, and the end is logged
// and recorded once, with what the interpreter left ended.
TEST_F(ManagerToldExitsTest, ACoreThatEndsByItselfIsToldWithNoWatcherThread) {
    struct Case {
        Result<std::uint32_t> outcome;
        bool leftover;
        std::string line;
        std::optional<std::int64_t> code;
    };
    const Case cases[] = {
        {std::uint32_t{0}, false, "info: ======== CLASH PROCESS EXITED ======== PID %, code 0 (normal)", 0},
        {std::uint32_t{2}, true, "warn: ======== CLASH PROCESS EXITED ======== PID %, code 2", 2},
        {Error::failure("wait failed: invalid handle"), false,
         "warn: ======== CLASH PROCESS EXITED ======== PID %, error: wait failed: invalid handle", std::nullopt},
    };
    auto& resources = platform.resources();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        ASSERT_TRUE(start().success());
        EXPECT_EQ(resources.ownedThreads.load(), 2);
        EXPECT_EQ(platform.exitWatch().armed(), 1);
        const auto launch = platform.lastLaunch();
        std::string line = c.line;
        line.replace(line.find('%'), 1, std::to_string(launch.process->id));
        if (c.leftover) launch.process->keepLeftover();
        clock.advance(1234ms);
        launch.process->finish(c.outcome);
        ASSERT_TRUE(logged(line));
        ASSERT_TRUE(testsupport::waitUntil([&] { return platform.exitWatch().armed() == 0; }, 5s));
        EXPECT_EQ(count(line), 1);
        const std::string warned =
            "warn: Clash process PID " + std::to_string(launch.process->id) + " left 1 process(es) running; ended them";
        EXPECT_EQ(count(warned), c.leftover ? 1 : 0);
        EXPECT_TRUE(launch.process->allEnded());
        EXPECT_EQ(manager.status().value(),
                  statusRecord(false, 0, 0, LastExit{launch.process->id, c.code, CoreEnd::Exited, kWall, 1234}));
        EXPECT_TRUE(launch.standardOutput->closed());
        EXPECT_TRUE(launch.standardError->closed());
        ASSERT_TRUE(platform.waitForTasks(5s));
        EXPECT_EQ(manager.stop().value(), StopOutcome::NotRunning);  // joins what has returned
        EXPECT_EQ(resources.ownedThreads.load(), 0);
    }
    EXPECT_FALSE(
        hasLine("error: Could not start the Clash exit watcher: "
                "Not enough resources are available to process this command."));
}

// The platform's thread never waits for the state's lock: a stop holding it
// may be waiting for that thread. An end told while a stop holds the lock is
// handed over again until the stop has returned, and then logged once, with
// the interpreter's own outcome, after the stop's lines.
TEST_F(ManagerToldExitsTest, AnEndToldWhileAStopHoldsTheLockIsDoneOnceTheStopReturns) {
    ASSERT_TRUE(start().success());
    const auto process = platform.lastLaunch().process;
    process->keepLeftover();
    // The core is young: the stop waits out its settling time on the test's
    // clock, with the lock held, for as long as the leftover runs.
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    process->finish(std::uint32_t{0});
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform.exitWatch().refusedHandOvers() > 0; }, 5s));
    EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
    const std::string exited = "info: ======== CLASH PROCESS EXITED ======== PID 4100, code 0 (normal)";
    EXPECT_FALSE(hasLine(exited));

    process->endLeftover();
    EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
    ASSERT_TRUE(logged(exited));
    ASSERT_TRUE(testsupport::waitUntil([&] { return platform.exitWatch().armed() == 0; }, 5s));
    EXPECT_EQ(count(exited), 1);
    const std::vector<std::string> lines = log.texts();
    EXPECT_LT(std::find(lines.begin(), lines.end(), "info: Clash stopped successfully"),
              std::find(lines.begin(), lines.end(), exited));
    EXPECT_EQ(manager.status().value(), statusRecord(false, 0, 0, LastExit{4100, 0, CoreEnd::Exited, kWall, 0}));
}

// The service's stop joins the told end as it joined the watcher's thread:
// when it returns, the end is logged and nothing of the launch is left.
// A platform that stops watching drops the hand-off unused, and nothing
// waits for it.
TEST_F(ManagerToldExitsTest, TheServicesStopReturnsWithTheToldEndLoggedOrDropped) {
    auto& resources = platform.resources();
    {
        ASSERT_TRUE(start().success());
        clock.advance(kCoreSettlingTime);
        platform.lastLaunch().process->onInterrupt([](testsupport::FakeProcessState& core) {
            core.finish(std::uint32_t{0});
            return Error{};
        });
        EXPECT_EQ(manager.shutDown().value(), StopOutcome::Stopped);
        EXPECT_EQ(count("info: ======== CLASH PROCESS EXITED ======== PID 4100, code 0 (normal)"), 1);
        EXPECT_EQ(platform.exitWatch().armed(), 0);
        EXPECT_EQ(resources.ownedThreads.load(), 0);
        EXPECT_EQ(
            manager.status().value(),
            statusRecord(false, 0, 0, LastExit{4100, 0, CoreEnd::ServiceStopping, kWall, kCoreSettlingTime.count()}));
    }
    {
        CoreManager another{platform, log, clock};
        ASSERT_TRUE(another.start(kBinary, kConfigDir, kConfig, kRequester).success());
        const auto process = platform.lastLaunch().process;
        platform.exitWatch().stop();
        clock.advance(kCoreSettlingTime);
        process->onInterrupt([](testsupport::FakeProcessState& core) {
            core.finish(std::uint32_t{0});
            return Error{};
        });
        auto stopped = std::async(std::launch::async, [&] { return another.shutDown(); });
        ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(stopped.get().value(), StopOutcome::Stopped);
        EXPECT_FALSE(hasLine("info: ======== CLASH PROCESS EXITED ======== PID " + std::to_string(process->id) +
                             ", code 0 (normal)"));
    }
}

}  // namespace
}  // namespace brimlox
