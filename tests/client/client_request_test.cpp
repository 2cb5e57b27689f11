// The command-line client's request lines and exit statuses.
#include "client/client_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "client/status_report.h"

namespace brimlox {
namespace {

// Checks the command-line client without a pipe or a running service: each test hands argument
// lists, response texts or plain structs to a function and compares what it returns. The order
// follows a command's life: arguments become an invocation with its request line, a response
// becomes an exit status or a page of log lines, and pages, statuses and service states become
// console text or JSON. The current time is passed in as this fixed number of seconds since 1970,
// so the expected timestamps can be written out literally. The tests share no mutable state and
// can run in any order.
constexpr std::int64_t kNow = 1'765'000'000;

TEST(ClientArgumentsTest, EachCommandBuildsItsRequestLineWithTheCurrentTimestamp) {
    // The server defaults to the installed service, so a row names one only where --debug-server
    // stands before the command.
    struct Case {
        std::vector<std::string> args;
        std::string pipe;
        std::string line;
        ExpectedServer server = ExpectedServer::InstalledService;
    };
    // Expected wherever no --pipe is given; the option replaces the whole path, not just its last
    // part.
    const std::string defaultPipe = R"(\\.\pipe\brimlox-tun-service)";
    // Operands of start are escaped for JSON: each backslash is doubled and a quote gets one, so
    // \"odd" becomes \\\"odd\" in the line. The operand of send goes out byte for byte, with no
    // timestamp added and even when empty. Options may come in either order before the command,
    // while after send the word --debug-server is just the text to send.
    const Case cases[] = {
        {{"version"}, defaultPipe, R"({"command":"get_version","timestamp":1765000000})"},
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
        {{"--debug-server", "stop"},
         defaultPipe,
         R"({"command":"stop_clash","timestamp":1765000000})",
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
        // Stops the test on a refusal, since the lines below read the invocation through the
        // result and there is none to read after a failure.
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
    // The value of --pipe is consumed first, so in "--pipe x -h" the -h stands where an option may
    // and counts as help. A repeated --debug-server is normally refused, yet the last row passes
    // because reading has already ended at --version.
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
        // Help and version leave nothing to send, even where --pipe or --debug-server was read
        // before them.
        EXPECT_EQ(invocation->requestLine, "");
    }
}

TEST(ClientArgumentsTest, WrongCommandLinesAreRefused) {
    // Covers missing values and operands, surplus ones, repeated options, options on the wrong
    // side of the command and wrong letter case. The count after -n must be a whole positive
    // number: 0, -3 and 5x fail, and so does the ten-digit 1234567890. Since -n and --all
    // contradict each other, they are refused together in both orders.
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
        {"log", "-n"},
        {"log", "-n", "0"},
        {"log", "-n", "-3"},
        {"log", "-n", "5x"},
        {"log", "-n", "1234567890"},
        {"log", "-n", "5", "-n", "6"},
        {"log", "--all", "-n", "5"},
        {"log", "-n", "5", "--all"},
        {"log", "--all", "--all"},
        {"status", "--json", "--json"},
        {"status", "json"},
        {"send", "-", "x"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Only the refusal is checked, not its wording, so messages can change without touching
        // this table.
        EXPECT_TRUE(parseClientArguments(args, kNow).failed());
    }
}

// Zero is kept for a response that says success is true. An empty or unparsable response gives 1
// just like a reported failure, so a script calling the client can't mistake a lost answer for
// success.
TEST(ClientExitStatusTest, FollowsTheResponsesSuccessFlag) {
    EXPECT_EQ(exitStatusForResponse(R"({"success":true,"data":{"service_version":"1.0.0"}})"), 0);
    EXPECT_EQ(exitStatusForResponse(R"({"success":false,"error":"Request timestamp invalid or expired"})"), 1);
    EXPECT_EQ(exitStatusForResponse(""), 1);
    EXPECT_EQ(exitStatusForResponse("garbage"), 1);
}

TEST(ClientLogTest, LogAsksForTheOldestLinesKeepsTheNewestAndFollowsOnlyWhenAsked) {
    struct Case {
        std::vector<std::string> operands;
        // No value means no limit, which is what --all asks for; without -n or --all the limit is
        // 50.
        std::optional<std::size_t> newest;
        bool follow;
    };
    const Case cases[] = {
        {{}, 50, false},
        {{"--follow"}, 50, true},
        {{"-n", "7"}, 7, false},
        {{"--follow", "-n", "1"}, 1, true},
        {{"--all"}, std::nullopt, false},
        {{"--all", "--follow"}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.operands));
        // The global option goes first because it is refused after the command; it also shows that
        // log's own operands leave the expected server alone.
        std::vector<std::string> args{"--debug-server", "log"};
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        Result<ClientInvocation> invocation = parseClientArguments(args, kNow);
        ASSERT_TRUE(invocation.ok()) << invocation.error().message();
        EXPECT_EQ(invocation->action, ClientAction::ShowLog);
        EXPECT_EQ(invocation->newest, c.newest);
        EXPECT_EQ(invocation->follow, c.follow);
        EXPECT_EQ(invocation->expectedServer, ExpectedServer::SameUser);
        // The request is the same for each row: the count and the follow flag stay on the client's
        // side, which trims the lines itself after reading them.
        EXPECT_EQ(invocation->requestLine, R"({"command":"get_log","timestamp":1765000000})");
    }
    // Later pages name the last sequence number already seen; the first request above has no
    // payload at all.
    EXPECT_EQ(getLogRequestLine(42, kNow), R"({"command":"get_log","payload":{"after":42},"timestamp":1765000000})");
}

TEST(ClientLogTest, KeepsOnlyTheNewestLinesInOrder) {
    std::vector<LoggedLine> page;
    // Five lines numbered 1 to 5, each with its number as text, so the numbers left over show
    // which lines were dropped.
    for (std::uint64_t seq = 1; seq <= 5; ++seq) page.push_back({seq, 0, LogLevel::Info, std::to_string(seq)});
    const auto seqs = [](const NewestLines& newest) {
        std::vector<std::uint64_t> out;
        for (const LoggedLine& line : newest.lines()) out.push_back(line.seq);
        return out;
    };
    NewestLines three(3);
    // One page larger than the limit is trimmed from the front: 1 and 2 go, 3 to 5 stay.
    three.add(page);
    EXPECT_EQ(seqs(three), (std::vector<std::uint64_t>{3, 4, 5}));
    // The limit holds across pages: adding 6 to 3, 4, 5 pushes out 3 alone.
    three.add({{6, 0, LogLevel::Info, "6"}});
    EXPECT_EQ(seqs(three), (std::vector<std::uint64_t>{4, 5, 6}));
    NewestLines all(std::nullopt);
    all.add(page);
    // Adding the same page again gives ten lines, so repeated sequence numbers are not merged; a
    // caller has to ask for each page once.
    all.add(page);
    EXPECT_EQ(all.lines().size(), 10u);
    // A limit above the number of lines neither pads nor drops: all five come back.
    NewestLines more(50);
    more.add(page);
    EXPECT_EQ(seqs(more), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

// The core's text never reaches the console raw: a carriage return would
// overwrite the line, an escape sequence recolour it or move the cursor.
TEST(ClientLogTest, ControlCharactersAreShownEscaped) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // Escaping goes by character, not by byte. C2 9B is the control character U+009B and is
    // escaped, while C2 A0, the no-break space just past that range, and C3 A9 pass unchanged. A
    // backslash in the text is not doubled, so the shown form can't be turned back into the
    // original. The string with a NUL is given its length of 8, as it would otherwise end after
    // "nul".
    const Case cases[] = {
        {"plain text, \\ and \xC3\xA9", "plain text, \\ and \xC3\xA9"},
        {"progress 10%\rprogress 20%", "progress 10%\\rprogress 20%"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0bel\a", 8), "nul\\0bel\\a"},
        {"del\x7f", "del\\x7f"},
        {"csi \xC2\x9b"
         "2J",
         "csi \\u009b2J"},
        {"nbsp \xC2\xA0", "nbsp \xC2\xA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shownText(c.text), c.shown);
    }
    // A line feed is the one control character here that isn't escaped: it starts a marked
    // continuation line, so later lines of a text can't pass for log entries of their own. The
    // carriage return and the escape character are still escaped on either side of it.
    EXPECT_EQ(formatLoggedLine({1, 0, LogLevel::Info, "[Clash] a\rb\n\x1b[2Jc"}),
              "1970-01-01 00:00:00 info [Clash] a\\rb\n    | \\x1b[2Jc\n");
}

// `send -` takes one line from standard input, as long as the service takes.
TEST(ClientSendTest, TheLineFromStandardInputIsHeldToTheServicesLimit) {
    ASSERT_TRUE(parseClientArguments({"send", "-"}, kNow).ok());
    // The lone dash is kept as a flag, leaving the reading of standard input to the caller; any
    // other operand is the request itself.
    EXPECT_TRUE(parseClientArguments({"send", "-"}, kNow)->requestFromStandardInput);
    EXPECT_FALSE(parseClientArguments({"send", "x"}, kNow)->requestFromStandardInput);
    const std::string atLimit(kRequestLineLimit, 'x');
    struct Case {
        std::string input;
        // Empty can stand for refusal because an empty line from standard input is itself refused,
        // unlike the empty operand of send.
        std::string line;  // empty: refused
    };
    // The line ends at the first line feed, or at the end of input if there is none, and a
    // carriage return before the feed is dropped. The limit applies to what remains: 1048576 bytes
    // plus "\r\n" is accepted although the input is two bytes longer, while one more byte of text
    // is refused with or without a line feed.
    const Case cases[] = {
        {"{\"command\":\"get_version\"}\n", "{\"command\":\"get_version\"}"},
        {"{}\r\nsecond line\n", "{}"},
        {"{} without a line feed", "{} without a line feed"},
        {atLimit, atLimit},
        {atLimit + "\r\n", atLimit},
        {atLimit + "y", ""},
        {atLimit + "y\n", ""},
        {"", ""},
        {"\n", ""},
    };
    for (const Case& c : cases) {
        // Shows just the first 40 bytes and the size, since some inputs are over a megabyte long.
        SCOPED_TRACE(c.input.substr(0, 40) + " (" + std::to_string(c.input.size()) + " bytes)");
        const Result<std::string> line = requestLineFromInput(c.input);
        if (c.line.empty()) {
            EXPECT_TRUE(line.failed());
        } else {
            ASSERT_TRUE(line.ok()) << line.error().message();
            EXPECT_EQ(*line, c.line);
        }
    }
    EXPECT_EQ(requestLineFromInput(atLimit + "y").error().message(),
              "the request line on standard input holds more than 1048576 bytes, the most the service reads");
}

TEST(ClientLogTest, PrintsEachLineWithItsTimeAndLevelAndReadsThePage) {
    // The time is printed as UTC: 1765000000 seconds is 05:46:40 on 6 December 2025.
    EXPECT_EQ(formatLoggedLine({7, 1'765'000'000, LogLevel::Warning, "[Clash ERR] bad"}),
              "2025-12-06 05:46:40 warning [Clash ERR] bad\n");
    EXPECT_EQ(formatLoggedLine({8, 0, LogLevel::Info, "two\nlines"}), "1970-01-01 00:00:00 info two\n    | lines\n");

    // Besides its lines, a page carries the number to continue after, here 3, and how many lines
    // were lost, here 2.
    const Result<LogPage> page = logPageOfResponse(
        R"({"success":true,"data":{"lines":[{"seq":3,"time":5,"level":"error","text":"x"}],"next":3,"lost":2}})");
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(*page, (LogPage{{{3, 5, LogLevel::Error, "x"}}, 3, 2}));
    // A failed response becomes a failed result whose message is the service's own error text,
    // unchanged.
    EXPECT_EQ(
        logPageOfResponse(R"({"success":false,"error":"Request timestamp invalid or expired"})").error().message(),
        "Request timestamp invalid or expired");
    // A success flag isn't enough: a bare number among the lines fails the page instead of being
    // skipped.
    EXPECT_TRUE(logPageOfResponse(R"({"success":true,"data":{"lines":[1]}})").failed());
    EXPECT_TRUE(logPageOfResponse("garbage").failed());
}

TEST(ClientStatusTest, StatusAsksForTheCoresStateAndMayAnswerInJson) {
    // The --json option changes only how the answer is printed, so both rounds expect the same
    // request line.
    for (const bool json : {false, true}) {
        std::vector<std::string> args{"status"};
        if (json) args.push_back("--json");
        Result<ClientInvocation> invocation = parseClientArguments(args, kNow);
        ASSERT_TRUE(invocation.ok()) << invocation.error().message();
        EXPECT_EQ(invocation->action, ClientAction::ShowStatus);
        EXPECT_EQ(invocation->json, json);
        EXPECT_EQ(invocation->requestLine, R"({"command":"get_status","timestamp":1765000000})");
    }
}

TEST(ClientStatusTest, ShowsTheServiceAndTheCoreInOnePlace) {
    const ServiceState running{"running", 1234};
    const ClashStatus core{true, 4242, 17, LastExit{1048, 9009, CoreEnd::Exited, 1765843201, 310}};
    struct Case {
        ServiceState service;
        CoreReport core;
        std::string text;
        std::string json;
    };
    // What is absent differs between the two forms. A service PID of 0 is left out of both, but
    // the core's PID of 0 is still written in JSON. An unknown exit code is "unknown" in text and
    // null in JSON. With no last exit, the text says so and the JSON drops the key. If the core
    // could not be asked, core is null with the reason beside it, and the text has no last-exit
    // line.
    const Case cases[] = {
        {running,
         {core, ""},
         "service: running, PID 1234\ncore: running, PID 4242, up 17 s\n"
         "last exit: PID 1048, code 9009, exited, at 2025-12-16 00:00:01 UTC, after 310 ms\n",
         R"({"service":{"state":"running","pid":1234},"core":{"running":true,"pid":4242,"uptime":17,)"
         R"("last_exit":{"pid":1048,"code":9009,"ended":"exited","at":1765843201,"ran_ms":310}}})"
         "\n"},
        {{"stopped"},
         {std::nullopt, "cannot reach the pipe"},
         "service: stopped\ncore: unknown (cannot reach the pipe)\n",
         R"({"service":{"state":"stopped"},"core":null,"core_error":"cannot reach the pipe"})"
         "\n"},
        {{"unknown", 0, "cannot ask the service manager: Access is denied."},
         {ClashStatus{false, 0, 0, LastExit{8, std::nullopt, CoreEnd::Replaced, 0, 5}}, ""},
         "service: unknown (cannot ask the service manager: Access is denied.)\ncore: not running\n"
         "last exit: PID 8, code unknown, replaced, at 1970-01-01 00:00:00 UTC, after 5 ms\n",
         R"({"service":{"state":"unknown","error":"cannot ask the service manager: Access is denied."},)"
         R"("core":{"running":false,"pid":0,"uptime":0,"last_exit":{"pid":8,"code":null,"ended":"replaced",)"
         R"("at":0,"ran_ms":5}}})"
         "\n"},
        {{"not_installed"},
         {ClashStatus{}, ""},
         "service: not_installed\ncore: not running\nlast exit: none since the service started\n",
         R"({"service":{"state":"not_installed"},"core":{"running":false,"pid":0,"uptime":0}})"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(statusText(c.service, c.core), c.text);
        EXPECT_EQ(statusJson(c.service, c.core), c.json);
    }
    // The numbers are the Windows service states, which run from 1 to 7; 0 and 8 lie just outside
    // and must give "unknown" rather than read past the known names.
    EXPECT_EQ(serviceStateName(4), "running");
    EXPECT_EQ(serviceStateName(1), "stopped");
    EXPECT_EQ(serviceStateName(7), "paused");
    EXPECT_EQ(serviceStateName(0), "unknown");
    EXPECT_EQ(serviceStateName(8), "unknown");
}

}  // namespace
}  // namespace brimlox
