// The command-line client against whatever holds the service's pipe name: the
// service run by the service manager, a program that took the name while the
// service was stopped, and the service in debug mode. The client talks to the
// first, to the last only when told to expect it, and sends the squatter
// nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/system_error_win.h"
#include "client/pipe_server_facts_win.h"
#include "support/test_pipe_name_win.h"
#include "support/service_test_support_win.h"
#include "support/win_test_files.h"
#include "system_test_support_win.h"

namespace brimlox::testsupport {
namespace {

std::string squatterExecutable() { return toWindowsPath(BRIMLOX_PIPE_SQUATTER_EXE); }

const std::string kSquatterAnswer = R"({"success":false,"error":"squatted"})";

// What the client prints on standard error when it refuses the pipe's server.
std::string refusal(DWORD processId, const std::string& image, const std::string& why) {
    return "Cannot reach " + std::string(kPipeName) + ": refused its server, process " + std::to_string(processId) +
           " (" + image + "): " + why + "; nothing was sent\n";
}

const std::string kServiceStopped = "it is not the service brimlox_tun_service, which is not running";
const std::string kOtherUser = "it does not run under this client's user account";
std::string serviceUnknown() {
    return "cannot ask the service manager for the process of brimlox_tun_service (" +
           systemMessage(ERROR_SERVICE_DOES_NOT_EXIST) + ")";
}

// The pipe squatter (pipe_squatter_win.cpp) on a pipe name, with the files it
// records into.
class Squatter {
public:
    Squatter() {
        const std::wstring base = ownDirectory() + L"\\squatter-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(::GetTickCount64());
        receivedPath_ = base + L".bytes";
        impersonationPath_ = base + L".impersonation";
    }
    ~Squatter() {
        process_.reset();  // ends the squatter before its files go
        ::DeleteFileW(receivedPath_.c_str());
        ::DeleteFileW(impersonationPath_.c_str());
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    bool start(const std::string& pipeName) {
        Result<ChildProcess> process = ChildProcess::start(
            squatterExecutable(), {pipeName, fromWide(receivedPath_), fromWide(impersonationPath_)});
        if (process.failed()) {
            ADD_FAILURE() << "cannot start " << squatterExecutable() << ": " << process.error().message();
            return false;
        }
        process_.emplace(std::move(*process));
        if (!process_->waitForOutput("squatting\n", 20s)) {
            ADD_FAILURE() << "the squatter did not take " << pipeName << ": " << process_->standardError();
            return false;
        }
        return true;
    }

    DWORD processId() const { return process_->processId(); }

    // Waits until the squatter has seen its n-th client off; true when that
    // client had sent exactly `bytes` bytes.
    bool clientEnded(int n, std::size_t bytes) const {
        return process_->waitForOutput("client " + std::to_string(n) + ": " + std::to_string(bytes) + " bytes\n", 20s);
    }
    std::string output() const { return process_->outputSoFar(); }

    // Every byte any client sent, and one impersonation level per client that
    // sent a line.
    std::string received() const { return readWholeFile(receivedPath_).value_or(""); }
    std::vector<std::string> impersonationLevels() const {
        std::vector<std::string> levels;
        const std::string text = readWholeFile(impersonationPath_).value_or("");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            levels.push_back(text.substr(start, end - start));
        return levels;
    }

private:
    std::optional<ChildProcess> process_;
    std::wstring receivedPath_;
    std::wstring impersonationPath_;
};

// Until the service's pipe has an instance waiting for a client.
bool waitForFreeInstance() {
    const std::wstring name = toWide(kPipeName);
    return waitUntil([&] { return ::WaitNamedPipeW(name.c_str(), 1) != FALSE; }, 20s);
}

// The service executable registered as the service, stopped; removed again
// after the test.
class InstalledServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisteringSystem system(toWide(serviceExecutable()));
        const Error installed = installService(system);
        ASSERT_FALSE(installed.failed()) << installed.message();
    }

    void startAndWaitForThePipe() {
        const Error started = startService(realServices());
        ASSERT_FALSE(started.failed()) << started.message();
        ASSERT_TRUE(waitForState(SERVICE_RUNNING, 20s));
        ASSERT_TRUE(waitForFreeInstance()) << lastSystemError().message();
    }

    ServiceRemover remover_;
};

TEST_F(InstalledServiceTest, ClientTalksToTheServiceTheServiceManagerRuns) {
    startAndWaitForThePipe();
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"version"}, kVersionResponse + "\n"},
        {{"send", request("get_version")}, kVersionResponse + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const ProgramRun run = runToEnd(clientExecutable(), c.args);
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
    // The service manager's process is the one that answers.
    const ProgramRun status = runToEnd(clientExecutable(), {"status"});
    EXPECT_EQ(status.status, 0u) << status.err;
    EXPECT_EQ(status.out, "service: running, PID " + std::to_string(serviceProcessId()) +
                              "\ncore: not running\nlast exit: none since the service started\n");
}

TEST_F(InstalledServiceTest, DebugServerOptionRefusesTheServiceOfAnotherUser) {
    startAndWaitForThePipe();
    const DWORD service = serviceProcessId();
    ASSERT_NE(service, 0u);
    Win32PipeServerFacts facts(nullptr);
    const Result<bool> sameUser = facts.runsAsClientUser(service);
    ASSERT_TRUE(sameUser.ok()) << sameUser.error().message();
    if (*sameUser) {
        GTEST_SKIP() << "the service runs under this test's own user account (Wine gives every process the same "
                        "token user), so here it cannot stand for a server of another user";
    }
    const ProgramRun run = runToEnd(clientExecutable(), {"--debug-server", "version"});
    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refusal(service, serviceExecutable(), kOtherUser));
}

TEST_F(InstalledServiceTest, ASquatterOfTheStoppedServiceGetsNotOneByte) {
    Squatter squatter;
    ASSERT_TRUE(squatter.start(std::string(kPipeName)));
    const std::string image = squatterExecutable();

    // Installed but stopped, then not installed at all.
    ProgramRun run = runToEnd(clientExecutable(), {"version"});
    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refusal(squatter.processId(), image, kServiceStopped));
    ASSERT_TRUE(squatter.clientEnded(1, 0)) << squatter.output();

    removeTestService();
    ASSERT_EQ(serviceState(), 0u);
    run = runToEnd(clientExecutable(), {"start", R"(C:\core.exe)", R"(C:\conf)", R"(C:\conf\config.yaml)"});
    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refusal(squatter.processId(), image, serviceUnknown()));
    ASSERT_TRUE(squatter.clientEnded(2, 0)) << squatter.output();
    EXPECT_EQ(squatter.received(), "");

    // The recording works: a client that does accept the squatter (it runs
    // under the test's own user) is recorded byte for byte.
    const std::string line = request("get_version");
    run = runProgram(clientExecutable(), {"--debug-server", "send", line});
    EXPECT_EQ(run.status, 1u);
    EXPECT_EQ(run.out, kSquatterAnswer + "\n");
    ASSERT_TRUE(squatter.clientEnded(3, line.size() + 1)) << squatter.output();
    EXPECT_EQ(squatter.received(), line + "\n");
}

TEST(ServerCheckTest, DebugModeIsReachedOnlyWithTheDebugServerOption) {
    ServiceRemover noService;
    std::optional<DebugService> service = DebugService::start();
    ASSERT_TRUE(service);

    ProgramRun run = runToEnd(clientExecutable(), {"version"});
    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refusal(service->process().processId(), serviceExecutable(), serviceUnknown()));

    run = runToEnd(clientExecutable(), {"--debug-server", "version"});
    EXPECT_EQ(run.status, 0u);
    EXPECT_EQ(run.out, kVersionResponse + "\n");
    EXPECT_EQ(run.err, "");
}

TEST(ServerCheckTest, TheServerMayIdentifyTheClientButNotActAsIt) {
    const std::string name = uniqueTestPipeName("squatted");
    Squatter squatter;
    ASSERT_TRUE(squatter.start(name));

    Result<PipeClient> client = PipeClient::connect(name, ExpectedServer::SameUser);
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(client->request("limited", 20s).value(), kSquatterAnswer);
    client->close();
    ASSERT_TRUE(squatter.clientEnded(1, 8)) << squatter.output();

    // A client that opens the pipe the plain way, for comparison.
    UniqueFileHandle plain(
        ::CreateFileW(toWide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(plain.valid()) << lastSystemError().message();
    DWORD done = 0;
    ASSERT_TRUE(::WriteFile(plain.get(), "plain\n", 6, &done, nullptr));
    char answer[64];
    ASSERT_TRUE(::ReadFile(plain.get(), answer, sizeof answer, &done, nullptr));
    plain.reset();
    ASSERT_TRUE(squatter.clientEnded(2, 6)) << squatter.output();

    const std::vector<std::string> levels = squatter.impersonationLevels();
    ASSERT_EQ(levels.size(), 2u) << squatter.output();
    if (levels[0] == levels[1]) {
        GTEST_SKIP() << "the system grants the server the same level (" << levels[0]
                     << ") whether or not the client limits it, so the limit cannot be seen here";
    }
    EXPECT_EQ(levels[0], "identification");
    EXPECT_EQ(levels[1], "impersonation");
}

}  // namespace
}  // namespace brimlox::testsupport
