// The pipe server in this process on a pipe of its own, with a fake core:
// what clients see, what the log shows, that slow core commands hold up only
// the commands that must wait for them, and that the server stops.
#include "pipe/pipe_server_win.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "client/pipe_client_win.h"
#include "pipe/pipe_connection_win.h"
#include "support/fake_clock.h"
#include "support/pipe_instances_win.h"
#include "support/recording_sink.h"
#include "support/test_pipe_name_win.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;

// A core whose Start can be held until the test lets it finish. Like the real
// manager, every call runs under one lock.
class GatedCore final : public CoreControl {
public:
    StatusResult status() override {
        std::lock_guard managerLock(managerMutex_);
        ++statusesWaited_;
        return ClashStatus{};
    }
    std::optional<StatusResult> statusWithoutWaiting() override {
        std::unique_lock managerLock(managerMutex_, std::try_to_lock);
        if (!managerLock.owns_lock()) return std::nullopt;
        ++statusesAtOnce_;
        return ClashStatus{};
    }
    StatusResult start(const std::string& binaryPath, const std::string&, const std::string&,
                       const std::string&) override {
        std::lock_guard managerLock(managerMutex_);
        {
            std::unique_lock lock(gateMutex_);
            startEntered_ = true;
            gateChanged_.notify_all();
            gateChanged_.wait(lock, [&] { return gateOpen_; });
        }
        return Refusal(RefusalCode::BinaryNotFound, "Binary not found: " + binaryPath);
    }
    StopResult stop() override {
        std::lock_guard managerLock(managerMutex_);
        return StopOutcome::NotRunning;
    }
    StopResult shutDown() override { return stop(); }

    void closeGate() {
        std::lock_guard lock(gateMutex_);
        gateOpen_ = false;
    }
    void openGate() {
        std::lock_guard lock(gateMutex_);
        gateOpen_ = true;
        gateChanged_.notify_all();
    }
    bool waitUntilStartEntered(std::chrono::milliseconds timeout) {
        std::unique_lock lock(gateMutex_);
        return gateChanged_.wait_for(lock, timeout, [&] { return startEntered_; });
    }
    // Statuses answered through status(), which waits for the manager's
    // lock, and those answered at once.
    int statusesWaited() const { return statusesWaited_.load(); }
    int statusesAtOnce() const { return statusesAtOnce_.load(); }

private:
    std::mutex managerMutex_;  // held for each whole call, as the manager's lock is
    std::mutex gateMutex_;     // guards the two flags below
    std::condition_variable gateChanged_;
    bool gateOpen_ = true;
    bool startEntered_ = false;
    std::atomic<int> statusesWaited_{0};
    std::atomic<int> statusesAtOnce_{0};
};

// What a running server uses. The server is declared last, so it stops
// before the log and the core it uses go.
struct ServerWorld {
    std::string pipePath;
    testsupport::RecordingSink log;
    GatedCore core;
    std::unique_ptr<PipeServer> server;
};

std::unique_ptr<ServerWorld> startServer(const char* purpose, PipeServerOptions options = {}) {
    auto world = std::make_unique<ServerWorld>();
    world->pipePath = testsupport::uniqueTestPipeName(purpose);
    Result<std::unique_ptr<PipeServer>> server =
        PipeServer::start(world->pipePath, world->log, world->core, std::move(options));
    EXPECT_TRUE(server.ok()) << server.error().message();
    if (server.ok()) world->server = std::move(*server);
    return world;
}

std::string withNow(const std::string& command) {
    return R"({"command":")" + command + R"(","timestamp":)" + std::to_string(SystemClock().wallSecondsNow()) + "}";
}

Result<PipeClient> connectTo(const ServerWorld& world) {
    return PipeClient::connectWhenReady(world.pipePath, ExpectedServer::SameUser, 10s);
}

const std::string kVersionResponse =
    R"({"success":true,"data":{"service_version":"1.0.0","protocol":2,"commands":["start_clash","stop_clash","get_status","get_version","get_log"]}})";

TEST(PipeServerTest, AnnouncesItselfAndAnswersEachLineOnItsConnection) {
    auto world = startServer("answers");
    EXPECT_EQ(world->log.texts(), std::vector<std::string>{"info: IPC server listening on " + world->pipePath});
    Result<PipeClient> client = connectTo(*world);
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(client->request(withNow("get_version"), 10s).value(), kVersionResponse);
    EXPECT_EQ(client->request(withNow("get_status"), 10s).value(),
              R"({"success":true,"data":{"running":false,"pid":0,"uptime":0}})");
    EXPECT_EQ(client->request(withNow("bogus"), 10s).value(),
              R"({"success":false,"error":"Unknown command: bogus","code":"unknown_command"})");
    EXPECT_EQ(world->log.lines().size(), 1u) << "failed requests leave no log line";
}

TEST(PipeServerTest, ClientsThatLeaveEarlyLeaveNoTraceAndTheNextIsServed) {
    auto world = startServer("leavers");
    {
        Result<PipeClient> atOnce = connectTo(*world);
        ASSERT_TRUE(atOnce.ok()) << atOnce.error().message();
    }
    {
        Result<PipeClient> halfLine = connectTo(*world);
        ASSERT_TRUE(halfLine.ok()) << halfLine.error().message();
        ASSERT_FALSE((halfLine->send(R"({"command":"get_vers)")).failed());
    }
    {
        Result<PipeClient> noRead = connectTo(*world);
        ASSERT_TRUE(noRead.ok()) << noRead.error().message();
        ASSERT_FALSE((noRead->send(withNow("get_version") + "\n")).failed());
    }
    Result<PipeClient> next = connectTo(*world);
    ASSERT_TRUE(next.ok()) << next.error().message();
    Result<std::string> response = next->request(withNow("get_version"), 10s);
    ASSERT_TRUE(response.ok()) << response.error().message()
                               << "; log: " << ::testing::PrintToString(world->log.texts());
    EXPECT_EQ(*response, kVersionResponse);
    // The leavers' connections are over once only the waiting instances and
    // this client's remain; only then has everything they could log been logged.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::pipeInstances(*next) == testsupport::kListeningInstances + 1; }, 10s))
        << testsupport::pipeInstances(*next);
    EXPECT_EQ(world->log.texts(), std::vector<std::string>{"info: IPC server listening on " + world->pipePath});
}

TEST(PipeServerTest, VersionIsAnsweredDuringAStartAndStatusWaitsForIt) {
    auto world = startServer("two-clients");
    world->core.closeGate();
    Result<PipeClient> starter = connectTo(*world);
    ASSERT_TRUE(starter.ok()) << starter.error().message();
    const std::string start = R"({"command":"start_clash","payload":{"binary_path":"C:\\x.exe"},"timestamp":)" +
                              std::to_string(SystemClock().wallSecondsNow()) + "}";
    auto startResponse = std::async(std::launch::async, [&] { return starter->request(start, 30s); });
    // Whatever fails below, the held start must end before the pending
    // request is waited for.
    ScopeExit openGateAtEnd([&] { world->core.openGate(); });
    ASSERT_TRUE(world->core.waitUntilStartEntered(10s));

    Result<PipeClient> other = connectTo(*world);
    ASSERT_TRUE(other.ok()) << other.error().message();
    // The start is held at its gate, so any answer shows get_version did not wait for it.
    EXPECT_EQ(other->request(withNow("get_version"), testsupport::kEventually).value(), kVersionResponse);
    ASSERT_FALSE((other->send(withNow("get_status") + "\n")).failed());
    Result<std::string> early = other->readLine(300ms);
    ASSERT_FALSE(early.ok()) << "status answered during the start: " << early.value();
    EXPECT_EQ(early.error().systemCode(), static_cast<std::uint32_t>(WAIT_TIMEOUT));

    world->core.openGate();
    EXPECT_EQ(startResponse.get().value(),
              R"({"success":false,"error":"Binary not found: C:\\x.exe","code":"binary_not_found"})");
    EXPECT_EQ(other->readLine(10s).value(), R"({"success":true,"data":{"running":false,"pid":0,"uptime":0}})");
    // With a start under way the status went to the manager to wait its turn,
    // not to the lock taken without waiting.
    EXPECT_EQ(world->core.statusesWaited(), 1);
    EXPECT_EQ(world->core.statusesAtOnce(), 0);
}

TEST(PipeServerTest, StatusWithNothingRunningIsAnsweredWithoutTheCommandThread) {
    auto world = startServer("status-at-once");
    Result<PipeClient> client = connectTo(*world);
    ASSERT_TRUE(client.ok()) << client.error().message();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client->request(withNow("get_status"), 10s).value(),
                  R"({"success":true,"data":{"running":false,"pid":0,"uptime":0}})");
    EXPECT_EQ(world->core.statusesAtOnce(), 3);
    EXPECT_EQ(world->core.statusesWaited(), 0) << "a status with nothing running went to the command thread";
}

TEST(PipeServerTest, LinesSentTogetherAreAnsweredInOrderWhenOneWaitsForTheCore) {
    auto world = startServer("in-order");
    world->core.closeGate();
    ScopeExit openGateAtEnd([&] { world->core.openGate(); });
    Result<PipeClient> client = connectTo(*world);
    ASSERT_TRUE(client.ok()) << client.error().message();
    const std::string start = R"({"command":"start_clash","payload":{"binary_path":"C:\\x.exe"},"timestamp":)" +
                              std::to_string(SystemClock().wallSecondsNow()) + "}";
    // The version behind the held start must not overtake it.
    ASSERT_FALSE(client->send(start + "\n" + withNow("get_version") + "\n").failed());
    ASSERT_TRUE(world->core.waitUntilStartEntered(10s));
    Result<std::string> early = client->readLine(300ms);
    ASSERT_FALSE(early.ok()) << "answered before the start: " << early.value();
    world->core.openGate();
    EXPECT_EQ(client->readLine(10s).value(),
              R"({"success":false,"error":"Binary not found: C:\\x.exe","code":"binary_not_found"})");
    EXPECT_EQ(client->readLine(10s).value(), kVersionResponse);
}

TEST(PipeServerTest, StopLetsTheCommandInFlightFinishThenClosesEveryConnectionAndJoins) {
    auto world = startServer("stop");
    world->core.closeGate();
    ScopeExit openGateAtEnd([&] { world->core.openGate(); });
    Result<PipeClient> starter = connectTo(*world);
    ASSERT_TRUE(starter.ok()) << starter.error().message();
    Result<PipeClient> idle = connectTo(*world);
    ASSERT_TRUE(idle.ok()) << idle.error().message();
    ASSERT_EQ(idle->request(withNow("get_version"), 10s).value(), kVersionResponse);
    const std::string start = R"({"command":"start_clash","payload":{"binary_path":"C:\\x.exe"},"timestamp":)" +
                              std::to_string(SystemClock().wallSecondsNow()) + "}";
    ASSERT_FALSE(starter->send(start + "\n").failed());
    ASSERT_TRUE(world->core.waitUntilStartEntered(10s));
    const std::vector<std::string> loggedBeforeStop = world->log.texts();

    auto stopping = std::async(std::launch::async, [&] { world->server->stop(); });
    // The idle client is let go at once; the stop waits for the start.
    Result<std::string> idleEnd = idle->readLine(10s);
    ASSERT_FALSE(idleEnd.ok());
    EXPECT_EQ(idleEnd.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout) << "the stop did not wait for the command";
    world->core.openGate();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    stopping.get();
    Result<std::string> starterEnd = starter->readLine(10s);
    ASSERT_FALSE(starterEnd.ok()) << "answered after the stop: " << starterEnd.value();
    EXPECT_EQ(starterEnd.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(world->log.texts(), loggedBeforeStop) << "logged during or after the stop";
}

TEST(PipeServerTest, ManyClientsAtOnceAreEachAnsweredInOrder) {
    constexpr int kClients = 16;
    constexpr int kRequests = 50;
    auto world = startServer("many");
    std::vector<std::future<std::string>> outcomes;
    for (int c = 0; c < kClients; ++c) {
        outcomes.push_back(std::async(std::launch::async, [&world, c]() -> std::string {
            Result<PipeClient> client = PipeClient::connectWhenReady(world->pipePath, ExpectedServer::SameUser, 30s);
            if (client.failed()) return "connect: " + client.error().message();
            for (int i = 0; i < kRequests; ++i) {
                // Alternate commands so that an answer out of order shows.
                const bool version = (i + c) % 2 == 0;
                Result<std::string> response = client->request(withNow(version ? "get_version" : "stop_clash"), 30s);
                if (response.failed()) return "request " + std::to_string(i) + ": " + response.error().message();
                const std::string expected =
                    version ? kVersionResponse : R"({"success":true,"data":{"message":"Clash not running"}})";
                if (*response != expected) return "request " + std::to_string(i) + " got " + *response;
            }
            return "";
        }));
    }
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(outcomes[c].get(), "") << "client " << c;
    Result<PipeClient> after = connectTo(*world);
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->request(withNow("get_version"), 10s).value(), kVersionResponse);
}

// Threads of this process now alive.
int threadsOfThisProcess() {
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    return count;
}

TEST(PipeServerTest, IdleConnectionsHoldNoThreadOfTheirOwnAndAreStillServed) {
    constexpr int kIdle = 50;
    // The server's threads are fixed; a thread per connection would add kIdle.
    constexpr int kMostExtraThreads = kIdle / 10;
    auto world = startServer("idle");
    {
        // One conversation first, so the server's own start-up threads are counted below.
        Result<PipeClient> warmUp = connectTo(*world);
        ASSERT_TRUE(warmUp.ok()) << warmUp.error().message();
        ASSERT_EQ(warmUp->request(withNow("get_version"), 10s).value(), kVersionResponse);
    }
    const int before = threadsOfThisProcess();
    ASSERT_GT(before, 0) << lastSystemError().message();

    std::vector<PipeClient> clients;
    for (int i = 0; i < kIdle; ++i) {
        Result<PipeClient> client = connectTo(*world);
        ASSERT_TRUE(client.ok()) << i << ": " << client.error().message();
        // Answered: the server has read, written and is now waiting for the next line.
        ASSERT_EQ(client->request(withNow("get_version"), 10s).value(), kVersionResponse) << i;
        clients.push_back(std::move(*client));
    }
    EXPECT_LE(threadsOfThisProcess() - before, kMostExtraThreads) << "threads before: " << before;

    // Every idle connection is served for its next line, in any order, twice.
    for (int round = 0; round < 2; ++round) {
        for (int i = kIdle - 1; i >= 0; --i) {
            Result<std::string> response = clients[i].request(withNow(i % 2 ? "get_version" : "get_status"), 10s);
            ASSERT_TRUE(response.ok()) << "round " << round << ", client " << i << ": " << response.error().message()
                                       << "; log: " << ::testing::PrintToString(world->log.texts());
            EXPECT_EQ(*response,
                      i % 2 ? kVersionResponse : R"({"success":true,"data":{"running":false,"pid":0,"uptime":0}})");
        }
    }

    // Each connection sees the end and closes silently; the last client
    // watches the others' instances go.
    PipeClient last = std::move(clients.front());
    clients.clear();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::pipeInstances(last) == testsupport::kListeningInstances + 1; }, 10s))
        << testsupport::pipeInstances(last);
    last.close();
    EXPECT_EQ(world->log.texts(), std::vector<std::string>{"info: IPC server listening on " + world->pipePath});
}

// A flood of requests, not one response read: the responses fill the pipe
// until one write cannot be handed over. Returns how many lines went out
// before the server closed the connection, or -1.
std::future<int> floodWithoutReading(PipeClient& client) {
    return std::async(std::launch::async, [&client] {
        const std::string line = withNow("get_version") + "\n";
        for (int sent = 0; sent < 1'000'000; ++sent)
            if (client.send(line).failed()) return sent;
        return -1;
    });
}

TEST(PipeServerTest, AClientThatNeverReadsIsClosedOnceAResponseIsNotTakenInTime) {
    constexpr auto kResponseTimeout = 400ms;
    auto world = startServer("never-reads", PipeServerOptions{.responseTimeout = kResponseTimeout});
    Result<PipeClient> hoarder = connectTo(*world);
    ASSERT_TRUE(hoarder.ok()) << hoarder.error().message();
    auto sending = floodWithoutReading(*hoarder);
    const auto started = std::chrono::steady_clock::now();
    const std::string timedOut = "Failed to send response: Pipe IO timed out waiting for '" + world->pipePath + "'";
    ASSERT_TRUE(world->log.waitFor([&](const auto& line) { return line.message == timedOut; }, 60s))
        << ::testing::PrintToString(world->log.texts());
    EXPECT_GE(std::chrono::steady_clock::now() - started, kResponseTimeout);
    // The server closed the connection: the client's next send fails.
    ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
    EXPECT_GT(sending.get(), 0);
    EXPECT_EQ(world->log.texts(),
              (std::vector<std::string>{"info: IPC server listening on " + world->pipePath, "warn: " + timedOut}));

    Result<PipeClient> next = connectTo(*world);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->request(withNow("get_version"), 10s).value(), kVersionResponse);
}

TEST(PipeServerTest, ALineNotCompletedInTimeClosesItsConnectionWithAWarning) {
    struct Case {
        const char* name;
        std::chrono::milliseconds lineTimeout;
        std::string sent;  // before the client waits
    };
    // A timeout of zero has passed before the first read starts.
    const Case cases[] = {
        {"nothing sent, already due", 0ms, ""},
        {"nothing sent", 300ms, ""},
        {"half a line", 300ms, R"({"command":"get_vers)"},
        {"a line, then half of the next", 300ms, withNow("get_version") + "\n" + R"({"comm)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto world = startServer("line-deadline", PipeServerOptions{.lineTimeout = c.lineTimeout});
        Result<PipeClient> client = connectTo(*world);
        ASSERT_TRUE(client.ok()) << client.error().message();
        if (!c.sent.empty()) {
            ASSERT_FALSE(client->send(c.sent).failed());
        }
        const std::string timedOut = "Failed to read request: Pipe IO timed out waiting for '" + world->pipePath + "'";
        ASSERT_TRUE(world->log.waitFor([&](const auto& line) { return line.message == timedOut; }, 30s))
            << ::testing::PrintToString(world->log.texts());
        if (c.sent.find('\n') != std::string::npos) {
            EXPECT_EQ(client->readLine(10s).value(), kVersionResponse);
        }
        Result<std::string> end = client->readLine(10s);
        ASSERT_FALSE(end.ok()) << end.value();
        EXPECT_EQ(end.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
        world->server->stop();
        EXPECT_EQ(world->log.texts(),
                  (std::vector<std::string>{"info: IPC server listening on " + world->pipePath, "warn: " + timedOut}));
    }
}

// The protocol's own 30 seconds, on a clock the test moves: the silent
// client is closed once they have passed, not a moment before. Each other
// client's request gives the I/O threads a turn, in which they look at the
// deadlines on the moved clock.
TEST(PipeServerTest, SilentClientIsClosedOnceThirtySecondsHavePassedOnTheServersClock) {
    testsupport::FakeClock clock(SystemClock().wallSecondsNow());
    auto world = startServer("silent", PipeServerOptions{.clock = &clock});
    Result<PipeClient> silent = connectTo(*world);
    ASSERT_TRUE(silent.ok()) << silent.error().message();
    // Its instance replaced: the connection is accepted and its first line's deadline armed.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::pipeInstances(*silent) == testsupport::kListeningInstances + 1; }, 10s));
    Result<PipeClient> other = connectTo(*world);
    ASSERT_TRUE(other.ok()) << other.error().message();
    clock.advance(kRequestLineTimeout - 1ms);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(other->request(withNow("get_version"), 10s).value(), kVersionResponse);
    EXPECT_EQ(world->log.texts(), std::vector<std::string>{"info: IPC server listening on " + world->pipePath})
        << "closed before its time";

    clock.advance(1ms);
    EXPECT_EQ(other->request(withNow("get_version"), 10s).value(), kVersionResponse);
    const std::string timedOut = "Failed to read request: Pipe IO timed out waiting for '" + world->pipePath + "'";
    ASSERT_TRUE(world->log.waitFor([&](const auto& line) { return line.message == timedOut; }, 30s))
        << ::testing::PrintToString(world->log.texts());
    Result<std::string> end = silent->readLine(10s);
    ASSERT_FALSE(end.ok()) << end.value();
    EXPECT_EQ(end.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
}

// The I/O threads wait without a time limit when no deadline is armed. The
// next line's deadline of a client whose last request ran on the command
// thread is armed there, and must still reach them: with nothing else
// connected, no other completion would wake them for it.
TEST(PipeServerTest, ADeadlineArmedOnTheCommandThreadIsKeptWithNothingElseToWakeTheServer) {
    auto world = startServer("command-deadline", PipeServerOptions{.lineTimeout = 1s});
    Result<PipeClient> client = connectTo(*world);
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(client->request(withNow("stop_clash"), 10s).value(),
              R"({"success":true,"data":{"message":"Clash not running"}})");
    const std::string timedOut = "Failed to read request: Pipe IO timed out waiting for '" + world->pipePath + "'";
    ASSERT_TRUE(
        world->log.waitFor([&](const auto& line) { return line.message == timedOut; }, testsupport::kEventually))
        << ::testing::PrintToString(world->log.texts());
    Result<std::string> end = client->readLine(10s);
    ASSERT_FALSE(end.ok()) << end.value();
    EXPECT_EQ(end.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
}

TEST(PipeServerTest, ACrowdReachingItsDeadlineTogetherIsClosedWholeWhileOthersAreServed) {
    // More than two slices of the expiry, so a slice that forgot the rest shows.
    constexpr int kCrowd = 2 * PipeDeadlines::kExpirySlice + 20;
    constexpr auto kLineTimeout = 1500ms;
    auto world = startServer("crowd-deadline", PipeServerOptions{.lineTimeout = kLineTimeout});
    std::vector<PipeClient> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        Result<PipeClient> client = connectTo(*world);
        ASSERT_TRUE(client.ok()) << i << ": " << client.error().message();
        crowd.push_back(std::move(*client));
    }
    const std::string timedOut =
        "warn: Failed to read request: Pipe IO timed out waiting for '" + world->pipePath + "'";
    auto timeouts = [&] { return std::ranges::count(world->log.texts(), timedOut); };
    EXPECT_TRUE(testsupport::waitUntil([&] { return timeouts() >= kCrowd; }, 60s)) << timeouts();
    for (int i = 0; i < kCrowd; ++i) {
        Result<std::string> end = crowd[i].readLine(10s);
        ASSERT_FALSE(end.ok()) << i << ": " << end.value();
        EXPECT_EQ(end.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE)) << i;
    }
    // A client that came after is still served, and nothing more was logged.
    Result<PipeClient> next = connectTo(*world);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->request(withNow("get_version"), 10s).value(), kVersionResponse);
    EXPECT_EQ(timeouts(), kCrowd);
    EXPECT_EQ(world->log.texts().size(), static_cast<std::size_t>(kCrowd) + 1);
}

// Records every line, and throws instead of logging the lines that begin
// with a given text: a sink at fault on one path.
class ThrowingSink final : public LogSink {
public:
    ThrowingSink(testsupport::RecordingSink& record, std::string throwOn)
        : record_(record), throwOn_(std::move(throwOn)) {}
    void write(LogLevel level, LogSource source, std::string_view message) override {
        if (message.starts_with(throwOn_)) throw std::runtime_error("sink refused: " + std::string(message));
        record_.write(level, source, message);
    }
    void close() override { record_.close(); }

private:
    testsupport::RecordingSink& record_;
    std::string throwOn_;
};

TEST(PipeServerTest, AFaultOnAConnectionClosesItAndTheStopDoesNotWaitForIt) {
    // The log throws on the response time-out's line, which is written on an
    // I/O thread outside any conversation.
    testsupport::RecordingSink record;
    ThrowingSink log(record, "Failed to send response: ");
    GatedCore core;
    const std::string pipePath = testsupport::uniqueTestPipeName("fault");
    Result<std::unique_ptr<PipeServer>> server = PipeServer::start(
        pipePath, log, core, PipeServerOptions{.responseTimeout = 300ms, .drainLimit = std::chrono::milliseconds(20s)});
    ASSERT_TRUE(server.ok()) << server.error().message();
    Result<PipeClient> hoarder = PipeClient::connectWhenReady(pipePath, ExpectedServer::SameUser, 10s);
    ASSERT_TRUE(hoarder.ok()) << hoarder.error().message();
    auto sending = floodWithoutReading(*hoarder);
    ASSERT_TRUE(record.waitFor([](const auto& line) { return line.message.starts_with("IPC server fault: "); }, 60s))
        << ::testing::PrintToString(record.texts());
    // The connection at fault is closed, not left half alive.
    ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
    EXPECT_GT(sending.get(), 0);

    const auto stopStarted = std::chrono::steady_clock::now();
    (*server)->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopStarted, 10s);
    EXPECT_EQ(record.texts(),
              (std::vector<std::string>{"info: IPC server listening on " + pipePath,
                                        "warn: IPC server fault: sink refused: Failed to send response: Pipe IO timed "
                                        "out waiting for '" +
                                            pipePath + "'"}))
        << "nothing may be given up on at the stop";
}

// Threads this process has started, counted by the loader's thread-attach
// callback: a thread that came and went between two looks still counts.
std::atomic<int> threadsStarted{0};

void NTAPI countThreadStart(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH) threadsStarted.fetch_add(1);
}

extern "C" {
// The loader calls every callback listed in this section for each new thread.
__attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK threadStartCounter = countThreadStart;
}

// A stop that gives up on the connections' ended operations at once: those
// it gives up on are counted in its one line and closed, each client sees
// its pipe broken, and the process goes on serving once their completions
// have come in after the stop (into memory that stays allocated).
TEST(PipeServerTest, ConnectionsTheStopGivesUpOnAreClosedCountedAndLeftAllocated) {
    auto world = startServer("give up", PipeServerOptions{.drainLimit = 0ms});
    std::vector<PipeClient> clients;
    for (int i = 0; i < 64; ++i) {
        Result<PipeClient> client = connectTo(*world);
        ASSERT_TRUE(client.ok()) << client.error().message();
        ASSERT_EQ(client->request(withNow("get_version"), 10s).value(), kVersionResponse);
        clients.push_back(std::move(*client));
    }
    world->server->stop();
    for (PipeClient& client : clients) {
        Result<std::string> end = client.readLine(10s);
        ASSERT_FALSE(end.ok()) << "answered after the stop: " << end.value();
        EXPECT_EQ(end.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
    }
    // Whatever was given up on is counted in the stop's one line.
    const std::regex gaveUp(R"(warn: IPC server fault: stop gave up waiting for (\d+) connection\(s\) whose )"
                            R"(cancelled operations did not end within 0 ms; closing them)");
    const std::vector<std::string> lines = world->log.texts();
    ASSERT_GE(lines.size(), 1u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch count;
        ASSERT_TRUE(std::regex_match(lines[i], count, gaveUp)) << lines[i];
        EXPECT_LE(std::stoi(count[1]), 64);
    }
    EXPECT_LE(lines.size(), 2u);
    // The late completions come in meanwhile; the process goes on serving.
    std::this_thread::sleep_for(500ms);
    auto again = startServer("after give up");
    Result<PipeClient> client = connectTo(*again);
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(client->request(withNow("get_version"), 10s).value(), kVersionResponse);
}

TEST(PipeServerTest, ACrowdOfIdleClientsLeavingTogetherIsClosedWithoutAThreadEach) {
    constexpr int kCrowd = 60;
    auto world = startServer("crowd");
    std::vector<PipeClient> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        Result<PipeClient> client = connectTo(*world);
        ASSERT_TRUE(client.ok()) << i << ": " << client.error().message();
        ASSERT_EQ(client->request(withNow("get_version"), 10s).value(), kVersionResponse) << i;
        crowd.push_back(std::move(*client));
    }
    Result<PipeClient> watcher = connectTo(*world);
    ASSERT_TRUE(watcher.ok()) << watcher.error().message();
    ASSERT_EQ(watcher->request(withNow("get_version"), 10s).value(), kVersionResponse);
    const int startedBefore = threadsStarted.load();

    crowd.clear();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::pipeInstances(*watcher) == testsupport::kListeningInstances + 1; }, 10s))
        << testsupport::pipeInstances(*watcher);
    // A thread per leaving client would add kCrowd, and callbacks handed to
    // the system's thread pool a worker for many of them.
    EXPECT_LE(threadsStarted.load() - startedBefore, 3);
    EXPECT_EQ(world->log.texts(), std::vector<std::string>{"info: IPC server listening on " + world->pipePath});
    // The watcher, idle too, is still served.
    EXPECT_EQ(watcher->request(withNow("get_version"), 10s).value(), kVersionResponse);
}

TEST(PipeServerTest, ABurstOfSingleOpensFindsAnInstanceEachWithoutWaiting) {
    auto world = startServer("burst");
    Result<PipeClient> watcher = connectTo(*world);
    ASSERT_TRUE(watcher.ok()) << watcher.error().message();
    // Once the server has replaced the watcher's instance, every instance it
    // keeps is waiting.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::pipeInstances(*watcher) == testsupport::kListeningInstances + 1; }, 10s))
        << testsupport::pipeInstances(*watcher);

    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    std::vector<std::future<Result<PipeClient>>> opening;
    for (int i = 0; i < testsupport::kListeningInstances; ++i)
        opening.push_back(std::async(std::launch::async, [&, ready] {
            ready.wait();
            // Once, without waiting for an instance, as many clients open a pipe.
            return PipeClient::connect(world->pipePath, ExpectedServer::SameUser, 0ms);
        }));
    go.set_value();
    std::vector<PipeClient> clients;
    for (auto& open : opening) {
        Result<PipeClient> client = open.get();
        ASSERT_TRUE(client.ok()) << client.error().message();
        clients.push_back(std::move(*client));
    }
    for (PipeClient& client : clients) EXPECT_EQ(client.request(withNow("get_version"), 10s).value(), kVersionResponse);
}

// Instance creation that the test turns off and on, recording when each
// attempt for a replacement was made on the server's clock (the first
// instance is always made).
struct SwitchedFactory {
    explicit SwitchedFactory(Clock& clock) : clock(clock) {}

    Clock& clock;
    std::atomic<bool> failing{true};
    std::mutex mutex;
    std::vector<MonotonicTime> attempts;  // guarded by mutex
    int failures = 0;                     // guarded by mutex

    PipeInstanceFactory factory() {
        return [this](std::string_view path, bool first) -> Result<UniqueFileHandle> {
            if (first) return createPipeInstance(path, first);
            std::lock_guard lock(mutex);
            attempts.push_back(clock.monotonicNow());
            if (!failing.load()) return createPipeInstance(path, first);
            ++failures;
            return systemError(ERROR_NO_SYSTEM_RESOURCES);
        };
    }
    std::vector<MonotonicTime> attemptsSoFar() {
        std::lock_guard lock(mutex);
        return attempts;
    }
    int failuresSoFar() {
        std::lock_guard lock(mutex);
        return failures;
    }
};

TEST(PipeServerTest, ALastingFailureToMakeInstancesIsRetriedWithAGrowingPauseAndEachFailureLogged) {
    testsupport::FakeClock clock(SystemClock().wallSecondsNow());
    auto instances = std::make_shared<SwitchedFactory>(clock);
    auto world =
        startServer("accept-failures", PipeServerOptions{.clock = &clock, .makeInstance = instances->factory()});

    // Lasting failure: retried at once, then after 10, 20, 40 ... milliseconds
    // of the server's clock. The clock stands still between the steps below,
    // so attempts that do not wait for the clock show as too many (without
    // the pauses there would be thousands), and each attempt's time says
    // which pause it waited for.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return instances->attemptsSoFar().size() >= 2; }, testsupport::kEventually))
        << "the first failure is retried at once";
    const std::chrono::milliseconds pauses[] = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms};
    for (const std::chrono::milliseconds pause : pauses) {
        const std::size_t before = instances->attemptsSoFar().size();
        clock.advance(pause - 1ms);
        clock.advance(1ms);
        ASSERT_TRUE(testsupport::waitUntil([&] { return instances->attemptsSoFar().size() > before; },
                                           testsupport::kEventually))
            << "no attempt after a pause of " << pause.count() << " ms";
    }
    const std::vector<MonotonicTime> attempts = instances->attemptsSoFar();
    ASSERT_EQ(attempts.size(), 2 + std::size(pauses));
    EXPECT_EQ(attempts[1], attempts[0]);
    for (std::size_t i = 2; i < attempts.size(); ++i) EXPECT_EQ(attempts[i] - attempts[i - 1], pauses[i - 2]) << i;

    // The first instance still serves while no other can be made; taking it
    // leaves none, so the next client waits for creation to work again.
    Result<PipeClient> first = connectTo(*world);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->request(withNow("get_version"), 10s).value(), kVersionResponse);
    auto second = std::async(std::launch::async, [&] {
        return PipeClient::connectWhenReady(world->pipePath, ExpectedServer::SameUser, 60s);
    });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "an instance was made while creation failed";
    instances->failing = false;
    clock.advance(AcceptBackoff::kLongestPause);
    Result<PipeClient> secondClient = second.get();
    ASSERT_TRUE(secondClient.ok()) << secondClient.error().message();
    EXPECT_EQ(secondClient->request(withNow("get_version"), 10s).value(), kVersionResponse);

    // Every failure was logged, and nothing else.
    const std::string failure = "warn: Failed to accept connection: " + systemMessage(ERROR_NO_SYSTEM_RESOURCES);
    std::vector<std::string> expected{"info: IPC server listening on " + world->pipePath};
    expected.insert(expected.end(), instances->failuresSoFar(), failure);
    EXPECT_EQ(world->log.texts(), expected);
}

TEST(PipeServerTest, UncreatablePipeIsLoggedAsAnErrorAndTheServerReturns) {
    testsupport::RecordingSink log;
    GatedCore core;
    const std::string badPath = R"(\\.\not-a-pipe-namespace\brimlox)";
    runPipeServer(badPath, log, core, nullptr);  // returns: nothing could be served
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, "error");
    EXPECT_TRUE(log.lines()[0].message.starts_with("Failed to create named pipe: ")) << log.lines()[0].message;
    EXPECT_GT(log.lines()[0].message.size(), std::string("Failed to create named pipe: ").size());
}

}  // namespace
}  // namespace brimlox
