// The named-pipe transport against a real client end: deadlines, end of
// stream, whole writes and the accept loop's treatment of early clients.
#include "pipe/pipe_listener_win.h"
#include "pipe/read_parker_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/pipe_client_win.h"
#include "support/test_pipe_name_win.h"
#include "support/under_wine_win.h"
#include "support/wait_until.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::uniqueTestPipeName;

MonotonicTime after(std::chrono::milliseconds delay) { return std::chrono::steady_clock::now() + delay; }

std::string readText(ByteStream& stream, MonotonicTime deadline, ReadOutcome* outcomeOut = nullptr) {
    std::array<char, 4096> buffer{};
    ReadOutcome outcome = stream.readSome(buffer, deadline);
    if (outcomeOut) *outcomeOut = outcome;
    if (outcome.kind != ReadOutcome::Kind::Data) return {};
    return std::string(buffer.data(), outcome.bytes);
}

// A listener with one client connected and accepted.
class ConnectedPipe : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = uniqueTestPipeName("transport");
        Result<PipeListener> listener = PipeListener::listen(name_);
        ASSERT_TRUE(listener.ok()) << listener.error().message();
        listener_.emplace(std::move(*listener));
        // The client opens the waiting instance before the accept begins, so
        // the accept meets ERROR_PIPE_CONNECTED and must count it as connected.
        Result<PipeClient> client = PipeClient::connect(name_, ExpectedServer::SameUser);
        ASSERT_TRUE(client.ok()) << client.error().message();
        client_.emplace(std::move(*client));
        Result<std::unique_ptr<PipeConnection>> server = listener_->accept();
        ASSERT_TRUE(server.ok()) << server.error().message();
        server_ = std::move(*server);
    }

    std::string name_;
    std::optional<PipeListener> listener_;
    std::optional<PipeClient> client_;
    std::unique_ptr<PipeConnection> server_;
};

TEST_F(ConnectedPipe, ReadPastItsDeadlineFailsWithThePipePathAndKeepsTheConnectionUsable) {
    ReadOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    readText(*server_, after(150ms), &outcome);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(outcome.kind, ReadOutcome::Kind::Failed);
    EXPECT_EQ(outcome.error.message(), "Pipe IO timed out waiting for '" + name_ + "'");
    // It waited for the deadline rather than failing straight away.
    EXPECT_GE(waited, 140ms);

    // The cancelled read took nothing: bytes sent afterwards arrive whole.
    ASSERT_FALSE((client_->send("after the time-out\n")).failed());
    EXPECT_EQ(readText(*server_, after(5s)), "after the time-out\n");
}

TEST_F(ConnectedPipe, ReadThatBeginsAfterItsDeadlineFailsAtOnceEvenWithDataWaiting) {
    ASSERT_FALSE((client_->send("waiting\n")).failed());
    std::this_thread::sleep_for(50ms);
    ReadOutcome outcome;
    readText(*server_, after(-1ms), &outcome);
    ASSERT_EQ(outcome.kind, ReadOutcome::Kind::Failed);
    EXPECT_EQ(outcome.error.message(), "Pipe IO timed out waiting for '" + name_ + "'");
}

TEST_F(ConnectedPipe, ClientCloseIsEndOfStreamAfterTheLastBytes) {
    ASSERT_FALSE((client_->send("last words")).failed());
    client_->close();
    std::string received;
    ReadOutcome outcome;
    for (;;) {
        received += readText(*server_, after(5s), &outcome);
        if (outcome.kind != ReadOutcome::Kind::Data) break;
    }
    EXPECT_EQ(outcome.kind, ReadOutcome::Kind::EndOfStream) << outcome.error.message();
    EXPECT_EQ(received, "last words");
}

TEST_F(ConnectedPipe, ZeroByteWriteByTheClientIsNeitherDataNorEnd) {
    ASSERT_FALSE((client_->send("")).failed());
    ASSERT_FALSE((client_->send("x")).failed());
    ReadOutcome outcome;
    EXPECT_EQ(readText(*server_, after(5s), &outcome), "x");
    EXPECT_EQ(outcome.bytes, 1u);
}

TEST_F(ConnectedPipe, WriteFarLargerThanThePipeBufferArrivesWholeInOneCall) {
    std::string response;
    for (int i = 0; response.size() < 300'000; ++i) response += std::to_string(i) + ",";
    response += "\n";
    // The write completes only once the client has taken the bytes, so the
    // client must be reading meanwhile.
    auto received = std::async(std::launch::async, [&] { return client_->readLine(30s); });
    const WriteOutcome written = server_->writeAll(response, after(30s));
    ASSERT_EQ(written.kind, WriteOutcome::Kind::Written) << written.error.message();
    Result<std::string> line = received.get();
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line + "\n", response);
}

TEST_F(ConnectedPipe, WritesToAClientThatNeverReadsTimeOutAtTheirDeadlineWithThePipePath) {
    struct Case {
        const char* name;
        std::string response;
        int mostWrites;  // responses written before one cannot be handed over
    };
    const Case cases[] = {
        {"one response far larger than the pipe buffer", std::string(1 << 20, 'r') + "\n", 1},
        // Small responses fit until the pipe is full, then one waits.
        {"small responses piling up", std::string(60, 's') + "\n", 100'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh connection for each case
        WriteOutcome written;
        int writes = 0;
        std::chrono::steady_clock::duration waited{};
        while (writes < c.mostWrites) {
            ++writes;
            const auto started = std::chrono::steady_clock::now();
            written = server_->writeAll(c.response, after(300ms));
            waited = std::chrono::steady_clock::now() - started;
            if (written.kind != WriteOutcome::Kind::Written) break;
        }
        ASSERT_EQ(written.kind, WriteOutcome::Kind::TimedOut) << writes << " writes: " << written.error.message();
        EXPECT_EQ(written.error.message(), "Pipe IO timed out waiting for '" + name_ + "'");
        // It waited for the deadline rather than giving up straight away.
        EXPECT_GE(waited, 290ms);
    }
}

TEST_F(ConnectedPipe, WriteAfterTheClientLeftFailsAtOnceWithoutTimingOutAndReadsEndOfStream) {
    client_->close();
    const WriteOutcome written = server_->writeAll("nobody listens\n", after(30s));
    EXPECT_EQ(written.kind, WriteOutcome::Kind::Failed);
    EXPECT_FALSE(written.error.message().empty());
    ReadOutcome outcome;
    readText(*server_, after(5s), &outcome);
    EXPECT_EQ(outcome.kind, ReadOutcome::Kind::EndOfStream);
}

TEST_F(ConnectedPipe, ClosedConnectionRefusesFurtherUseAndTheClientSeesTheEnd) {
    server_->close();
    server_->close();  // a second close is harmless
    ReadOutcome outcome;
    readText(*server_, after(1s), &outcome);
    EXPECT_EQ(outcome.kind, ReadOutcome::Kind::Failed);
    EXPECT_EQ(server_->writeAll("x", after(1s)).kind, WriteOutcome::Kind::Failed);
    Result<std::string> line = client_->readLine(5s);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
}

// A parked read: what the client does while nobody is inside readSome, and
// what the read collected after the resumption reports.
struct ParkedReadCase {
    const char* name;
    std::function<void(PipeClient&)> clientAction;
    bool actBeforeArming;                // the client acts before the resumption is armed
    std::chrono::milliseconds deadline;  // from the start of the first read
    PipeConnection::Resumption expectedResumption;
    ReadOutcome::Kind expectedKind;
    std::string expectedText;  // the bytes, or the failure's text with <name> for the pipe
};

TEST_F(ConnectedPipe, AParkedReadOutlivesTheThreadThatParkedItAndIsCollectedAfterItsResumption) {
    Result<std::unique_ptr<ReadParker>> parker = ReadParker::start();
    ASSERT_TRUE(parker.ok()) << parker.error().message();
    auto send = [](std::string bytes) { return [bytes](PipeClient& c) { ASSERT_FALSE((c.send(bytes)).failed()); }; };
    using enum PipeConnection::Resumption;
    const std::vector<ParkedReadCase> cases{
        {"bytes arrive while parked", send("later\n"), false, 10s, Readable, ReadOutcome::Kind::Data, "later\n"},
        {"bytes arrive before the resumption is armed", send("early\n"), true, 10s, Readable, ReadOutcome::Kind::Data,
         "early\n"},
        {"client closes while parked", [](PipeClient& c) { c.close(); }, false, 10s, ClientLeft,
         ReadOutcome::Kind::EndOfStream, ""},
        {"client closes before the resumption is armed", [](PipeClient& c) { c.close(); }, true, 10s, ClientLeft,
         ReadOutcome::Kind::EndOfStream, ""},
        {"deadline passes while parked", [](PipeClient&) {}, false, 700ms, Readable, ReadOutcome::Kind::Failed,
         "Pipe IO timed out waiting for '<name>'"},
    };
    for (const ParkedReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh connection for each case
        server_->enableParking(true);
        const auto started = std::chrono::steady_clock::now();
        const MonotonicTime deadline = started + c.deadline;
        // The first read runs on a thread that has ended before anything arrives.
        ReadOutcome outcome;
        std::thread([&] { readText(*server_, deadline, &outcome); }).join();
        const auto lingered = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(outcome.kind, ReadOutcome::Kind::Pending);
        EXPECT_GE(lingered, kParkingLinger - 10ms);
        EXPECT_LT(lingered, c.deadline);

        if (c.actBeforeArming) c.clientAction(*client_);
        std::promise<std::chrono::steady_clock::time_point> resumedAt;
        PipeConnection::Resumption resumption{};
        ASSERT_TRUE(server_
                        ->resumeWhenReadable(
                            **parker,
                            [&](PipeConnection::Resumption how) {
                                resumption = how;
                                resumedAt.set_value(std::chrono::steady_clock::now());
                            },
                            deadline)
                        .ok());
        std::this_thread::sleep_for(100ms);  // nobody is reading now
        const auto acted = std::chrono::steady_clock::now();
        if (!c.actBeforeArming) c.clientAction(*client_);
        auto resumed = resumedAt.get_future();
        ASSERT_EQ(resumed.wait_for(10s), std::future_status::ready) << "never resumed";
        const auto resumedTime = resumed.get();
        EXPECT_EQ(resumption, c.expectedResumption);
        if (c.expectedKind == ReadOutcome::Kind::Failed) {
            EXPECT_GE(resumedTime, deadline - 20ms) << "woken before the deadline";
        } else if (!c.actBeforeArming) {
            EXPECT_LT(resumedTime - acted, 2s) << "woken late";
        }

        const std::string text = readText(*server_, deadline, &outcome);
        ASSERT_EQ(outcome.kind, c.expectedKind) << outcome.error.message();
        std::string expected = c.expectedText;
        if (const auto at = expected.find("<name>"); at != std::string::npos) expected.replace(at, 6, name_);
        EXPECT_EQ(c.expectedKind == ReadOutcome::Kind::Failed ? outcome.error.message() : text, expected);
    }
}

TEST_F(ConnectedPipe, WithoutParkingAReadWaitsPastTheLingerUpToItsDeadline) {
    auto late = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(kParkingLinger * 2);
        return client_->send("patient\n");
    });
    EXPECT_EQ(readText(*server_, after(10s)), "patient\n");
    EXPECT_FALSE((late.get()).failed());
}

TEST_F(ConnectedPipe, ParkingGivesBackNoBytesAndAParkedConnectionClosesCleanly) {
    server_->enableParking(true);
    ReadOutcome outcome;
    readText(*server_, after(10s), &outcome);
    ASSERT_EQ(outcome.kind, ReadOutcome::Kind::Pending);
    // The read this thread had in flight was taken back without a byte:
    // what the client sends now arrives whole on the next read.
    ASSERT_FALSE((client_->send("after the park\n")).failed());
    EXPECT_EQ(readText(*server_, after(5s)), "after the park\n");
    readText(*server_, after(10s), &outcome);
    ASSERT_EQ(outcome.kind, ReadOutcome::Kind::Pending);
    server_->close();
    server_.reset();
    Result<std::string> line = client_->readLine(5s);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
}

TEST(PipeListener, ClientThatLeftBeforeTheAcceptIsSkippedAndTheNextOneServed) {
    const std::string name = uniqueTestPipeName("early-leaver");
    Result<PipeListener> listener = PipeListener::listen(name);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    {
        Result<PipeClient> leaver = PipeClient::connect(name, ExpectedServer::SameUser);
        ASSERT_TRUE(leaver.ok()) << leaver.error().message();
    }  // closed before any accept
    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
    Result<PipeClient> next = PipeClient::connectWhenReady(name, ExpectedServer::SameUser, 10s);
    ASSERT_TRUE(next.ok()) << next.error().message();
    ASSERT_FALSE((next->send("second client\n")).failed());
    Result<std::unique_ptr<PipeConnection>> connection = accepted.get();
    ASSERT_TRUE(connection.ok()) << connection.error().message();
    EXPECT_EQ(readText(**connection, after(5s)), "second client\n");
}

// Opens the pipe once, as clients that never call WaitNamedPipeW do.
Result<PipeClient> openOnce(const std::string& name) {
    return PipeClient::connect(name, ExpectedServer::SameUser, 0ms);
}

TEST(PipeListener, KeepsSeveralInstancesWaitingSoThatABurstOfSingleOpensAllSucceed) {
    constexpr std::size_t kWaiting = PipeListener::kListeningInstances;
    static_assert(kWaiting >= 4);
    const std::string name = uniqueTestPipeName("burst");
    std::mutex madeMutex;
    std::vector<bool> made;  // the first-instance flag of each instance made, in order; guarded by madeMutex
    PipeInstanceFactory recording = [&](std::string_view path, bool first) {
        std::lock_guard lock(madeMutex);
        made.push_back(first);
        return createPipeInstance(path, first);
    };
    auto madeSoFar = [&] {
        std::lock_guard lock(madeMutex);
        return made;
    };
    Result<PipeListener> listener = PipeListener::listen(name, recording);
    ASSERT_TRUE(listener.ok()) << listener.error().message();

    // All at once, once every instance exists, and nobody accepts in between:
    // each open needs an instance already waiting.
    auto burst = std::async(std::launch::async, [&] {
        std::vector<Result<PipeClient>> opened;
        if (!testsupport::waitUntil([&] { return madeSoFar().size() == kWaiting; }, 10s)) return opened;
        std::vector<std::future<Result<PipeClient>>> opening;
        std::promise<void> go;
        std::shared_future<void> ready = go.get_future().share();
        for (std::size_t i = 0; i < kWaiting; ++i)
            opening.push_back(std::async(std::launch::async, [&, ready] {
                ready.wait();
                return openOnce(name);
            }));
        go.set_value();
        for (std::future<Result<PipeClient>>& open : opening) opened.push_back(open.get());
        return opened;
    });
    // Every accept runs on this one thread, as the server's accept task does:
    // the system cancels the connects a thread left pending when it ends.
    std::vector<std::unique_ptr<PipeConnection>> connections;
    Result<std::unique_ptr<PipeConnection>> firstAccepted = listener->accept();
    ASSERT_TRUE(firstAccepted.ok()) << firstAccepted.error().message();
    connections.push_back(std::move(*firstAccepted));
    std::vector<Result<PipeClient>> opened = burst.get();
    ASSERT_EQ(opened.size(), kWaiting) << "only " << madeSoFar().size() << " instances were made";
    // Only the first instance claims the name.
    std::vector<bool> expectedFlags(kWaiting, false);
    expectedFlags.front() = true;
    EXPECT_EQ(madeSoFar(), expectedFlags);
    std::vector<PipeClient> clients;
    for (std::size_t i = 0; i < kWaiting; ++i) {
        ASSERT_TRUE(opened[i].ok()) << i << ": " << opened[i].error().message();
        clients.push_back(std::move(*opened[i]));
    }
    // Every instance is taken and none replaced while nobody accepts.
    Result<PipeClient> tooMany = openOnce(name);
    ASSERT_FALSE(tooMany.ok());
    EXPECT_EQ(tooMany.error().systemCode(), static_cast<std::uint32_t>(ERROR_PIPE_BUSY));

    // The clients already connected are handed out one per accept.
    for (std::size_t i = 1; i < kWaiting; ++i) {
        Result<std::unique_ptr<PipeConnection>> connection = listener->accept();
        ASSERT_TRUE(connection.ok()) << connection.error().message();
        connections.push_back(std::move(*connection));
    }
    // Every connection is its own channel: what a client sends arrives on one
    // connection alone.
    for (std::size_t i = 0; i < clients.size(); ++i)
        ASSERT_FALSE((clients[i].send("from " + std::to_string(i) + "\n")).failed());
    std::vector<std::string> received;
    for (const std::unique_ptr<PipeConnection>& connection : connections)
        received.push_back(readText(*connection, after(5s)));
    std::sort(received.begin(), received.end());
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < clients.size(); ++i) sent.push_back("from " + std::to_string(i) + "\n");
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(received, sent);

    // The accepts replaced what was taken: a single open finds an instance again.
    Result<PipeClient> next = openOnce(name);
    EXPECT_TRUE(next.ok()) << next.error().message();
    EXPECT_TRUE(listener->accept().ok());
    const std::vector<bool> flags = madeSoFar();
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 1);
}

TEST(PipeListener, SecondServerOnTheSameNameIsRefused) {
    if (testsupport::runningUnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
    const std::string name = uniqueTestPipeName("second-server");
    Result<PipeListener> first = PipeListener::listen(name);
    ASSERT_TRUE(first.ok()) << first.error().message();
    Result<PipeListener> second = PipeListener::listen(name);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().systemCode(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
}

TEST(PipeClient, NoServerIsReportedAtOnceWithTheSystemsReason) {
    const std::string name = uniqueTestPipeName("absent");
    Result<PipeClient> client = PipeClient::connect(name, ExpectedServer::SameUser);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().systemCode(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(client.error().message().empty());
}

}  // namespace
}  // namespace brimlox
