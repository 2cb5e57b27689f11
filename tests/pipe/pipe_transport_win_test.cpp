// A connection's edges against a real client end, through the server: how
// lines are cut out of what the pipe delivers, what a client that sends
// nothing or leaves sees, and the server's claim on the name.
#include "pipe/pipe_server_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/constants.h"
#include "base/system_clock.h"
#include "client/pipe_client_win.h"
#include "support/own_account_win.h"
#include "support/recording_core.h"
#include "support/recording_sink.h"
#include "support/test_pipe_name_win.h"
#include "support/under_wine_win.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::uniqueTestPipeName;

const std::string kVersionLine =
    R"({"success":true,"data":{"service_version":"1.0.0","protocol":2,"commands":["start_clash","stop_clash","get_status","get_version","get_log"]}})";

// PipeServer::start is given no clock, so the timestamp has to be the real present; a fixed one
// would be refused as stale. The line feed is left off, because request() takes the bare line
// while send() takes raw bytes.
std::string versionRequest() {
    return R"({"command":"get_version","timestamp":)" + std::to_string(SystemClock().wallSecondsNow()) + "}";
}

// A get_version request of exactly length bytes before its line feed.
std::string paddedVersionRequest(std::size_t length) {
    const std::string head =
        R"({"command":"get_version","timestamp":)" + std::to_string(SystemClock().wallSecondsNow()) + R"(,"pad":")";
    // With a ten-digit timestamp the head is 55 bytes and the closing quote and brace are 2, so a
    // length of 100000 leaves 99943 bytes of padding. A length below head.size() + 2 would wrap
    // the unsigned subtraction.
    return head + std::string(length - head.size() - 2, 'p') + "\"}\n";
}

// A server on a pipe of its own with one client connected. The server is
// declared after what it uses, so it stops first.
class ServedClientTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body, so the tests
    // may use server_ and client_ without checking them.
    void SetUp() override {
        name_ = uniqueTestPipeName("transport");
        Result<std::unique_ptr<PipeServer>> server = PipeServer::start(name_, log_, core_);
        ASSERT_TRUE(server.ok()) << server.error().message();
        server_ = std::move(*server);
        Result<PipeClient> client = PipeClient::connect(name_, ExpectedServer::SameUser);
        ASSERT_TRUE(client.ok()) << client.error().message();
        client_.emplace(std::move(*client));
    }

    std::string name_;
    testsupport::RecordingSink log_;
    testsupport::RecordingCore core_;
    std::unique_ptr<PipeServer> server_;
    std::optional<PipeClient> client_;
};

TEST_F(ServedClientTest, LinesAreCutFromWhateverThePipeDeliversAndAnsweredOneEach) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        int answers;
    };
    const std::string version = versionRequest() + "\n";
    // Longer than the connection's read buffer many times over, so one line
    // arrives in many reads.
    const std::string longLine = paddedVersionRequest(100'000);
    const Case cases[] = {
        {"three lines in one write", {version + version + version}, 3},
        {"one line in three writes", {version.substr(0, 5), version.substr(5, 10), version.substr(15)}, 1},
        {"a line spread over many reads, then a short one in the same write", {longLine + version}, 2},
        {"a zero-byte write before a line is neither data nor end", {"", version}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& bytes : c.writes) ASSERT_FALSE(client_->send(bytes).failed());
        for (int i = 0; i < c.answers; ++i) EXPECT_EQ(client_->readLine(10s).value(), kVersionLine) << i;
    }
    EXPECT_EQ(log_.lines().size(), 1u) << ::testing::PrintToString(log_.texts());
}

TEST_F(ServedClientTest, ALineOverTheCapIsRefusedAndTheRefusalArrivesBeforeTheEnd) {
    ASSERT_FALSE(client_->send(paddedVersionRequest(kRequestLineLimit + 1)).failed());
    EXPECT_EQ(
        client_->readLine(30s).value(),
        R"({"success":false,"error":"Invalid request: request line exceeds 1048576 bytes","code":"line_too_long"})");
    Result<std::string> after = client_->readLine(10s);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(log_.texts().back(), "warn: Failed to read request: request line exceeds 1048576 bytes");
}

TEST_F(ServedClientTest, StoppingClosesEveryConnectionAndTheNameLogsNothingMoreAndCanBeServedAgain) {
    ASSERT_EQ(client_->request(versionRequest(), 10s).value(), kVersionLine);
    const std::size_t linesBefore = log_.lines().size();
    server_->stop();
    Result<std::string> after = client_->readLine(10s);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().systemCode(), static_cast<std::uint32_t>(ERROR_BROKEN_PIPE));
    EXPECT_EQ(log_.lines().size(), linesBefore) << ::testing::PrintToString(log_.texts());
    server_->stop();  // a second stop does nothing

    Result<PipeClient> none = PipeClient::connect(name_, ExpectedServer::SameUser, 0ms);
    EXPECT_FALSE(none.ok()) << "an instance was left waiting";
    Result<std::unique_ptr<PipeServer>> again = PipeServer::start(name_, log_, core_);
    ASSERT_TRUE(again.ok()) << again.error().message();
    Result<PipeClient> next = PipeClient::connect(name_, ExpectedServer::SameUser);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->request(versionRequest(), 10s).value(), kVersionLine);
}

// A start is asked for by the account of the client's process, read from
// the pipe; this test is that client.
TEST_F(ServedClientTest, AStartCarriesTheClientsAccount) {
    const std::string start = R"({"command":"start_clash","payload":{"binary_path":"C:\\x.exe"},"timestamp":)" +
                              std::to_string(SystemClock().wallSecondsNow()) + "}";
    ASSERT_TRUE(client_->request(start, 10s).ok());
    const std::string own = testsupport::ownAccountSid();
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(core_.requesters, (std::vector<std::string>{own}));
}

TEST(PipeServerNameTest, SecondServerOnTheSameNameIsRefused) {
    if (testsupport::runningUnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
    const std::string name = uniqueTestPipeName("second-server");
    testsupport::RecordingSink log;
    testsupport::RecordingCore core;
    Result<std::unique_ptr<PipeServer>> first = PipeServer::start(name, log, core);
    ASSERT_TRUE(first.ok()) << first.error().message();
    Result<std::unique_ptr<PipeServer>> second = PipeServer::start(name, log, core);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().systemCode(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
}

TEST(PipeClientTest, NoServerIsReportedAtOnceWithTheSystemsReason) {
    const std::string name = uniqueTestPipeName("absent");
    Result<PipeClient> client = PipeClient::connect(name, ExpectedServer::SameUser);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().systemCode(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(client.error().message().empty());
}

}  // namespace
}  // namespace brimlox
