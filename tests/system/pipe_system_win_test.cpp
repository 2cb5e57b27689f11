// The real executable in debug mode, reached over the real pipe name by real
// clients: what every kind of request line gets back, how lines may be framed,
// what clients that misbehave leave behind, and how connections share the core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_limits.h"
#include "base/system_error_win.h"
#include "core/console_interrupt_win.h"
#include "protocol/records.h"
#include "support/pipe_instances_win.h"
#include "support/wait_until.h"
#include "system_test_support_win.h"

namespace brimlox::testsupport {
namespace {

struct LineCase {
    const char* name;
    std::string line;      // sent with a line feed after it
    std::string expected;  // the whole response, or its beginning when prefixOnly
    bool prefixOnly = false;
};

std::vector<LineCase> responseCases() {
    const std::int64_t now = nowSeconds();
    const std::string ts = std::to_string(now);
    return {
        {"get_version", request("get_version"), kVersionResponse},
        {"get_status without a core", request("get_status"), kIdleStatusResponse},
        {"stop_clash without a core", request("stop_clash"), kNotRunningResponse},
        {"line ending in CRLF", request("get_version") + "\r", kVersionResponse},
        {"keys in other cases, extra key", R"({"Command":"get_version","TIMESTAMP":)" + ts + R"(,"id":7})",
         kVersionResponse},
        {"empty line", "", R"({"success":false,"error":"Invalid request: )", true},
        {"white space only", " \t\r", R"({"success":false,"error":"Invalid request: )", true},
        {"two values on a line", request("get_version") + " {}", R"({"success":false,"error":"Invalid request: )",
         true},
        {"timestamp as a string", R"({"command":"get_version","timestamp":")" + ts + R"("})",
         R"({"success":false,"error":"Invalid request: )", true},
        {"timestamp with a fraction", R"({"command":"get_version","timestamp":)" + ts + ".5}",
         R"({"success":false,"error":"Invalid request: )", true},
        {"null", "null", kStalePrefix, true},
        {"no timestamp", R"({"command":"get_version"})", kStalePrefix, true},
        {"stale unknown command", requestAt("bogus", now - 3600), kStalePrefix, true},
        {"timestamp in milliseconds", requestAt("get_version", now * 1000), kStalePrefix, true},
        {"smallest timestamp", requestAt("get_version", std::numeric_limits<std::int64_t>::min()), kStalePrefix, true},
        {"largest timestamp", requestAt("get_version", std::numeric_limits<std::int64_t>::max()), kStalePrefix, true},
        {"unknown command", request("bogus"),
         R"({"success":false,"error":"Unknown command: bogus","code":"unknown_command"})"},
        {"miscased command", request("GET_STATUS"),
         R"({"success":false,"error":"Unknown command: GET_STATUS","code":"unknown_command"})"},
        {"missing command", R"({"timestamp":)" + ts + "}",
         R"({"success":false,"error":"Unknown command: ","code":"unknown_command"})"},
        {"command needing escapes", request("<b>&amp;"),
         R"({"success":false,"error":"Unknown command: \u003cb\u003e\u0026amp;","code":"unknown_command"})"},
        {"start_clash without payload", request("start_clash"), R"({"success":false,"error":"Invalid payload: )", true},
    };
}

bool matches(const std::string& response, const LineCase& c) {
    return c.prefixOnly ? response.starts_with(c.expected) : response == c.expected;
}

class PipeSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = DebugService::start();
        ASSERT_TRUE(service_);
    }
    std::optional<DebugService> service_;
};

TEST_F(PipeSystemTest, EveryKindOfLineGetsItsResponseAndFailedRequestsLogNothing) {
    SystemClient client = service_->connect();
    for (const LineCase& c : responseCases()) {
        SCOPED_TRACE(c.name);
        Result<std::string> response = client.request(c.line, 10s);
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_TRUE(matches(*response, c)) << *response;
    }
    // start_clash without payload logs its raw payload and the parse failure;
    // nothing else above leaves a line. The service's output reaches us on
    // its own pipe, after the response may have: wait for the last line, and
    // every earlier request's line would have come before it.
    ASSERT_TRUE(service_->process().waitForOutput("Failed to parse payload: unexpected end of JSON input\n", 10s))
        << service_->logSinceBanner();
    const std::string log = service_->logSinceBanner();
    EXPECT_TRUE(
        log.starts_with("brimlox_tun_service.info(1): Received start_clash payload (raw): \n"
                        "brimlox_tun_service.error(1): Failed to parse payload: "))
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(PipeSystemTest, FreshnessWindowEdgesAreInclusive) {
    SystemClient client = service_->connect();
    // The service reads its clock between our two readings; only when both
    // fall in the same second do we know which second it judged by. On a busy
    // machine a round may straddle a second: take another.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        std::this_thread::sleep_for(1s - (sinceEpoch % 1s) + 20ms);
        const std::int64_t now = nowSeconds();
        const std::pair<std::int64_t, std::string> cases[] = {{now - 30, kVersionResponse},
                                                              {now + 5, kVersionResponse},
                                                              {now - 31, staleResponseAt(now)},
                                                              {now + 6, staleResponseAt(now)}};
        std::string batch;
        for (const auto& [timestamp, expected] : cases) batch += requestAt("get_version", timestamp) + "\n";
        ASSERT_FALSE((client.send(batch)).failed());
        std::vector<std::string> responses;
        for (std::size_t i = 0; i < std::size(cases); ++i) responses.push_back(client.readLine(10s).value());
        if (nowSeconds() != now) continue;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].first - now);
            EXPECT_EQ(responses[i], cases[i].second);
        }
        return;
    }
    FAIL() << "no round of requests was answered within the second it began";
}

TEST_F(PipeSystemTest, UndecodablePayloadLogsTheRawTextOnceThenTheFailure) {
    SystemClient client = service_->connect();
    const std::string payload = R"("{\"binary_path\":\"C:\\\\core.exe\"}")";  // an object inside a string
    const std::string line =
        R"({"command":"start_clash","payload":)" + payload + R"(,"timestamp":)" + std::to_string(nowSeconds()) + "}";
    const std::string response = client.request(line, 10s).value();
    ASSERT_TRUE(response.starts_with(R"({"success":false,"error":"Invalid payload: )")) << response;

    const std::string prefix = R"({"success":false,"error":"Invalid payload: )";
    const std::string suffix = R"(","code":"bad_payload"})";
    ASSERT_TRUE(response.ends_with(suffix)) << response;
    const std::string description = response.substr(prefix.size(), response.size() - prefix.size() - suffix.size());
    ASSERT_FALSE(description.empty());
    // The log names the same fault as the response (compared where the
    // response needed no JSON escapes), and the payload once, in the first line.
    if (description.find('\\') == std::string::npos) {
        ASSERT_TRUE(service_->process().waitForOutput("Failed to parse payload: " + description + "\n",
                                                      testsupport::kEventually))
            << service_->logSinceBanner();
        EXPECT_EQ(service_->logSinceBanner(),
                  "brimlox_tun_service.info(1): Received start_clash payload (raw): " + payload +
                      "\nbrimlox_tun_service.error(1): Failed to parse payload: " + description + "\n");
    } else {
        ASSERT_TRUE(service_->process().waitForOutput("Failed to parse payload: ", testsupport::kEventually))
            << service_->logSinceBanner();
        const std::string log = service_->logSinceBanner();
        EXPECT_TRUE(log.starts_with("brimlox_tun_service.info(1): Received start_clash payload (raw): " + payload +
                                    "\nbrimlox_tun_service.error(1): Failed to parse payload: "))
            << log;
    }
}

TEST_F(PipeSystemTest, SplitWritesAndSeveralRequestsPerWriteAreFramedByLineFeedsAlone) {
    SystemClient client = service_->connect();
    const std::string version = request("get_version");
    for (const std::string& piece :
         {version.substr(0, 7), version.substr(7, 9), version.substr(16), std::string("\n")}) {
        ASSERT_FALSE((client.send(piece)).failed());
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(client.readLine(10s).value(), kVersionResponse);

    ASSERT_TRUE(
        client.send(request("stop_clash") + "\n" + request("get_version") + "\r\n" + request("get_status") + "\n")
            .ok());
    EXPECT_EQ(client.readLine(10s).value(), kNotRunningResponse);
    EXPECT_EQ(client.readLine(10s).value(), kVersionResponse);
    EXPECT_EQ(client.readLine(10s).value(), kIdleStatusResponse);
}

TEST_F(PipeSystemTest, ClientsThatLeaveEarlyLeaveNoLogLineAndTheNextIsServed) {
    { SystemClient leavesAtOnce = service_->connect(); }
    {
        SystemClient halfALine = service_->connect();
        ASSERT_FALSE((halfALine.send(R"({"command":"get_ver)")).failed());
    }
    {
        SystemClient neverReads = service_->connect();
        ASSERT_FALSE((neverReads.send(request("get_version") + "\n")).failed());
    }
    SystemClient next = service_->connect();
    EXPECT_EQ(next.request(request("get_version"), 10s).value(), kVersionResponse);
    // The leavers' connections are over once only the waiting instances and
    // this client's remain; only then has everything they could log been logged.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::pipeInstances(next.nativeHandle()) == testsupport::kListeningInstances + 1; }, 10s))
        << testsupport::pipeInstances(next.nativeHandle());
    EXPECT_EQ(service_->logSinceBanner(), "");
}

TEST_F(PipeSystemTest, SilentClientIsClosedAfterThirtySecondsWithAWarning) {
    SystemClient silent = service_->connect();
    const auto started = std::chrono::steady_clock::now();
    Result<std::string> line = silent.readLine(45s);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(line.ok()) << *line;
    EXPECT_EQ(line.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE)) << line.error().message();
    EXPECT_GE(waited, 29s);
    const std::string warning =
        "brimlox_tun_service.warn(1): Failed to read request: Pipe IO timed out waiting for "
        "'\\\\.\\pipe\\brimlox-tun-service'\n";
    // The warning is written once the closed read's end has come back through
    // the port, which a loaded machine can hold up for seconds.
    const bool warned = service_->process().waitForOutput(warning, testsupport::kEventually);
    ASSERT_TRUE(warned) << service_->logSinceBanner();
    EXPECT_EQ(service_->logSinceBanner(), warning);
    // The server goes on serving.
    SystemClient next = service_->connect();
    EXPECT_EQ(next.request(request("get_version"), 10s).value(), kVersionResponse);
}

// A private copy of the test core, so that the start's clean-up by image name
// ends no other test's core.
class CoreScene {
public:
    explicit CoreScene(const std::string& script = "out core says hello\nwait-forever\n") {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        dir_ = std::filesystem::path(temp) / ("brimlox-system-" + std::to_string(::GetCurrentProcessId()));
        std::filesystem::create_directories(dir_);
        std::filesystem::copy_file(testCoreExecutable(), core(), std::filesystem::copy_options::overwrite_existing);
        std::ofstream(config()) << script;
    }
    ~CoreScene() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string core() const { return fromWide((dir_ / "brimlox_sys_core.exe").wstring()); }
    std::string config() const { return fromWide((dir_ / "config.yaml").wstring()); }
    std::string dir() const { return fromWide(dir_.wstring()); }

private:
    std::filesystem::path dir_;
};

std::string startLine(const CoreScene& scene, const std::string& binary) {
    auto quoted = [](std::string text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    return R"({"command":"start_clash","payload":{"binary_path":)" + quoted(binary) + R"(,"config_dir":)" +
           quoted(scene.dir()) + R"(,"config_path":)" + quoted(scene.config()) + R"(},"timestamp":)" +
           std::to_string(nowSeconds()) + "}";
}

std::string startLine(const CoreScene& scene) { return startLine(scene, scene.core()); }

TEST_F(PipeSystemTest, VersionIsAnsweredDuringAStartWhileStatusWaitsForIt) {
    CoreScene scene;
    SystemClient starter = service_->connect();
    SystemClient other = service_->connect();
    auto started = std::async(std::launch::async, [&] { return starter.request(startLine(scene), 60s); });
    // The payload line comes before the start takes the core's lock; its
    // first step is logged holding it.
    ASSERT_TRUE(service_->process().waitForOutput("Step 1: ", 10s)) << service_->logSinceBanner();

    EXPECT_EQ(other.request(request("get_version"), 5s).value(), kVersionResponse);
    // The start pauses half a second after its clean-up, so it is still busy.
    EXPECT_EQ(started.wait_for(0s), std::future_status::timeout);

    // Status waits for the start: when it answers, the new core is running,
    // with the identifier the start reports. (The start's own response may
    // reach its client a moment after the status reaches this one: both are
    // written as the lock is handed over.)
    const std::string status = other.request(request("get_status"), 60s).value();
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    const std::string start = started.get().value();
    const std::regex startShape(R"(\{"success":true,"data":\{"running":true,"pid":([0-9]+),"uptime":0\}\})");
    std::smatch startMatch;
    ASSERT_TRUE(std::regex_match(start, startMatch, startShape)) << start;
    const std::regex statusShape(R"(\{"success":true,"data":\{"running":true,"pid":([0-9]+),"uptime":[0-9]+\}\})");
    std::smatch statusMatch;
    ASSERT_TRUE(std::regex_match(status, statusMatch, statusShape)) << status;
    EXPECT_EQ(statusMatch[1], startMatch[1]);
    EXPECT_TRUE(service_->process().waitForOutput("core says hello", 10s)) << service_->logSinceBanner();

    EXPECT_EQ(other.request(request("stop_clash"), 60s).value(),
              R"({"success":true,"data":{"message":"Clash stopped"}})");
    const std::string stopped = other.request(request("get_status"), 10s).value();
    EXPECT_TRUE(std::regex_match(stopped, stoppedStatusShape(statusMatch[1].str(), "stopped"))) << stopped;
}

// The stop asks the core with a Ctrl+C on the core's own console: debug
// mode keeps its console, its log lines go on printing after the stop, and
// the user's own Ctrl+C still ends it.
TEST_F(PipeSystemTest, DebugModeKeepsItsConsoleThroughAStop) {
    CoreScene scene("ctrl-c-exit 0 core says goodbye\nout core says hello\nwait-forever\n");
    SystemClient client = service_->connect();
    const std::string started = client.request(startLine(scene), 60s).value();
    ASSERT_EQ(started.rfind(R"({"success":true,"data":{"running":true,)", 0), 0u) << started;
    ASSERT_TRUE(service_->process().waitForOutput("core says hello", 10s)) << service_->logSinceBanner();

    EXPECT_EQ(client.request(request("stop_clash"), 60s).value(),
              R"({"success":true,"data":{"message":"Clash stopped"}})");
    EXPECT_TRUE(service_->process().waitForOutput("core says goodbye", 10s)) << service_->logSinceBanner();
    // The exit watcher logs after the stop has returned.
    ASSERT_TRUE(service_->process().waitForOutput("======== CLASH PROCESS EXITED ========", 10s))
        << service_->logSinceBanner();
    const std::string log = service_->logSinceBanner();
    EXPECT_LT(log.find("Clash stopped successfully"), log.find("======== CLASH PROCESS EXITED ========")) << log;
    EXPECT_EQ(log.find("Ctrl+C"), std::string::npos) << log;

    const std::string stopped = client.request(request("get_status"), 10s).value();
    const std::string pid =
        started.substr(started.find(R"("pid":)") + 6, started.find(R"(,"uptime")") - started.find(R"("pid":)") - 6);
    EXPECT_TRUE(std::regex_match(stopped, stoppedStatusShape(pid, "stopped"))) << stopped;
    const Error interrupted = sendConsoleInterrupt(service_->process().processId(), 10s);
    ASSERT_TRUE(interrupted.ok()) << interrupted.message();
    EXPECT_TRUE(service_->process().waitForExit(20s).has_value()) << service_->logSinceBanner();
}

// The core's output for a client: get_log returns what the ring keeps, the
// core's last line last, and the client's `log` prints it. The flood pushes
// the earliest lines out of the ring, which the answer counts as lost.
TEST_F(PipeSystemTest, GetLogReturnsTheCoresLastLine) {
    CoreScene scene("out core says hello\nflood 3000 a busy line of the core\nout core says its last\nwait-forever\n");
    // Follows the log from before the start.
    Result<ChildProcess> follower = ChildProcess::start(clientExecutable(), {"--debug-server", "log", "--follow"});
    ASSERT_TRUE(follower.ok()) << follower.error().message();
    ASSERT_TRUE(follower->waitForOutput("IPC server listening on", 20s)) << follower->outputSoFar();
    SystemClient client = service_->connect();
    const std::string started = client.request(startLine(scene), 60s).value();
    ASSERT_EQ(started.rfind(R"({"success":true,"data":{"running":true,)", 0), 0u) << started;
    ASSERT_TRUE(service_->process().waitForOutput("core says its last", 20s));

    const std::string answer = client.request(request("get_log"), 10s).value();
    const Result<Response> response = decodeResponse(answer);
    ASSERT_TRUE(response.ok() && response->success) << answer.substr(0, 300);
    const Result<LogPage> page = decodeLogPage(response->data);
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_FALSE(page->lines.empty());
    EXPECT_EQ(page->lines.size(), kLogHistoryLines);
    EXPECT_GT(page->lost, 0u);
    EXPECT_EQ(page->lines.back().text, "[Clash] core says its last");
    EXPECT_EQ(page->next, page->lines.back().seq);

    // The newest 50 lines, read forward through every page; the whole ring
    // with --all, after the note of the lines it no longer keeps.
    for (const auto& [args, lines] :
         {std::pair{std::vector<std::string>{"--debug-server", "log"}, std::size_t{50}},
          std::pair{std::vector<std::string>{"--debug-server", "log", "-n", "7"}, std::size_t{7}},
          std::pair{std::vector<std::string>{"--debug-server", "log", "--all"}, kLogHistoryLines + 1}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProgramRun run = runToEnd(clientExecutable(), args);
        EXPECT_EQ(run.status, 0u) << run.err;
        EXPECT_EQ(static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')), lines);
        EXPECT_EQ(run.out.starts_with("("), lines > kLogHistoryLines) << run.out.substr(0, 200);
        EXPECT_TRUE(run.out.ends_with(" info [Clash] core says its last\n"))
            << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
    }

    // The follower polled its way to the last line, and two polls later
    // still has it once: each poll asks after the last line it was given.
    ASSERT_TRUE(follower->waitForOutput(" info [Clash] core says its last\n", 20s))
        << follower->outputSoFar().substr(0, 300);
    std::this_thread::sleep_for(2500ms);
    const std::string followed = follower->outputSoFar();
    EXPECT_EQ(followed.find("core says its last"), followed.rfind("core says its last"));
    EXPECT_FALSE(follower->waitForExit(0ms).has_value());
    follower->terminate();

    EXPECT_EQ(client.request(request("stop_clash"), 60s).value(),
              R"({"success":true,"data":{"message":"Clash stopped"}})");
}

// A start that names the service's own executable as the core must not
// make the kill by image name end the service: it is refused, with nothing
// ended by that name, and the service goes on answering.
TEST_F(PipeSystemTest, StartNamingTheServiceItselfLeavesItAnswering) {
    CoreScene scene;
    SystemClient client = service_->connect();
    const Result<std::string> started = client.request(startLine(scene, serviceExecutable()), 60s);
    ASSERT_TRUE(started.ok()) << started.error().message() << "\n" << service_->logSinceBanner();
    EXPECT_EQ(started->rfind(R"({"success":false,"error":"Failed to start Clash: binary_path )", 0), 0u) << *started;
    EXPECT_NE(started->find("is named brimlox-tun-service.exe as a process that Windows or this service needs is"),
              std::string::npos)
        << *started;
    ASSERT_TRUE(service_->process().waitForOutput("Step 4: Resetting internal state\n", 10s))
        << service_->logSinceBanner();
    EXPECT_EQ(service_->logSinceBanner().find("Step 2: "), std::string::npos) << service_->logSinceBanner();
    EXPECT_FALSE(service_->process().waitForExit(0ms).has_value());
    SystemClient next = service_->connect();
    EXPECT_EQ(next.request(request("get_version"), 10s).value(), kVersionResponse);
    EXPECT_EQ(next.request(request("stop_clash"), 60s).value().rfind(R"({"success":true,)", 0), 0u);
    EXPECT_FALSE(service_->process().waitForExit(0ms).has_value());
}

// A name longer than a file system's name can be (a system call on such a
// path can overflow a buffer on its stack under Wine), or a path of the
// longest length made of such names, is refused from the client's text: the
// service goes on answering, and starts a good core afterwards.
TEST_F(PipeSystemTest, NamesBeyondTheSystemsLimitAreRefusedAndTheServiceGoesOn) {
    CoreScene scene;
    std::string longNames = "C:";
    while (longNames.size() + 1101 <= 32767 - 9) longNames += "\\" + std::string(1100, 'n');
    longNames += "\\" + std::string(32767 - longNames.size() - 5, 'n') + ".exe";
    ASSERT_EQ(longNames.size(), 32767u);
    const std::string refusal =
        R"({"success":false,"error":"Failed to start Clash: binary_path holds a name of 1100 characters; a file or )"
        R"(folder name holds at most 255","code":"path_refused"})";
    SystemClient client = service_->connect();
    for (const std::string& binary : {scene.dir() + "\\" + std::string(1096, 'n') + ".exe", longNames}) {
        const Result<std::string> answer = client.request(startLine(scene, binary), 60s);
        ASSERT_TRUE(answer.ok()) << answer.error().message() << "\n" << service_->logSinceBanner();
        EXPECT_EQ(*answer, refusal);
    }
    EXPECT_EQ(service_->logSinceBanner().find("Step 2: "), std::string::npos) << service_->logSinceBanner();
    EXPECT_EQ(client.request(request("get_status"), 10s).value(), kIdleStatusResponse);
    const std::string started = client.request(startLine(scene), 60s).value();
    EXPECT_EQ(started.rfind(R"({"success":true,"data":{"running":true,)", 0), 0u) << started;
    EXPECT_EQ(client.request(request("stop_clash"), 60s).value(),
              R"({"success":true,"data":{"message":"Clash stopped"}})");
}

TEST_F(PipeSystemTest, SixtyFourClientsAtOnceAreAllAnsweredInOrder) {
    constexpr int kClients = 64;
    constexpr int kRequests = 300;
    const std::string commands[] = {"get_version", "get_status", "stop_clash"};
    const std::string responses[] = {kVersionResponse, kIdleStatusResponse, kNotRunningResponse};
    std::vector<std::future<std::string>> outcomes;
    for (int c = 0; c < kClients; ++c) {
        outcomes.push_back(std::async(std::launch::async, [&, c]() -> std::string {
            Result<SystemClient> client = connectToService(ExpectedServer::SameUser, 60s);
            if (client.failed()) return "connect: " + client.error().message();
            for (int i = 0; i < kRequests; ++i) {
                const int kind = (c + i) % 3;
                Result<std::string> response = client->request(request(commands[kind]), 30s);
                if (response.failed()) return "request " + std::to_string(i) + ": " + response.error().message();
                if (*response != responses[kind]) return "request " + std::to_string(i) + " got " + *response;
            }
            return "";
        }));
    }
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(outcomes[c].get(), "") << "client " << c;
    SystemClient after = service_->connect();
    EXPECT_EQ(after.request(request("get_version"), 10s).value(), kVersionResponse);
    EXPECT_EQ(service_->logSinceBanner(), "");
}

}  // namespace
}  // namespace brimlox::testsupport
