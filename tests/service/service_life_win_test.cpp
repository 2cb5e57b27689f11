// The service under the real service manager, from start to stop, with the
// test host built from the service's own code (see service_test_host_win.cpp).
// The shipped executable runs as a service under Wine too (the system tests
// drive it from install to uninstall); these tests keep the host for what it
// alone gives: every log line whole and in order in a file, the sink's close
// among them. Wine's event log keeps nothing, and its eventlog channel cuts a
// record after a few hundred bytes and says nothing of the close.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/service_limits.h"
#include "base/system_error_win.h"
#include "base/text.h"
#include "base/write_all_win.h"
#include "install/service_commands.h"
#include "service/tun_service.h"
#include "support/service_test_support_win.h"
#include "support/win_test_files.h"
#include "wine_event_channel_win.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::RegisteringSystem;
using testsupport::serviceProcessId;
using testsupport::ServiceRemover;
using testsupport::serviceState;
using testsupport::waitForState;

constexpr auto kStateChange = 20s;

std::wstring hostPath() { return testsupport::ownDirectory() + L"\\service_test_host.exe"; }
std::wstring hostLogPath() { return hostPath() + L".log"; }

std::vector<std::string> hostLogLines() {
    // Binary: a CR inside a message stays, as the event record carries it.
    std::ifstream in{std::filesystem::path(hostLogPath()), std::ios::binary};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits until some line of the host's log satisfies `matches`.
template <typename Matches>
bool waitForHostLog(Matches matches, std::chrono::milliseconds timeout) {
    return testsupport::waitUntil(
        [&] {
            const std::vector<std::string> lines = hostLogLines();
            return std::any_of(lines.begin(), lines.end(), matches);
        },
        timeout);
}

bool hostLogHas(const std::string& wanted, std::chrono::milliseconds timeout) {
    return waitForHostLog([&](const std::string& line) { return line == wanted; }, timeout);
}

bool hostLogHasPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
    return waitForHostLog([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout);
}

// Whether `wanted` appears in `lines` in this order, other lines in between.
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    for (const std::string& line : lines)
        if (next < wanted.size() && line == wanted[next]) ++next;
    return next == wanted.size();
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// One request line to the service's pipe and its answer line, or the error.
std::string askPipe(const std::string& request) {
    UniqueFileHandle pipe;
    const bool opened = testsupport::waitUntil(
        [&] {
            pipe.reset(::CreateFileW(LR"(\\.\pipe\brimlox-tun-service)", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
            return pipe.valid();
        },
        10s);
    if (!opened) return "no pipe: " + lastSystemError().message();
    const std::string line = request + "\n";
    if (const Error written = writeAll(pipe.get(), line); written.failed()) return "write failed: " + written.message();
    DWORD done = 0;
    std::string answer;
    char c = 0;
    while (::ReadFile(pipe.get(), &c, 1, &done, nullptr) && done == 1 && c != '\n') answer += c;
    return answer;
}

std::string request(const std::string& command, const std::string& payload = "") {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string text = R"({"command":")" + command + R"(")";
    if (!payload.empty()) text += R"(,"payload":)" + payload;
    return text + R"(,"timestamp":)" + std::to_string(now) + "}";
}

// A copy of the test core under an image name of its own, with a script that
// announces itself and then never ends; by default it ignores Ctrl+C too.
struct CoreFolder {
    explicit CoreFolder(const std::string& scriptText = "ctrl-c-ignore\nout core is up\nwait-forever\n") {
        const std::wstring unique =
            std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
        root = testsupport::ownDirectory() + L"\\life core " + unique;
        const std::wstring bin = root + L"\\bin";
        conf = root + L"\\conf";
        imageName = L"lifecore" + unique + L".exe";
        binary = bin + L"\\" + imageName;
        script = conf + L"\\script.txt";
        ready = ::CreateDirectoryW(root.c_str(), nullptr) && ::CreateDirectoryW(bin.c_str(), nullptr) &&
                ::CreateDirectoryW(conf.c_str(), nullptr) &&
                ::CopyFileW(testCorePath().c_str(), binary.c_str(), TRUE) && writeScript(scriptText);
    }
    ~CoreFolder() { std::filesystem::remove_all(std::filesystem::path(root), ignored); }

    bool writeScript(const std::string& text) const {
        UniqueFileHandle file(
            ::CreateFileW(script.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        return file && ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    std::string payload() const {
        return R"({"binary_path":")" + jsonPath(binary) + R"(","config_dir":")" + jsonPath(conf) +
               R"(","config_path":")" + jsonPath(script) + R"("})";
    }
    static std::string jsonPath(const std::wstring& path) {
        std::string out;
        for (const char c : fromWide(path)) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        return out;
    }
    static std::wstring testCorePath() { return toWide(testsupport::windowsPathOfBuildFile(BRIMLOX_TEST_CORE_EXE)); }

    std::wstring root, conf, imageName, binary, script;
    bool ready = false;
    mutable std::error_code ignored;
};

int processesNamed(const std::wstring& imageName) {
    UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (_wcsicmp(entry.szExeFile, imageName.c_str()) == 0) ++count;
    return count;
}

Error sendControl(DWORD control, SERVICE_STATUS& status) {
    UniqueServiceHandle service = testsupport::openServiceForTest(SERVICE_ALL_ACCESS);
    if (!service) return lastSystemError();
    if (!::ControlService(service.get(), control, &status)) return lastSystemError();
    return {};
}

// A script line for the test core that writes these bytes as they are.
std::string rawOutput(const char* command, std::string_view bytes) {
    std::string line = std::string(command) + " ";
    for (const unsigned char byte : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        line += hex;
    }
    return line + "\n";
}

// Escaped as Wine prints it, with each NUL written as the visible U+2400 the
// sink puts in its place.
std::string shownText(std::string_view message) {
    std::u16string text = utf8ToUtf16(message);
    std::replace(text.begin(), text.end(), u'\0', u'\u2400');
    return testsupport::wineEscaped(text);
}

class ServiceLifeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::DeleteFileW(hostLogPath().c_str());
        RegisteringSystem system(hostPath());
        const Error installed = installService(system);
        ASSERT_FALSE(installed.failed()) << installed.message();
    }

    void startAndWaitForRunning() {
        const Error started = startService(testsupport::realServices());
        ASSERT_FALSE(started.failed()) << started.message();
        ASSERT_TRUE(waitForState(SERVICE_RUNNING, kStateChange));
    }

    ServiceRemover remover_;
};

TEST_F(ServiceLifeTest, ServesThePipeAndReportsStopPendingWhileItStopsTheCore) {
    startAndWaitForRunning();
    EXPECT_EQ(
        askPipe(request("get_version")),
        R"({"success":true,"data":{"service_version":"1.0.0","protocol":2,"commands":["start_clash","stop_clash","get_status","get_version","get_log"]}})");

    const CoreFolder core;
    ASSERT_TRUE(core.ready);
    const std::string started = askPipe(request("start_clash", core.payload()));
    ASSERT_EQ(started.rfind(R"({"success":true,"data":{"running":true,"pid":)", 0), 0u) << started;
    ASSERT_TRUE(hostLogHas("info: [Clash] core is up", 10s)) << joinLines(hostLogLines());
    EXPECT_EQ(processesNamed(core.imageName), 1);

    // Asked for directly: the stop command would return only once stopped.
    SERVICE_STATUS status{};
    const Error stopped = sendControl(SERVICE_CONTROL_STOP, status);
    ASSERT_FALSE(stopped.failed()) << stopped.message();
    // The core ignores the Ctrl+C, so the stop waits out the 5-second grace
    // period before ending it; meanwhile the service manager sees the stop
    // under way, and never running again.
    ASSERT_TRUE(waitForState(SERVICE_STOP_PENDING, kStateChange)) << "state " << serviceState();
    ASSERT_TRUE(hostLogHas("info: Stopping service...", 10s)) << joinLines(hostLogLines());
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(1s);
        const DWORD state = serviceState();
        EXPECT_TRUE(state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED) << state << " after " << i + 1 << " s";
    }
    ASSERT_TRUE(waitForState(SERVICE_STOPPED, kStateChange));

    ASSERT_TRUE(hostLogHas("close: ", 10s)) << joinLines(hostLogLines());
    const std::vector<std::string> lines = hostLogLines();
    EXPECT_TRUE(
        inOrder(lines, {"info: Starting brimlox_tun_service service", "info: Stopping service...",
                        "info: Clash stopped successfully", "info: brimlox_tun_service service stopped", "close: "}))
        << joinLines(lines);
    // No core outlives the service, and the pipe server ended with its process.
    EXPECT_EQ(processesNamed(core.imageName), 0);
    EXPECT_TRUE(testsupport::waitForPipeGone(10s));
}

// The service's own stop is the same stop: a service, which has no console,
// asks the core with a Ctrl+C first, and a core that ends on it ends the
// stop without the grace period.
TEST_F(ServiceLifeTest, ServiceStopAsksTheCoreToEndFirst) {
    startAndWaitForRunning();
    const CoreFolder core("ctrl-c-exit 0 core says goodbye\nout core is up\nwait-forever\n");
    ASSERT_TRUE(core.ready);
    const std::string started = askPipe(request("start_clash", core.payload()));
    ASSERT_EQ(started.rfind(R"({"success":true,"data":{"running":true,"pid":)", 0), 0u) << started;
    ASSERT_TRUE(hostLogHas("info: [Clash] core is up", 10s)) << joinLines(hostLogLines());

    const Error stopped = stopService(testsupport::realServices());
    ASSERT_FALSE(stopped.failed()) << stopped.message();
    ASSERT_TRUE(waitForState(SERVICE_STOPPED, kStateChange));
    ASSERT_TRUE(hostLogHas("close: ", 10s)) << joinLines(hostLogLines());
    const std::vector<std::string> lines = hostLogLines();
    EXPECT_TRUE(inOrder(lines, {"info: Stopping service...", "info: [Clash] core says goodbye",
                                "info: brimlox_tun_service service stopped"}))
        << joinLines(lines);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Ctrl+C"), std::string::npos) << line;
    EXPECT_EQ(processesNamed(core.imageName), 0);
}

// A start that comes while the service stops its core (an uninstall or an
// upgrade while a client starts the core) is not run: it would launch a core
// that nothing stops once the service's process has ended.
TEST_F(ServiceLifeTest, AStartDuringTheServiceStopStartsNoCoreAndNoCoreOutlivesTheService) {
    startAndWaitForRunning();
    const DWORD hostPid = serviceProcessId();
    ASSERT_NE(hostPid, 0u);
    UniqueHandle host(::OpenProcess(SYNCHRONIZE, FALSE, hostPid));
    ASSERT_TRUE(host) << lastSystemError().message();

    const CoreFolder first;  // ignores the Ctrl+C: the stop takes its whole grace period
    const CoreFolder second;
    ASSERT_TRUE(first.ready && second.ready);
    const std::string started = askPipe(request("start_clash", first.payload()));
    ASSERT_EQ(started.rfind(R"({"success":true,"data":{"running":true,"pid":)", 0), 0u) << started;
    ASSERT_TRUE(hostLogHas("info: [Clash] core is up", 10s)) << joinLines(hostLogLines());

    // Asked for directly: the stop command would return only once stopped,
    // when no client can reach the pipe any more.
    SERVICE_STATUS status{};
    ASSERT_FALSE(sendControl(SERVICE_CONTROL_STOP, status).failed());
    ASSERT_TRUE(hostLogHas("info: Stopping service...", 10s)) << joinLines(hostLogLines());
    std::this_thread::sleep_for(1s);
    // Another client, while the pipe still serves: its start waits for the
    // stop, then is answered with a failure (or not at all).
    const std::string late = askPipe(request("start_clash", second.payload()));
    EXPECT_EQ(late.find(R"("success":true)"), std::string::npos) << late;
    if (!late.empty()) {
        EXPECT_EQ(
            late,
            R"({"success":false,"error":"Failed to start Clash: the service is stopping","code":"busy_stopping"})");
    }

    ASSERT_TRUE(waitForState(SERVICE_STOPPED, kStateChange));
    ASSERT_EQ(::WaitForSingleObject(host.get(), 20000), WAIT_OBJECT_0) << "the service's process did not end";
    EXPECT_EQ(processesNamed(first.imageName), 0);
    EXPECT_EQ(processesNamed(second.imageName), 0);
    const std::vector<std::string> lines = hostLogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info: Step 5: Starting Clash process..."), 1) << joinLines(lines);
}

// A service process that dies (a crash, or ended from outside) takes its
// core with it: the service manager's restart would know nothing of it.
TEST_F(ServiceLifeTest, TheCoreEndsWithTheServicesProcess) {
    startAndWaitForRunning();
    const DWORD hostPid = serviceProcessId();
    ASSERT_NE(hostPid, 0u);
    UniqueHandle host(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, hostPid));
    ASSERT_TRUE(host) << lastSystemError().message();

    const CoreFolder core;
    ASSERT_TRUE(core.ready);
    const std::string started = askPipe(request("start_clash", core.payload()));
    ASSERT_EQ(started.rfind(R"({"success":true,"data":{"running":true,"pid":)", 0), 0u) << started;
    ASSERT_TRUE(hostLogHas("info: [Clash] core is up", 10s)) << joinLines(hostLogLines());
    ASSERT_EQ(processesNamed(core.imageName), 1);

    ASSERT_TRUE(::TerminateProcess(host.get(), 9)) << lastSystemError().message();
    ASSERT_EQ(::WaitForSingleObject(host.get(), 10000), WAIT_OBJECT_0);
    const auto ended = std::chrono::steady_clock::now();
    // Bounded generously here; how fast it goes is printed, not judged.
    EXPECT_TRUE(testsupport::waitUntil([&] { return processesNamed(core.imageName) == 0; }, 10s))
        << processesNamed(core.imageName) << " core processes left";
    std::printf(
        "core gone %lld ms after the service's process ended\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count()));
}

// A start that never returns (a system call that hangs, as Wine's
// GetLongPathNameW can) holds the core manager's lock, and the pipe server's
// command thread with it. The service's stop must still end: it gives up on
// the lock, and its watchdog ends the process within the stop's bound, with
// a failure and without reporting stopped; the core's job ends with it. The
// test host holds the start in its step 3 pause while a marker file exists.
TEST_F(ServiceLifeTest, AStopWhileAStartNeverReturnsEndsTheProcessWithinItsBoundAndLeavesNoCore) {
    const std::wstring marker = hostPath() + L".hold-start";
    struct MarkerRemover {
        std::wstring path;
        ~MarkerRemover() { ::DeleteFileW(path.c_str()); }
    } removeMarker{marker};
    startAndWaitForRunning();
    const DWORD hostPid = serviceProcessId();
    ASSERT_NE(hostPid, 0u);
    UniqueHandle host(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, hostPid));
    ASSERT_TRUE(host) << lastSystemError().message();

    const CoreFolder core("ctrl-c-exit 0 core says goodbye\nout core is up\nwait-forever\n");
    ASSERT_TRUE(core.ready);
    const std::string started = askPipe(request("start_clash", core.payload()));
    ASSERT_EQ(started.rfind(R"({"success":true,"data":{"running":true,"pid":)", 0), 0u) << started;
    ASSERT_TRUE(hostLogHas("info: [Clash] core is up", 10s)) << joinLines(hostLogLines());

    {
        UniqueFileHandle created(
            ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(created.valid()) << lastSystemError().message();
    }
    // Answered only by the pipe's end, when the process is gone.
    std::string held;
    std::thread asker([&] { held = askPipe(request("start_clash", core.payload())); });
    struct Joiner {
        std::thread& thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } joinAsker{asker};
    // The second start's pause, where it is held.
    ASSERT_TRUE(testsupport::waitUntil(
        [] {
            const std::vector<std::string> lines = hostLogLines();
            return std::count(lines.begin(), lines.end(), "info: Step 3: Waiting 500ms for process cleanup...") == 2;
        },
        20s))
        << joinLines(hostLogLines());

    // The control itself: the service never reports stopped here, and the
    // stop command may wait for that.
    const auto stopAsked = std::chrono::steady_clock::now();
    SERVICE_STATUS status{};
    const Error stopped = sendControl(SERVICE_CONTROL_STOP, status);
    ASSERT_FALSE(stopped.failed()) << stopped.message();
    const DWORD bound = static_cast<DWORD>(std::chrono::milliseconds(kServiceStopBound + 20s).count());
    ASSERT_EQ(::WaitForSingleObject(host.get(), bound), WAIT_OBJECT_0) << joinLines(hostLogLines());
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stopAsked);
    std::printf("the held service's process ended %lld s after the stop was asked\n",
                static_cast<long long>(took.count()));
    DWORD exitCode = 0;
    ASSERT_TRUE(::GetExitCodeProcess(host.get(), &exitCode));
    EXPECT_EQ(exitCode, kExitStopTimedOut);
    asker.join();
    EXPECT_TRUE(held.empty()) << held;

    const std::vector<std::string> lines = hostLogLines();
    EXPECT_TRUE(inOrder(lines, {"info: Stopping service...",
                                "error: Failed to stop Clash: the core manager's lock was still held by a command "
                                "after 5 seconds",
                                "error: Failed to stop the service within 30 seconds; still busy: the pipe server's "
                                "stop. Ending the process"}))
        << joinLines(lines);
    EXPECT_FALSE(inOrder(lines, {"info: brimlox_tun_service service stopped"})) << joinLines(lines);
    // The held start launched nothing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "info: Step 5: Starting Clash process..."), 1) << joinLines(lines);
    EXPECT_TRUE(testsupport::waitUntil([&] { return processesNamed(core.imageName) == 0; }, 10s))
        << processesNamed(core.imageName) << " core processes left";
}

TEST_F(ServiceLifeTest, InterrogateAnswersAndAUserControlIsLoggedWhole) {
    startAndWaitForRunning();
    SERVICE_STATUS status{};
    const Error interrogated = sendControl(SERVICE_CONTROL_INTERROGATE, status);
    ASSERT_FALSE(interrogated.failed()) << interrogated.message();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // Pre-shutdown too: at shutdown the system then waits for the core's
    // clean-up (Wine never sends it, but the service manager shows it).
    EXPECT_EQ(status.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN));

    const Error controlled = sendControl(128, status);
    ASSERT_FALSE(controlled.failed()) << controlled.message();
    EXPECT_TRUE(hostLogHas("error: Unexpected control request #{128 0 0 {4 261 0 0 0 0 0} 123456}", 10s))
        << joinLines(hostLogLines());
    EXPECT_EQ(serviceState(), static_cast<DWORD>(SERVICE_RUNNING));

    ASSERT_FALSE(stopService(testsupport::realServices()).failed());
    ASSERT_TRUE(waitForState(SERVICE_STOPPED, kStateChange));
    EXPECT_TRUE(hostLogHas("info: Stopping service...", 10s));
}

TEST_F(ServiceLifeTest, APipeThatCannotBeCreatedLeavesTheServiceRunningAndStoppable) {
    // Another process holds the pipe name with its only allowed instance.
    UniqueFileHandle squatter(::CreateNamedPipeW(LR"(\\.\pipe\brimlox-tun-service)", PIPE_ACCESS_DUPLEX,
                                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                                 nullptr));
    ASSERT_TRUE(squatter.valid()) << lastSystemError().message();

    startAndWaitForRunning();
    EXPECT_TRUE(hostLogHasPrefix("error: Failed to create named pipe: ", 10s)) << joinLines(hostLogLines());
    EXPECT_EQ(serviceState(), static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_FALSE(stopService(testsupport::realServices()).failed());
    EXPECT_TRUE(waitForState(SERVICE_STOPPED, kStateChange));
}

TEST_F(ServiceLifeTest, UninstallOfARunningServiceStopsAndRemovesIt) {
    startAndWaitForRunning();
    const Error removed = uninstallService(testsupport::realServices());
    ASSERT_FALSE(removed.failed()) << removed.message();
    EXPECT_TRUE(hostLogHas("info: brimlox_tun_service service stopped", 10s)) << joinLines(hostLogLines());
    EXPECT_TRUE(waitForState(0, kStateChange)) << "still registered, state " << serviceState();
}

TEST_F(ServiceLifeTest, ShutdownStopsLikeStop) {
    startAndWaitForRunning();
    SERVICE_STATUS status{};
    const Error refused = sendControl(SERVICE_CONTROL_SHUTDOWN, status);
    if (refused.failed())
        GTEST_SKIP() << "the service manager does not pass a shutdown control from a program (" << refused.message()
                     << "); shutdown is driven through the host hand-over in service_session_test";
    ASSERT_TRUE(waitForState(SERVICE_STOPPED, kStateChange));
    EXPECT_TRUE(inOrder(hostLogLines(), {"info: Stopping service...", "info: brimlox_tun_service service stopped"}));
}

TEST_F(ServiceLifeTest, StartTwiceAndStopWhenStoppedAreRefusedWithTheirTexts) {
    startAndWaitForRunning();
    EXPECT_EQ(startService(testsupport::realServices()).message(),
              "could not start service: " + systemMessage(ERROR_SERVICE_ALREADY_RUNNING));
    ASSERT_FALSE(stopService(testsupport::realServices()).failed());
    ASSERT_TRUE(waitForState(SERVICE_STOPPED, kStateChange));
    EXPECT_EQ(stopService(testsupport::realServices()).message(),
              "could not stop service: " + systemMessage(ERROR_SERVICE_NOT_ACTIVE));
}

// The event records of the real EventLogSink, as Wine's eventlog channel
// shows them (see wine_event_channel_win.h).
class ServiceEventRecordTest : public ServiceLifeTest {
protected:
    void SetUp() override {
        std::string whyNot;
        channel_ = testsupport::WineEventChannel::find(whyNot);
        if (!channel_) GTEST_SKIP() << whyNot;
        from_ = channel_->end();
        ServiceLifeTest::SetUp();
    }

    // Starts the service, runs a core with `script` and waits until the host
    // has logged `lastCoreLine`; then sends the user control 128, which the
    // service logs as an error, and stops the service. Returns the service's
    // records.
    std::vector<testsupport::ShownRecord> recordsOfALife(const std::string& script, const std::string& lastCoreLine) {
        startAndWaitForRunning();
        const DWORD pid = serviceProcessId();
        EXPECT_NE(pid, 0u);
        const CoreFolder core;
        EXPECT_TRUE(core.ready && core.writeScript(script + "wait-forever\n"));
        const std::string started = askPipe(request("start_clash", core.payload()));
        EXPECT_EQ(started.rfind(R"({"success":true,)", 0), 0u) << started;
        EXPECT_TRUE(hostLogHas(lastCoreLine, 20s)) << joinLines(hostLogLines());

        SERVICE_STATUS status{};
        const Error controlled = sendControl(128, status);
        EXPECT_FALSE(controlled.failed()) << controlled.message();
        EXPECT_TRUE(hostLogHasPrefix("error: Unexpected control request", 10s)) << joinLines(hostLogLines());
        const Error stopped = stopService(testsupport::realServices());
        EXPECT_FALSE(stopped.failed()) << stopped.message();
        EXPECT_TRUE(waitForState(SERVICE_STOPPED, kStateChange));
        // The sink's last record is written before the host logs its close.
        EXPECT_TRUE(hostLogHas("close: ", 10s)) << joinLines(hostLogLines());
        return channel_->records(pid, from_);
    }

    std::optional<testsupport::WineEventChannel> channel_;
    std::size_t from_ = 0;
};

TEST_F(ServiceEventRecordTest, EveryMessageIsOneRecordOfItsLevelsTypeWithItsTextExactly) {
    const std::vector<testsupport::ShownRecord> records = recordsOfALife(
        "out quote \" backslash \\ tab\t caf\xC3\xA9 \xF0\x9F\x98\x80\n"
        "err on standard error\n" +
            rawOutput("outraw", std::string("nul\0inside\n", 11)),
        std::string("info: [Clash] nul\0inside", 24));
    const std::string all = testsupport::describe(records);

    // Chosen messages of every level, the text as Wine escapes it: é as its
    // UTF-16 unit, the emoji as its surrogate pair, a NUL as U+2400.
    const testsupport::ShownRecord expected[] = {
        {"trace", "Starting brimlox_tun_service service"},
        {"trace", R"([Clash] quote \" backslash \\ tab\t caf\00e9 \d83d\de00)"},
        {"warn", "[Clash ERR] on standard error"},
        {"trace", R"([Clash] nul\2400inside)"},
        {"err", "Unexpected control request #{128 0 0 {4 261 0 0 0 0 0} 123456}"},
        {"trace", "brimlox_tun_service service stopped"},
    };
    for (const testsupport::ShownRecord& wanted : expected) {
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [&](const testsupport::ShownRecord& r) {
                                    return r.type == wanted.type && r.text == wanted.text;
                                }),
                  1)
            << wanted.type << " " << wanted.text << "\nin\n"
            << all;
    }

    // And every message the service logged in its life, as the host copied
    // it, is exactly one record of the type of its level: none lost, none
    // doubled, none of another type.
    const std::pair<std::string, std::string> types[] = {{"info: ", "trace"}, {"warn: ", "warn"}, {"error: ", "err"}};
    std::vector<testsupport::ShownRecord> messages;
    for (const std::string& line : hostLogLines()) {
        const auto type =
            std::find_if(std::begin(types), std::end(types), [&](const auto& t) { return line.starts_with(t.first); });
        if (type != std::end(types)) {
            messages.push_back({type->second, line.substr(type->first.size())});
        } else if (!messages.empty() && !line.starts_with("close: ")) {
            messages.back().text += "\n" + line;  // a message of several lines
        }
    }
    std::vector<testsupport::ShownRecord> unmatched = records;
    std::vector<std::string> missing;
    for (const testsupport::ShownRecord& message : messages) {
        const std::string escaped = shownText(message.text);
        const auto found = std::find_if(unmatched.begin(), unmatched.end(), [&](const testsupport::ShownRecord& r) {
            return r.type == message.type && r.shows(escaped);
        });
        if (found == unmatched.end()) {
            missing.push_back(message.type + " " + escaped);
        } else {
            unmatched.erase(found);
        }
    }
    EXPECT_EQ(missing, std::vector<std::string>()) << all;
    EXPECT_EQ(testsupport::describe(unmatched), "");
}

TEST_F(ServiceEventRecordTest, AMessageTooLongForOneRecordArrivesAsConsecutiveContinuedRecords) {
    // A core line of 65000 bytes, each eight of them naming their own offset
    // ("0000000,0000008,..."), so that every record's start shows where in
    // the message it begins.
    std::string line;
    for (std::size_t offset = 0; offset < 65000; offset += 8) {
        char block[9];
        std::snprintf(block, sizeof block, "%07zu,", offset);
        line += block;
    }
    const std::string message = "[Clash ERR] " + line;
    const std::vector<testsupport::ShownRecord> records =
        recordsOfALife("err before the long line\n" + rawOutput("errraw", line + "\n") + "err after the long line\n",
                       "warn: [Clash ERR] after the long line");
    const std::string all = testsupport::describe(records);

    // The event log takes at most 31839 UTF-16 units per insertion string;
    // each record after the first gives 12 of them to "(continued) ".
    constexpr std::size_t kRecordUnits = 31839;
    const std::string continued = "(continued) ";
    std::vector<std::string> pieces = {message.substr(0, kRecordUnits)};
    for (std::size_t begin = kRecordUnits; begin < message.size(); begin += kRecordUnits - continued.size())
        pieces.push_back(continued + message.substr(begin, kRecordUnits - continued.size()));
    ASSERT_EQ(pieces.size(), 3u);

    const auto first = std::find_if(records.begin(), records.end(), [&](const testsupport::ShownRecord& r) {
        return r.text.starts_with("[Clash ERR] 0000000,");
    });
    ASSERT_NE(first, records.end()) << all;
    ASSERT_GE(records.end() - first, 3) << all;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(first[i].type, "warn");
        EXPECT_TRUE(first[i].marked) << first[i].text;
        EXPECT_TRUE(first[i].shows(pieces[i])) << first[i].text << "\nis not the start of\n"
                                               << pieces[i].substr(0, 300);
    }
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const testsupport::ShownRecord& r) { return r.text.starts_with("(continued) "); }),
              2)
        << all;
}

}  // namespace
}  // namespace brimlox
