// The command-line client's request lines and exit statuses.
#include "client/client_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimlox {
namespace {

// Handed to the parser as the current time, so the expected lines can spell out 1765000000 and do
// not depend on the clock.
constexpr std::int64_t kNow = 1'765'000'000;

// Options are read first, then the command, then its operands. In the row that has --debug-server
// twice, the first is an option and the last is the operand of send, so it becomes the request
// line. That command passes its operand through as it is: no timestamp is added, and an empty
// operand gives an empty line.
TEST(ClientArguments, EachCommandBuildsItsRequestLineWithTheCurrentTimestamp) {
    struct Case {
        std::vector<std::string> args;
        std::string pipe;
        std::string line;
        // Rows that leave this out expect the installed service; only --debug-server changes it to
        // SameUser.
        ExpectedServer server = ExpectedServer::InstalledService;
    };
    // Expected wherever a row gives no --pipe.
    const std::string defaultPipe = R"(\\.\pipe\brimlox-tun-service)";
    // Paths are escaped as JSON strings. In the start row the backslash before the quote becomes
    // two and the quote gets one of its own, so \" turns into \\\" in the line.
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
        // Stops here on a refusal, since the lines below dereference the result.
        ASSERT_TRUE(invocation.ok()) << invocation.error().message();
        EXPECT_EQ(invocation->action, ClientAction::SendRequest);
        EXPECT_EQ(invocation->pipePath, c.pipe);
        EXPECT_EQ(invocation->requestLine, c.line);
        EXPECT_EQ(invocation->expectedServer, c.server);
    }
}

// Words are taken from left to right, and the first help or version word decides the action. The
// value of --pipe is consumed along with the option, so it is not looked at as such a word:
// "--pipe --version send -h" in the table of the test above is an ordinary request.
TEST(ClientArguments, HelpAndVersionWordsWinWhereverAnOptionOrTheCommandStands) {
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
        // Nothing is to be sent for these actions, so the request line stays empty even when
        // options came first.
        EXPECT_EQ(invocation->requestLine, "");
    }
}

// Covers a missing command, an option without its value, a repeated option, an unknown word and a
// wrong number of operands. Words must match in case too, so "Version" is not a command.
TEST(ClientArguments, WrongCommandLinesAreRefused) {
    // Position matters: --debug-server after version counts as a surplus operand. A repeated
    // --debug-server fails before the help behind it is reached, whereas in the table above a
    // version word between the two ends the reading before the repeat.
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
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Only the refusal is checked, not its wording.
        EXPECT_TRUE(parseClientArguments(args, kNow).failed());
    }
}

TEST(ClientExitStatus, FollowsTheResponsesSuccessFlag) {
    EXPECT_EQ(exitStatusForResponse(R"({"success":true,"data":{"service_version":"1.0.0"}})"), 0);
    EXPECT_EQ(exitStatusForResponse(R"({"success":false,"error":"Request timestamp invalid or expired"})"), 1);
    // An empty or unreadable response counts as failure, with the same status as an explicit
    // success of false.
    EXPECT_EQ(exitStatusForResponse(""), 1);
    EXPECT_EQ(exitStatusForResponse("garbage"), 1);
}

}  // namespace
}  // namespace brimlox
