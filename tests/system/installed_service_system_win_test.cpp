// The shipped executable as an administrator uses it and as the service
// manager runs it: install, start, a client's requests and a core started
// and stopped over the pipe, stop, uninstall; and a start right after each
// stop, as a client's upgrade does. The event records are read from Wine's
// eventlog channel; the service's own log is nowhere else.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/system_error_win.h"
#include "base/text.h"
#include "service/wine_event_channel_win.h"
#include "support/service_test_support_win.h"
#include "support/win_test_files.h"
#include "system_test_support_win.h"

namespace brimlox::testsupport {
namespace {

// Runs the service executable with a command, its two streams written to a
// file: `start` may start Wine's service manager, which inherits the
// caller's streams and would hold a pipe open for as long as it runs.
ProgramRun runServiceCommand(const std::string& command) {
    const std::wstring outputPath = ownDirectory() + L"\\service-command-" + std::to_wstring(::GetCurrentProcessId()) +
                                    L"-" + std::to_wstring(::GetTickCount64()) + L".txt";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueFileHandle output(::CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    UniqueFileHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr));
    ProgramRun run;
    if (!output || !input) {
        ADD_FAILURE() << "cannot open the command's files: " << lastSystemError().message();
        return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    const std::wstring program = toWide(serviceExecutable());
    std::wstring commandLine = L"\"" + program + L"\" " + toWide(command);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << serviceExecutable() << ": " << lastSystemError().message();
        return run;
    }
    UniqueHandle processHandle(process.hProcess);
    UniqueHandle threadHandle(process.hThread);
    output.reset();
    input.reset();
    if (::WaitForSingleObject(processHandle.get(), 60000) != WAIT_OBJECT_0) {
        ::TerminateProcess(processHandle.get(), 1);
        ADD_FAILURE() << serviceExecutable() << " " << command << " did not end";
    } else {
        ::GetExitCodeProcess(processHandle.get(), &run.status);
    }
    run.out = readWholeFile(outputPath).value_or("");
    ::DeleteFileW(outputPath.c_str());
    return run;
}

void expectCommand(const std::string& command, const std::string& successLine) {
    const ProgramRun run = runServiceCommand(command);
    EXPECT_EQ(run.status, 0u) << command << ": " << run.out;
    EXPECT_EQ(run.out, successLine + "\n") << command;
}

// A get_version answered by the process the service manager runs for the
// service, which the client checks before it sends anything.
Result<std::string> versionFromTheService(std::chrono::milliseconds patience) {
    Result<SystemClient> client = connectToService(ExpectedServer::InstalledService, patience);
    if (client.failed()) return client.error();
    return client->request(request("get_version"), 10s);
}

// A copy of the test core in a folder of its own, with a script that by
// default announces itself and then waits to be stopped.
struct CoreCopy {
    explicit CoreCopy(const std::string& scriptText = "out installed core is up\nwait-forever\n") {
        root = ownDirectory() + L"\\installed core " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
               std::to_wstring(::GetTickCount64());
        conf = root + L"\\conf";
        binary = root + L"\\installedcore.exe";
        script = conf + L"\\script.txt";
        ready = ::CreateDirectoryW(root.c_str(), nullptr) && ::CreateDirectoryW(conf.c_str(), nullptr) &&
                ::CopyFileW(toWide(testCoreExecutable()).c_str(), binary.c_str(), TRUE) &&
                writeWholeFile(script, scriptText);
    }
    ~CoreCopy() { std::filesystem::remove_all(std::filesystem::path(root), ignored); }

    std::wstring root, conf, binary, script;
    bool ready = false;
    std::error_code ignored;
};

bool hasRecord(const std::vector<ShownRecord>& records, const std::string& type, const std::string& text) {
    return std::any_of(records.begin(), records.end(),
                       [&](const ShownRecord& record) { return record.type == type && record.text == text; });
}

std::ptrdiff_t positionOf(const std::vector<ShownRecord>& records, const std::string& text) {
    return std::find_if(records.begin(), records.end(),
                        [&](const ShownRecord& record) { return record.text == text; }) -
           records.begin();
}

class InstalledExecutableTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        channel_ = WineEventChannel::find(whyNot);
        if (!channel_) GTEST_SKIP() << whyNot;
        from_ = channel_->end();
    }

    // Installed and started with the executable's own commands, serving.
    void installAndStart() {
        expectCommand("install", "Service installed successfully");
        expectCommand("start", "Service started successfully");
        ASSERT_TRUE(waitForState(SERVICE_RUNNING, 20s));
        const Result<std::string> version = versionFromTheService(20s);
        ASSERT_TRUE(version.ok()) << version.error().message();
        EXPECT_EQ(*version, kVersionResponse);
    }

    ServiceRemover remover_;
    std::optional<WineEventChannel> channel_;
    std::size_t from_ = 0;
};

TEST_F(InstalledExecutableTest, RunsAsAServiceFromInstallToUninstall) {
    installAndStart();
    const DWORD pid = serviceProcessId();
    ASSERT_NE(pid, 0u);

    const CoreCopy core;
    ASSERT_TRUE(core.ready);
    const ProgramRun started =
        runToEnd(clientExecutable(), {"start", fromWide(core.binary), fromWide(core.conf), fromWide(core.script)});
    EXPECT_EQ(started.status, 0u) << started.out << started.err;
    EXPECT_TRUE(started.out.starts_with(R"({"success":true,"data":{"running":true,"pid":)")) << started.out;
    ASSERT_TRUE(waitUntil(
        [&] { return hasRecord(channel_->records(pid, from_), "trace", "[Clash] installed core is up"); }, 20s))
        << describe(channel_->records(pid, from_));
    const ProgramRun stopped = runToEnd(clientExecutable(), {"stop"});
    EXPECT_EQ(stopped.status, 0u) << stopped.err;
    EXPECT_EQ(stopped.out, R"({"success":true,"data":{"message":"Clash stopped"}})"
                           "\n");

    expectCommand("stop", "Service stopped successfully");
    ASSERT_TRUE(waitForState(SERVICE_STOPPED, 30s));
    expectCommand("uninstall", "Service uninstalled successfully");
    EXPECT_EQ(serviceState(), 0u) << "still registered";

    const std::vector<ShownRecord> records = channel_->records(pid, from_);
    const std::string all = describe(records);
    const std::string wanted[] = {
        "Starting brimlox_tun_service service",
        R"(IPC server listening on \\\\.\\pipe\\brimlox-tun-service)",
        "[Clash] installed core is up",
        "Clash stopped successfully",
        "Stopping service...",
        "brimlox_tun_service service stopped",
    };
    for (const std::string& text : wanted) EXPECT_TRUE(hasRecord(records, "trace", text)) << text << "\nin\n" << all;
    EXPECT_LT(positionOf(records, "Starting brimlox_tun_service service"),
              positionOf(records, R"(IPC server listening on \\\\.\\pipe\\brimlox-tun-service)"));
    EXPECT_LT(positionOf(records, "Stopping service..."), positionOf(records, "brimlox_tun_service service stopped"));
    EXPECT_FALSE(std::any_of(records.begin(), records.end(), [](const ShownRecord& r) { return r.type == "err"; }))
        << all;
}

// The count at the head of a record that tells of the core's lines held back
// ("1,234 lines of the core's output were not written to the event log ..."),
// or nothing for any other record.
std::optional<long long> heldBackCount(const std::string& text) {
    const std::size_t end = text.find(" lines of the core's output were not written to the event log");
    if (end == std::string::npos || end == 0) return std::nullopt;
    long long count = 0;
    for (std::size_t at = 0; at < end; ++at) {
        if (text[at] == ',') continue;
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        count = count * 10 + (text[at] - '0');
    }
    return count;
}

// A core that prints far more than the event log may take, run by the
// service the service manager started: the records of its lines stay within
// the budget (the first 1,000, then a burst and 2 a second), the records of
// what was held back account for every other line, and get_log still has the
// core's last line.
TEST_F(InstalledExecutableTest, AFloodingCoreStaysWithinTheEventLogBudgetAndGetLogHasItsLastLine) {
    constexpr long long kFloodLines = 6000;
    installAndStart();
    const DWORD pid = serviceProcessId();
    ASSERT_NE(pid, 0u);

    const CoreCopy core("flood " + std::to_string(kFloodLines) + " a line of the flood\nout the core's last line\n" +
                        "wait-forever\n");
    ASSERT_TRUE(core.ready);
    const auto startedAt = std::chrono::steady_clock::now();
    const ProgramRun started =
        runToEnd(clientExecutable(), {"start", fromWide(core.binary), fromWide(core.conf), fromWide(core.script)});
    ASSERT_EQ(started.status, 0u) << started.out << started.err;

    std::string log;
    ASSERT_TRUE(waitUntil(
        [&] {
            Result<SystemClient> client = connectToService(ExpectedServer::InstalledService, 10s);
            if (client.failed()) return false;
            const Result<std::string> answer = client->request(request("get_log"), 10s);
            log = answer.ok() ? *answer : answer.error().message();
            return log.find(R"("text":"[Clash] the core's last line")") != std::string::npos;
        },
        kEventually))
        << log;
    const ProgramRun stopped = runToEnd(clientExecutable(), {"stop"});
    EXPECT_EQ(stopped.status, 0u) << stopped.err;
    const auto ranFor = std::chrono::steady_clock::now() - startedAt;
    // The closing count comes when the core's output has ended.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<ShownRecord> records = channel_->records(pid, from_);
            return std::any_of(records.begin(), records.end(),
                               [](const ShownRecord& r) { return heldBackCount(r.text).has_value(); }) &&
                   hasRecord(records, "trace", "Clash stopped successfully");
        },
        kEventually))
        << describe(channel_->records(pid, from_));
    expectCommand("stop", "Service stopped successfully");
    ASSERT_TRUE(waitForState(SERVICE_STOPPED, 30s));

    long long written = 0, reported = 0;
    for (const ShownRecord& record : channel_->records(pid, from_)) {
        if (record.text.starts_with("[Clash] ")) ++written;
        if (const auto held = heldBackCount(record.text)) reported += *held;
    }
    std::cout << written << " of the core's lines written to the event log, " << reported << " reported held back\n";
    // The core printed its flood and its last line.
    EXPECT_EQ(written + reported, kFloodLines + 1) << written << " written, " << reported << " reported held back";
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(ranFor).count() + 1;
    EXPECT_GE(written, 1000);
    EXPECT_LE(written, 1000 + 200 + 2 * seconds) << "in " << seconds << " s";
}

// A client's upgrade stops the service and starts it again at once. Stopped
// means the old process has let go of the pipe, so at that moment nobody
// serves it, and the new process serves every time.
TEST_F(InstalledExecutableTest, AStartRightAfterEachStopFindsThePipeFreeAndServes) {
    installAndStart();
    constexpr int kRounds = 5;
    std::chrono::milliseconds worst{0};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const DWORD oldPid = serviceProcessId();
        ASSERT_NE(oldPid, 0u);
        const Error stopping = stopService(realServices());
        ASSERT_FALSE(stopping.failed()) << stopping.message();
        ASSERT_TRUE(waitUntil([] { return serviceState() == SERVICE_STOPPED; }, 30s, 1ms));
        // Nothing may serve the name once stopped has been reported.
        const BOOL instanceWaiting = ::WaitNamedPipeW(LR"(\\.\pipe\brimlox-tun-service)", 1);
        const DWORD why = ::GetLastError();
        EXPECT_FALSE(instanceWaiting) << "the stopped process still serves the pipe";
        if (!instanceWaiting) {
            EXPECT_EQ(why, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << systemMessage(why);
        }

        const auto startedAt = std::chrono::steady_clock::now();
        const Error starting = startService(realServices());
        ASSERT_FALSE(starting.failed()) << starting.message();
        const Result<std::string> version = versionFromTheService(20s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt);
        ASSERT_TRUE(version.ok()) << version.error().message();
        EXPECT_EQ(*version, kVersionResponse);
        EXPECT_NE(serviceProcessId(), oldPid);
        worst = std::max(worst, took);
    }
    std::cout << "a new process served " << kRounds << " times; from the start to its first answer took "
              << worst.count() << " ms at worst\n";
    RecordProperty("worst_start_to_first_answer_ms", static_cast<int>(worst.count()));
}

}  // namespace
}  // namespace brimlox::testsupport
