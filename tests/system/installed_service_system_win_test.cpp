// The shipped executable as an administrator uses it and as the service
// manager runs it: install, start, a client's requests and a core started
// and stopped over the pipe, stop, uninstall; stop and uninstall with a core
// that ignores its Ctrl+C; a start right after each stop, as a client's
// upgrade does; and the administrator's guide's upgrade, stop, replace the
// file, start. The event records are read from Wine's eventlog channel; the
// service's own log is nowhere else.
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

#include "base/service_limits.h"
#include "base/system_error_win.h"
#include "base/text.h"
#include "service/wine_event_channel_win.h"
#include "support/service_test_support_win.h"
#include "support/win_test_files.h"
#include "system_test_support_win.h"

namespace brimlox::testsupport {
namespace {

// Runs an executable with a command, its two streams written to a file:
// `start` may start Wine's service manager, which inherits the caller's
// streams and would hold a pipe open for as long as it runs.
ProgramRun runCommandOf(const std::wstring& program, const std::string& command) {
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
    std::wstring commandLine = L"\"" + program + L"\" " + toWide(command);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << fromWide(program) << ": " << lastSystemError().message();
        return run;
    }
    UniqueHandle processHandle(process.hProcess);
    UniqueHandle threadHandle(process.hThread);
    output.reset();
    input.reset();
    if (::WaitForSingleObject(processHandle.get(), 60000) != WAIT_OBJECT_0) {
        ::TerminateProcess(processHandle.get(), 1);
        ADD_FAILURE() << fromWide(program) << " " << command << " did not end";
    } else {
        ::GetExitCodeProcess(processHandle.get(), &run.status);
    }
    run.out = readWholeFile(outputPath).value_or("");
    ::DeleteFileW(outputPath.c_str());
    return run;
}

void expectCommandOf(const std::wstring& program, const std::string& command, const std::string& successLine) {
    const ProgramRun run = runCommandOf(program, command);
    EXPECT_EQ(run.status, 0u) << command << ": " << run.out;
    EXPECT_EQ(run.out, successLine + "\n") << command;
}

void expectCommand(const std::string& command, const std::string& successLine) {
    expectCommandOf(toWide(serviceExecutable()), command, successLine);
}

// Install's output: its success line, after the one warning Wine 8 gives it.
// Wine's service manager does not know the setting that has the restart
// actions apply to a service that stops itself with a failure (it answers
// 124, ERROR_INVALID_LEVEL), and install says so rather than pass over it.
void expectInstallOf(const std::wstring& program) {
    const ProgramRun run = runCommandOf(program, "install");
    EXPECT_EQ(run.status, 0u) << run.out;
    std::string expected = "Service installed successfully\n";
    if (testsupport::runningUnderWine())
        expected = "Warning: Failed to set recovery after a failed stop: " + systemMessage(ERROR_INVALID_LEVEL) + "\n" +
                   expected;
    EXPECT_EQ(run.out, expected);
}

// A process watched from before a command, so that its end can be seen
// after it (its id alone could name another process by then).
class WatchedProcess {
public:
    explicit WatchedProcess(DWORD id) : process_(::OpenProcess(SYNCHRONIZE, FALSE, id)), id_(id) {
        EXPECT_TRUE(process_.valid()) << "cannot watch process " << id << ": " << lastSystemError().message();
    }
    bool ended() const { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
    DWORD id() const { return id_; }

private:
    UniqueHandle process_;
    DWORD id_;
};

// The time install gave the service at pre-shutdown, in milliseconds; 0 when
// it cannot be read.
DWORD preshutdownTimeoutMs() {
    UniqueServiceHandle service = openServiceForTest(SERVICE_QUERY_CONFIG);
    SERVICE_PRESHUTDOWN_INFO info{};
    DWORD needed = 0;
    if (!service || !::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO,
                                            reinterpret_cast<BYTE*>(&info), sizeof info, &needed))
        return 0;
    return info.dwPreshutdownTimeout;
}

bool eventSourceExists() {
    UniqueKey key;
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                           LR"(SYSTEM\CurrentControlSet\Services\EventLog\Application\brimlox_tun_service)", 0,
                           KEY_READ, key.put()) == ERROR_SUCCESS;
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
    // Install sets the service's time at pre-shutdown; start returns once the
    // service runs.
    void installAndStart() {
        expectInstallOf(toWide(serviceExecutable()));
        EXPECT_EQ(preshutdownTimeoutMs(), static_cast<DWORD>(std::chrono::milliseconds(kPreshutdownTimeout).count()));
        expectCommand("start", "Service started successfully");
        ASSERT_EQ(serviceState(), static_cast<DWORD>(SERVICE_RUNNING));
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
    // Pre-shutdown too, so that at shutdown the system waits for the core's
    // clean-up. Wine never sends it; what the service does on it is tested
    // natively.
    {
        const UniqueServiceHandle service = testsupport::openServiceForTest(SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        ASSERT_TRUE(service && ::QueryServiceStatus(service.get(), &status)) << lastSystemError().message();
        EXPECT_EQ(status.dwControlsAccepted,
                  static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN));
    }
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

    const WatchedProcess service(pid);
    expectCommand("stop", "Service stopped successfully");
    EXPECT_EQ(serviceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(service.ended());
    expectCommand("uninstall", "Service uninstalled successfully");
    EXPECT_EQ(serviceState(), 0u) << "still registered";
    EXPECT_FALSE(eventSourceExists());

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
    EXPECT_EQ(serviceState(), static_cast<DWORD>(SERVICE_STOPPED));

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
        ASSERT_EQ(serviceState(), static_cast<DWORD>(SERVICE_STOPPED));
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

// The core's own process id, from the line the test core's print-pid writes
// to the event log; 0 until that line has come.
DWORD corePidFrom(const std::vector<ShownRecord>& records) {
    constexpr std::string_view kPrefix = "[Clash] pid ";
    for (const ShownRecord& record : records)
        if (record.text.starts_with(kPrefix)) return std::stoul(record.text.substr(kPrefix.size()));
    return 0;
}

// A core that ignores its Ctrl+C, so that its stop takes the whole grace and
// the job ends it; started through the installed service. Returns the core's
// process id, 0 when it did not start.
DWORD startStubbornCore(const CoreCopy& core, WineEventChannel& channel, DWORD servicePid, std::size_t from) {
    const ProgramRun started =
        runToEnd(clientExecutable(), {"start", fromWide(core.binary), fromWide(core.conf), fromWide(core.script)});
    EXPECT_EQ(started.status, 0u) << started.out << started.err;
    DWORD corePid = 0;
    const bool announced = waitUntil(
        [&] {
            const std::vector<ShownRecord> records = channel.records(servicePid, from);
            corePid = corePidFrom(records);
            return corePid != 0 && hasRecord(records, "trace", "[Clash] ignoring its Ctrl+C");
        },
        kEventually);
    EXPECT_TRUE(announced) << describe(channel.records(servicePid, from));
    return announced ? corePid : 0;
}

const char* const kStubbornCoreScript = "print-pid\nctrl-c-ignore\nout ignoring its Ctrl+C\nwait-forever\n";

// Stop returns once the service has stopped and its process has ended, even
// when the core takes its whole grace; a start right after it succeeds, and
// returns once the new process runs.
TEST_F(InstalledExecutableTest, StopReturnsOnceEverythingHasEndedAndAStartAtOnceSucceeds) {
    installAndStart();
    const DWORD pid = serviceProcessId();
    ASSERT_NE(pid, 0u);
    const CoreCopy core(kStubbornCoreScript);
    ASSERT_TRUE(core.ready);
    const DWORD corePid = startStubbornCore(core, *channel_, pid, from_);
    ASSERT_NE(corePid, 0u);
    const WatchedProcess service(pid);
    const WatchedProcess coreProcess(corePid);

    expectCommand("stop", "Service stopped successfully");
    EXPECT_EQ(serviceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(service.ended()) << "the service's process still runs";
    EXPECT_TRUE(coreProcess.ended()) << "the core still runs";

    expectCommand("start", "Service started successfully");
    EXPECT_EQ(serviceState(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(serviceProcessId(), pid);
    const Result<std::string> version = versionFromTheService(20s);
    ASSERT_TRUE(version.ok()) << version.error().message();
    EXPECT_EQ(*version, kVersionResponse);
}

// Uninstall with a core running returns once nothing of the service runs and
// the service manager no longer knows it; the event source goes last.
TEST_F(InstalledExecutableTest, UninstallWithACoreRunningReturnsOnceNothingOfItRunsOrIsKnown) {
    installAndStart();
    const DWORD pid = serviceProcessId();
    ASSERT_NE(pid, 0u);
    const CoreCopy core(kStubbornCoreScript);
    ASSERT_TRUE(core.ready);
    const DWORD corePid = startStubbornCore(core, *channel_, pid, from_);
    ASSERT_NE(corePid, 0u);
    const WatchedProcess service(pid);
    const WatchedProcess coreProcess(corePid);

    expectCommand("uninstall", "Service uninstalled successfully");
    EXPECT_EQ(serviceState(), 0u) << "the service manager still knows the service";
    EXPECT_TRUE(service.ended()) << "the service's process still runs";
    EXPECT_TRUE(coreProcess.ended()) << "the core still runs";
    EXPECT_FALSE(eventSourceExists());
    EXPECT_TRUE(hasRecord(channel_->records(pid, from_), "trace", "brimlox_tun_service service stopped"))
        << describe(channel_->records(pid, from_));
}

// The administrator's guide's upgrade, run as written with the shipped
// executable installed from a folder of its own: stop, replace the file (here
// with the release's stripped copy, another file of the same program), start;
// the new file's process serves.
TEST_F(InstalledExecutableTest, TheUpgradeRecipeStopReplaceTheFileStartServesFromTheNewFile) {
    const std::filesystem::path folder =
        std::filesystem::path(ownDirectory()) /
        (L"upgrade " + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64()));
    std::filesystem::create_directories(folder);
    const std::wstring installed = (folder / L"brimlox-tun-service.exe").wstring();
    const std::wstring newFile = toWide(windowsPathOfBuildFile(BRIMLOX_RELEASE_SERVICE_EXE));
    ASSERT_TRUE(::CopyFileW(toWide(serviceExecutable()).c_str(), installed.c_str(), TRUE))
        << lastSystemError().message();
    const std::optional<std::string> newBytes = readWholeFile(newFile);
    ASSERT_TRUE(newBytes.has_value()) << fromWide(newFile);
    ASSERT_NE(readWholeFile(installed), newBytes) << "the new file must differ from the installed one";

    expectInstallOf(installed);
    expectCommandOf(installed, "start", "Service started successfully");
    const DWORD oldPid = serviceProcessId();
    ASSERT_NE(oldPid, 0u);
    ASSERT_TRUE(versionFromTheService(20s).ok());

    expectCommandOf(installed, "stop", "Service stopped successfully");
    // A file whose process still runs cannot be replaced: stop waited for it.
    ASSERT_TRUE(::CopyFileW(newFile.c_str(), installed.c_str(), FALSE)) << lastSystemError().message();
    expectCommandOf(installed, "start", "Service started successfully");

    const DWORD newPid = serviceProcessId();
    EXPECT_NE(newPid, 0u);
    EXPECT_NE(newPid, oldPid);
    const Result<std::string> version = versionFromTheService(20s);
    ASSERT_TRUE(version.ok()) << version.error().message();
    EXPECT_EQ(*version, kVersionResponse);
    EXPECT_EQ(readWholeFile(installed), newBytes);

    expectCommandOf(installed, "uninstall", "Service uninstalled successfully");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace brimlox::testsupport
