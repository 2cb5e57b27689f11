#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/command_line.h"
#include "core/core_manager.h"
#include "core/environment.h"
#include "core/fake_core_platform.h"
#include "protocol/records.h"
#include "support/fake_clock.h"
#include "support/recording_sink.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeCorePlatform;
using testing::RecordingSink;

const std::string kBinary = R"(C:\core\bin\core.exe)";
const std::string kConfigDir = R"(C:\core\conf)";
const std::string kConfig = R"(C:\core\conf\config.yaml)";

std::string statusData(bool running, std::int64_t pid, std::int64_t uptime) {
    return encodeClashStatus(ClashStatus{running, pid, uptime});
}

class ManagerTest : public ::testing::Test {
protected:
    ManagerTest() {
        platform.addFile(kBinary);
        platform.addFile(kConfig);
    }
    ~ManagerTest() override {
        // The tasks use the fake and the sink; they must be gone first.
        EXPECT_TRUE(platform.finishAllAndWaitForTasks());
    }

    CommandResult start() { return manager.start(kBinary, kConfigDir, kConfig); }

    bool logged(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        return log.waitFor([&](const RecordingSink::Line& line) { return line.level + ": " + line.message == text; },
                           timeout);
    }
    bool hasLine(const std::string& text) {
        for (const std::string& line : log.texts())
            if (line == text) return true;
        return false;
    }
    std::vector<std::string> linesFrom(const std::string& first) {
        std::vector<std::string> all = log.texts();
        auto at = std::find(all.begin(), all.end(), first);
        return {at, all.end()};
    }

    FakeClock clock;
    RecordingSink log;
    FakeCorePlatform platform{clock};
    CoreManager manager{platform, log, clock};
};

TEST_F(ManagerTest, IdleManagerReportsNoCoreAndStopLogsNothing) {
    EXPECT_EQ(manager.status().data, statusData(false, 0, 0));
    const CommandResult stopped = manager.stop();
    EXPECT_TRUE(stopped.success);
    EXPECT_EQ(stopped.data, kClashNotRunningData);
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(ManagerTest, StartLogsEveryStepAndLaunchesInterpreter) {
    platform.setEnvironment({"Path=C:\\Windows;C:\\tools", "TEMP=C:\\tmp", "SYSTEMROOT=C:\\Windows"});
    const CommandResult result = start();
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.data, statusData(true, 4100, 0));

    const std::vector<std::string> expected = {
        "info: ======== START_CLASH REQUEST RECEIVED ========",
        "info: Current state: running=false, pid=0, cmd=false",
        "info: Step 1: No tracked process to kill",
        "info: Step 2: Checking for orphaned Clash processes: core.exe",
        "info: Step 2: taskkill result: ERROR: no such process.\r\n (error: exit status 128)",
        "info: Step 3: Waiting 500ms for process cleanup...",
        "info: Step 3: Wait complete",
        "info: Step 4: Resetting internal state",
        R"(info: Step 4b: Using cmd.exe wrapper: cmd.exe /c "C:\core\bin\core.exe" -d "C:\core\conf" -f "C:\core\conf\config.yaml")",
        "info: Step 5: Starting Clash process...",
        R"(info: Command: C:\core\bin\core.exe -d C:\core\conf -f C:\core\conf\config.yaml)",
        "info: Step 6: Clash STARTED with NEW PID: 4100",
        "info: ======== MONITORING CLASH OUTPUT ========",
        "info: ======== RETURNING SUCCESS, PID=4100 ========",
    };
    EXPECT_EQ(log.texts(), expected);

    ASSERT_EQ(platform.toolCalls().size(), 1u);
    EXPECT_EQ(platform.toolCalls()[0].program, "taskkill");
    EXPECT_EQ(platform.toolCalls()[0].arguments, (std::vector<std::string>{"/F", "/IM", "core.exe"}));
    EXPECT_EQ(platform.pauses(), (std::vector<std::chrono::milliseconds>{500ms}));

    const CoreLaunchSpec spec = platform.lastLaunch().spec;
    EXPECT_EQ(spec.program, "cmd.exe");
    EXPECT_EQ(
        spec.commandLine,
        R"(cmd.exe /d /v:off /s /c ""C:\core\bin\core.exe" "-d" "C:\core\conf" "-f" "C:\core\conf\config.yaml"")");
    EXPECT_EQ(spec.workingDirectory, kConfigDir);
    EXPECT_EQ(spec.environment, (std::vector<std::string>{"TEMP=C:\\tmp", "SYSTEMROOT=C:\\Windows",
                                                          R"(PATH=C:\core\conf;C:\core\bin;C:\Windows;C:\tools)"}));

    EXPECT_EQ(manager.status().data, statusData(true, 4100, 0));
}

TEST_F(ManagerTest, UptimeCountsWholeSecondsOfMonotonicTime) {
    ASSERT_TRUE(start().success);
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
        EXPECT_EQ(manager.status().data, statusData(true, 4100, c.uptime));
    }
}

TEST_F(ManagerTest, TaskkillOutcomeIsLoggedWithItsOutput) {
    struct Case {
        ToolRun run;
        std::string line;
    };
    const Case cases[] = {
        {{{}, 128, "ERROR: not found.\r\n"},
         "info: Step 2: taskkill result: ERROR: not found.\r\n (error: exit status 128)"},
        {{{}, 65536, ""}, "info: Step 2: taskkill result:  (error: exit status 0x10000)"},
        {{{}, 0, "SUCCESS: killed.\r\n"}, "info: Step 2: taskkill success: SUCCESS: killed.\r\n"},
        {{Error::failure("file not found"), 0, ""}, "info: Step 2: taskkill result:  (error: file not found)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        platform.setToolRun(c.run);
        ASSERT_TRUE(start().success);
        EXPECT_TRUE(hasLine(c.line));
    }
}

TEST_F(ManagerTest, FailedChecksComeAfterEndingTheOldCore) {
    struct Case {
        std::string binary, configDir, config;
        std::string imageName;
        std::string error;
    };
    const Case cases[] = {
        {"", "", "", ".", "Binary not found: "},
        {R"(C:\nowhere\core.exe)", kConfigDir, kConfig, "core.exe", R"(Binary not found: C:\nowhere\core.exe)"},
        {kBinary, kConfigDir, R"(C:\core\conf\missing.yaml)", "core.exe",
         R"(Config not found: C:\core\conf\missing.yaml)"},
        {R"(C:\nowhere\other.exe)", kConfigDir, "", "other.exe", R"(Binary not found: C:\nowhere\other.exe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ASSERT_TRUE(start().success);
        const std::int64_t oldPid = platform.lastLaunch().process->id;
        log.clear();
        const CommandResult result = manager.start(c.binary, c.configDir, c.config);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.data.empty());
        EXPECT_TRUE(
            hasLine("info: Step 1: Killing existing tracked Clash process (PID " + std::to_string(oldPid) + ")"));
        EXPECT_TRUE(hasLine("info: Step 2: Checking for orphaned Clash processes: " + c.imageName));
        EXPECT_TRUE(hasLine("info: Step 4: Resetting internal state"));
        EXPECT_FALSE(hasLine("info: Step 5: Starting Clash process..."));
        EXPECT_EQ(platform.lastLaunch().process->terminateCalls(), 1);
        EXPECT_EQ(manager.status().data, statusData(false, 0, 0));
        // With no command left, the next start has nothing to kill.
        log.clear();
        ASSERT_TRUE(start().success);
        EXPECT_TRUE(hasLine("info: Step 1: No tracked process to kill"));
    }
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
    };
    const Case cases[] = {
        {"copied", true, false, false, false, FileStatus::Missing, true},
        {"existing destination kept", true, true, false, false, FileStatus::Exists, false},
        {"no source", false, false, false, false, FileStatus::Missing, false},
        {"unreadable source", true, false, true, false, FileStatus::Missing, false},
        {"unwritable destination", true, false, false, true, FileStatus::Missing, false},
        {"destination status unknown", true, false, false, false, FileStatus::Unknown, false},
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
        ASSERT_TRUE(caseManager.start(kBinary, kConfigDir, kConfig).success);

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
        EXPECT_TRUE(casePlatform.finishAllAndWaitForTasks());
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

        const CommandResult result = caseManager.start(kBinary, kConfigDir, kConfig);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, c.error);
        const auto texts = caseLog.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(),
                             "error: Step 5: FAILED to start Clash: The directory name is invalid."),
                  c.errorLogged ? 1 : 0);
        EXPECT_EQ(casePlatform.resources().openPipes.load(), 0);
        EXPECT_EQ(caseManager.status().data, statusData(false, 0, 0));
        EXPECT_EQ(caseManager.stop().data, kClashNotRunningData);

        // The command that never launched is no process to kill.
        caseLog.clear();
        casePlatform.failLaunches({});
        (void)caseManager.start(kBinary, kConfigDir, kConfig);
        EXPECT_EQ(caseLog.texts().at(2), "info: Step 1: No tracked process to kill");
        EXPECT_TRUE(casePlatform.finishAllAndWaitForTasks());
    }
}

TEST_F(ManagerTest, LaunchWarningIsLoggedAndTheStartGoesOn) {
    platform.setLaunchWarning("Could not put the core into a job object: access denied");
    ASSERT_TRUE(start().success);
    EXPECT_TRUE(hasLine("warn: Could not put the core into a job object: access denied"));
    EXPECT_EQ(manager.status().data, statusData(true, 4100, 0));
}

TEST_F(ManagerTest, ExitWatcherMarksNotRunningAndLogsTheOutcome) {
    struct Case {
        Result<std::uint32_t> outcome;
        std::string line;
    };
    const Case cases[] = {
        {std::uint32_t{0}, "info: ======== CLASH PROCESS EXITED ======== PID %, code 0 (normal)"},
        {std::uint32_t{2}, "warn: ======== CLASH PROCESS EXITED ======== PID %, code 2"},
        {std::uint32_t{0xC0000005}, "warn: ======== CLASH PROCESS EXITED ======== PID %, code 3221225477"},
        {Error::failure("wait failed: invalid handle"),
         "warn: ======== CLASH PROCESS EXITED ======== PID %, error: wait failed: invalid handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(start().success);
        const auto launch = platform.lastLaunch();
        std::string line = c.line;
        line.replace(line.find('%'), 1, std::to_string(launch.process->id));
        launch.process->finish(c.outcome);
        ASSERT_TRUE(logged(line));
        EXPECT_EQ(manager.status().data, statusData(false, 0, 0));
        EXPECT_TRUE(launch.standardOutput->closed());
        EXPECT_TRUE(launch.standardError->closed());
        EXPECT_TRUE(logged("info: [Clash stdout reader exited]"));
        EXPECT_EQ(manager.stop().data, kClashNotRunningData);
        log.clear();
    }
}

TEST_F(ManagerTest, RelaysCopyCoreOutputIntoTheLog) {
    ASSERT_TRUE(start().success);
    const auto launch = platform.lastLaunch();
    launch.standardOutput->write("Tun device ready\r\nplain line\n");
    launch.standardError->write("TUN failure\n");
    EXPECT_TRUE(logged("info: [TUN ACTIVITY] Tun device ready"));
    EXPECT_TRUE(logged("info: [Clash] plain line"));
    EXPECT_TRUE(logged("warn: [Clash ERR] TUN failure"));
}

TEST_F(ManagerTest, StopGivesGracePeriodThenTerminates) {
    ASSERT_TRUE(start().success);
    const auto process = platform.lastLaunch().process;
    log.clear();
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(logged("info: Stopping Clash process PID 4100"));
    ASSERT_TRUE(platform.awaitTimedWaiter());

    clock.advance(4900ms);
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(process->terminateCalls(), 0);

    clock.advance(100ms);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    const CommandResult result = stopped.get();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.data, kClashStoppedData);
    EXPECT_EQ(process->terminateCalls(), 1);
    EXPECT_EQ(manager.status().data, statusData(false, 0, 0));

    // The watcher waits for the stop's lock, so its line comes after.
    ASSERT_TRUE(logged("warn: ======== CLASH PROCESS EXITED ======== PID 4100, code 1"));
    const auto lines = log.texts();
    const auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(at("info: Stopping Clash process PID 4100"), at("info: Clash stopped successfully"));
    EXPECT_LT(at("info: Clash stopped successfully"),
              at("warn: ======== CLASH PROCESS EXITED ======== PID 4100, code 1"));

    EXPECT_EQ(manager.stop().data, kClashNotRunningData);
}

TEST_F(ManagerTest, StopEndsAtOnceWhenCoreEndsWithinGracePeriod) {
    ASSERT_TRUE(start().success);
    const auto process = platform.lastLaunch().process;
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(logged("info: Stopping Clash process PID 4100"));
    clock.advance(1s);
    process->finish(std::uint32_t{0});
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stopped.get().data, kClashStoppedData);
    EXPECT_EQ(process->terminateCalls(), 0);
}

TEST_F(ManagerTest, StartAfterStopReportsPidZeroAndKillError) {
    ASSERT_TRUE(start().success);
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    ASSERT_EQ(stopped.get().data, kClashStoppedData);
    ASSERT_TRUE(logged("warn: ======== CLASH PROCESS EXITED ======== PID 4100, code 1"));

    log.clear();
    ASSERT_TRUE(start().success);
    const auto lines = log.texts();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], "info: Current state: running=false, pid=0, cmd=true");
    EXPECT_EQ(lines[2], "info: Step 1: Killing existing tracked Clash process (PID 0)");
    EXPECT_EQ(lines[3], "warn: Kill error: process already finished");
    EXPECT_EQ(lines[4], "info: Step 1: Done killing tracked process");
}

TEST_F(ManagerTest, SecondStartReplacesCoreAndOldWatcherKeepsNewRecord) {
    ASSERT_TRUE(start().success);
    const auto first = platform.lastLaunch();
    log.clear();
    const CommandResult second = start();
    ASSERT_TRUE(second.success);
    const auto replacement = platform.lastLaunch();
    EXPECT_NE(first.process->id, replacement.process->id);
    EXPECT_EQ(second.data, statusData(true, replacement.process->id, 0));
    EXPECT_TRUE(hasLine("info: Current state: running=true, pid=4100, cmd=true"));
    EXPECT_TRUE(hasLine("info: Step 1: Killing existing tracked Clash process (PID 4100)"));
    EXPECT_EQ(first.process->terminateCalls(), 1);

    ASSERT_TRUE(logged("warn: ======== CLASH PROCESS EXITED ======== PID 4100, code 1"))
        << ::testing::PrintToString(log.texts());
    EXPECT_EQ(manager.status().data, statusData(true, replacement.process->id, 0));
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(logged("info: Stopping Clash process PID " + std::to_string(replacement.process->id)));
    replacement.process->finish(std::uint32_t{0});
    EXPECT_EQ(stopped.get().data, kClashStoppedData);
}

TEST_F(ManagerTest, StatusDuringStartWaitsAndDescribesNewCore) {
    platform.holdPauses();
    auto started = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(testing::waitUntil([&] { return platform.pauseWaiters() != 0; }, 5s));
    auto status = std::async(std::launch::async, [&] { return manager.status(); });
    EXPECT_EQ(status.wait_for(200ms), std::future_status::timeout);
    platform.releasePauses();
    ASSERT_TRUE(started.get().success);
    EXPECT_EQ(status.get().data, statusData(true, 4100, 0));
}

TEST_F(ManagerTest, CurrentStateLineIsReadWhileAStopHoldsTheLock) {
    ASSERT_TRUE(start().success);
    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(logged("info: Stopping Clash process PID 4100"));
    auto started = std::async(std::launch::async, [&] { return start(); });
    // The opening lines need no lock; the rest of the start waits for the stop.
    ASSERT_TRUE(logged("info: Current state: running=true, pid=4100, cmd=true"));
    EXPECT_EQ(started.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(hasLine("info: Step 1: Killing existing tracked Clash process (PID 4100)"));
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    EXPECT_EQ(stopped.get().data, kClashStoppedData);
    ASSERT_TRUE(started.get().success);
    EXPECT_TRUE(hasLine("info: Step 1: Killing existing tracked Clash process (PID 0)"));
}

TEST_F(ManagerTest, EveryStartAndStopReleasesWhatThePreviousOneHeld) {
    auto& resources = platform.resources();
    ASSERT_TRUE(start().success);
    EXPECT_EQ(resources.liveTasks.load(), 3);
    EXPECT_EQ(resources.openPipes.load(), 2);
    EXPECT_EQ(resources.liveProcessHandles.load(), 1);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(start().success);
        // The old core's tasks end once its process has; the new core's three remain.
        ASSERT_TRUE(logged("info: ======== RETURNING SUCCESS, PID=" +
                           std::to_string(platform.lastLaunch().process->id) + " ========"));
        EXPECT_TRUE(testing::waitUntil([&] { return resources.liveTasks.load() == 3; }, 5s))
            << resources.liveTasks.load();
        EXPECT_EQ(resources.openPipes.load(), 2);
        EXPECT_EQ(resources.liveProcessHandles.load(), 1);
    }

    auto stopped = std::async(std::launch::async, [&] { return manager.stop(); });
    ASSERT_TRUE(platform.awaitTimedWaiter());
    clock.advance(kStopGracePeriod);
    EXPECT_EQ(stopped.get().data, kClashStoppedData);
    EXPECT_TRUE(platform.waitForTasks(5s));
    EXPECT_EQ(resources.openPipes.load(), 0);
    EXPECT_EQ(resources.liveProcessHandles.load(), 0);
}

}  // namespace
}  // namespace brimlox
