// The command-line client's request lines and exit statuses.
#include "client/client_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlox {
namespace {

constexpr std::int64_t kNow = 1'765'000'000;

TEST(ClientArgumentsTest, EachCommandBuildsItsRequestLineWithTheCurrentTimestamp) {
    struct Case {
        std::vector<std::string> args;
        std::string pipe;
        std::string line;
        ExpectedServer server = ExpectedServer::InstalledService;
    };
    const std::string defaultPipe = R"(\\.\pipe\brimlox-tun-service)";
    const Case cases[] = {
        {{"version"}, defaultPipe, R"({"command":"get_version","timestamp":1765000000})"},
        {{"status"}, defaultPipe, R"({"command":"get_status","timestamp":1765000000})"},
        {{"stop"}, defaultPipe, R"({"command":"stop_clash","timestamp":1765000000})"},
        {{"start", R"(C:\core dir\core.exe)", R"(C:\cfg)", R"(C:\cfg\"odd".yaml)"},
         defaultPipe,
         R"({"command":"start_clash","payload":{"binary_path":"C:\\core dir\\core.exe","config_dir":"C:\\cfg",)"
         R"("config_path":"C:\\cfg\\\"odd\".yaml"},"timestamp":1765000000})"},
        {{"send", R"({"command":"GET_STATUS"})"}, defaultPipe, R"({"command":"GET_STATUS"})"},
        {{"send", ""}, defaultPipe, ""},
        {{"--pipe", R"(\\.\pipe\other)", "version"},
         R"(\\.\pipe\other)",
         R"({"command":"get_version","timestamp":1765000000})"},
        {{"--debug-server", "status"},
         defaultPipe,
         R"({"command":"get_status","timestamp":1765000000})",
         ExpectedServer::SameUser},
        {{"--debug-server", "--pipe", R"(\\.\pipe\other)", "send", "--debug-server"},
         R"(\\.\pipe\other)",
         "--debug-server",
         ExpectedServer::SameUser},
        {{"--pipe", R"(\\.\pipe\other)", "--debug-server", "version"},
         R"(\\.\pipe\other)",
         R"({"command":"get_version","timestamp":1765000000})",
         ExpectedServer::SameUser},
        // The help and version words are data where an operand stands.
        {{"send", "--help"}, defaultPipe, "--help"},
        {{"send", "help"}, defaultPipe, "help"},
        {{"--pipe", "--version", "send", "-h"}, "--version", "-h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result<ClientInvocation> invocation = parseClientArguments(c.args, kNow);
        ASSERT_TRUE(invocation.ok()) << invocation.error().message();
        EXPECT_EQ(invocation->action, ClientAction::SendRequest);
        EXPECT_EQ(invocation->pipePath, c.pipe);
        EXPECT_EQ(invocation->requestLine, c.line);
        EXPECT_EQ(invocation->expectedServer, c.server);
    }
}

TEST(ClientArgumentsTest, HelpAndVersionWordsWinWhereverAnOptionOrTheCommandStands) {
    struct Case {
        std::vector<std::string> args;
        ClientAction action;
    };
    const Case cases[] = {
        {{"--help"}, ClientAction::PrintUsage},
        {{"-h"}, ClientAction::PrintUsage},
        {{"help"}, ClientAction::PrintUsage},
        {{"--version"}, ClientAction::PrintVersion},
        {{"--debug-server", "--pipe", "x", "-h"}, ClientAction::PrintUsage},
        {{"--debug-server", "help"}, ClientAction::PrintUsage},
        {{"--pipe", "x", "--version"}, ClientAction::PrintVersion},
        // The first one ends the reading: nothing after it is checked.
        {{"help", "start", "a"}, ClientAction::PrintUsage},
        {{"--help", "--bogus"}, ClientAction::PrintUsage},
        {{"--version", "--help"}, ClientAction::PrintVersion},
        {{"--help", "--version"}, ClientAction::PrintUsage},
        {{"--debug-server", "--version", "--debug-server"}, ClientAction::PrintVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result<ClientInvocation> invocation = parseClientArguments(c.args, kNow);
        ASSERT_TRUE(invocation.ok()) << invocation.error().message();
        EXPECT_EQ(invocation->action, c.action);
        EXPECT_EQ(invocation->requestLine, "");
    }
}

TEST(ClientArgumentsTest, WrongCommandLinesAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--pipe"},
        {"--pipe", "x"},
        {"Version"},
        {"version", "extra"},
        {"start", "a", "b"},
        {"start", "a", "b", "c", "d"},
        {"send"},
        {"send", "a", "b"},
        {"--debug-server"},
        {"--debug-server", "--debug-server", "version"},
        {"--pipe", "x", "--pipe", "y", "version"},
        {"--debug", "version"},
        {"version", "--debug-server"},
        // Only the exact words ask for help or the version, and only before
        // the command's operands; a wrong option before them still counts.
        {"--Help"},
        {"-help"},
        {"-H"},
        {"--h"},
        {"--version=1"},
        {"version", "--help"},
        {"status", "-h"},
        {"--bogus", "--help"},
        {"--debug-server", "--debug-server", "help"},
        {"log", "--follow", "--follow"},
        {"log", "follow"},
        {"--follow", "log"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_TRUE(parseClientArguments(args, kNow).failed());
    }
}

TEST(ClientExitStatusTest, FollowsTheResponsesSuccessFlag) {
    EXPECT_EQ(exitStatusForResponse(R"({"success":true,"data":{"service_version":"1.0.0"}})"), 0);
    EXPECT_EQ(exitStatusForResponse(R"({"success":false,"error":"Request timestamp invalid or expired"})"), 1);
    EXPECT_EQ(exitStatusForResponse(""), 1);
    EXPECT_EQ(exitStatusForResponse("garbage"), 1);
}

TEST(ClientLogTest, LogAsksForTheOldestLinesAndFollowsOnlyWhenAsked) {
    for (const bool follow : {false, true}) {
        std::vector<std::string> args{"--debug-server", "log"};
        if (follow) args.push_back("--follow");
        Result<ClientInvocation> invocation = parseClientArguments(args, kNow);
        ASSERT_TRUE(invocation.ok()) << invocation.error().message();
        EXPECT_EQ(invocation->action, ClientAction::ShowLog);
        EXPECT_EQ(invocation->follow, follow);
        EXPECT_EQ(invocation->expectedServer, ExpectedServer::SameUser);
        EXPECT_EQ(invocation->requestLine, R"({"command":"get_log","timestamp":1765000000})");
    }
    EXPECT_EQ(getLogRequestLine(42, kNow), R"({"command":"get_log","payload":{"after":42},"timestamp":1765000000})");
}

TEST(ClientLogTest, PrintsEachLineWithItsTimeAndLevelAndReadsThePage) {
    EXPECT_EQ(formatLoggedLine({7, 1'765'000'000, LogLevel::Warning, "[Clash ERR] bad"}),
              "2025-12-06 05:46:40 warning [Clash ERR] bad\n");
    EXPECT_EQ(formatLoggedLine({8, 0, LogLevel::Info, "two\nlines"}), "1970-01-01 00:00:00 info two\n    | lines\n");

    const Result<LogPage> page = logPageOfResponse(
        R"({"success":true,"data":{"lines":[{"seq":3,"time":5,"level":"error","text":"x"}],"next":3,"lost":2}})");
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(*page, (LogPage{{{3, 5, LogLevel::Error, "x"}}, 3, 2}));
    EXPECT_EQ(
        logPageOfResponse(R"({"success":false,"error":"Request timestamp invalid or expired"})").error().message(),
        "Request timestamp invalid or expired");
    EXPECT_TRUE(logPageOfResponse(R"({"success":true,"data":{"lines":[1]}})").failed());
    EXPECT_TRUE(logPageOfResponse("garbage").failed());
}

}  // namespace
}  // namespace brimlox
