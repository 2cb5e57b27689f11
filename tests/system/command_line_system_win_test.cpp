// The real executables started from the command line: what they print, where,
// and with which exit status.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/system_error_win.h"
#include "support/expected_usage.h"
#include "support/under_wine_win.h"
#include "support/win_test_files.h"
#include "system_test_support_win.h"

namespace brimlox::testsupport {
namespace {

// The service's usage text is compared as a whole, so a changed space or line end fails the cases
// below too.
const std::string& kUsage = kExpectedUsage;

TEST(CommandLineSystemTest, UsageTextForHelpAndWithoutAnArgument) {
    // Every Wine token holds the Interactive group, so no argument means usage.
    const std::vector<std::vector<std::string>> cases = {
        {"help"},
        {},
        {"--help"},
        {"help", "extra", "arguments"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? std::string("(none)") : "first: '" + args.front() + "'");
        const ProgramRun run = runToEnd(serviceExecutable(), args);
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLineSystemTest, AnythingThatIsNotACommandIsNamedWithTheUsageOnStandardErrorAndExitsWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"}, {"Install"}, {"HELP"}, {"status"}, {"bogus", "install"}, {""},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE("first: '" + args.front() + "'");
        const ProgramRun run = runToEnd(serviceExecutable(), args);
        EXPECT_EQ(run.status, 2u);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Unknown command '" + args.front() + "'\n" + kUsage);
    }
}

TEST(CommandLineSystemTest, VersionInEitherSpelling) {
    for (const char* spelling : {"version", "--version"}) {
        SCOPED_TRACE(spelling);
        const ProgramRun run = runToEnd(serviceExecutable(), {spelling});
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.out, "brimlox-tun-service 1.0.0\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLineSystemTest, DebugModePrintsItsLinesAndTheServerAnnouncesItself) {
    std::optional<DebugService> service = DebugService::start();
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->process().outputSoFar().starts_with(kDebugBanner)) << service->process().outputSoFar();
    EXPECT_EQ(service->logSinceBanner(), "");
}

TEST(CommandLineSystemTest, SecondDebugServerCannotTakeThePipe) {
    if (runningUnderWine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
    std::optional<DebugService> first = DebugService::start();
    ASSERT_TRUE(first);
    const ProgramRun second = runToEnd(serviceExecutable(), {"debug"});
    EXPECT_EQ(second.status, 0u);
    EXPECT_TRUE(
        second.out.starts_with("Running in debug mode. Press Ctrl+C to exit.\n"
                               "Listening on named pipe: \\\\.\\pipe\\brimlox-tun-service\n"
                               "brimlox_tun_service.error(1): Failed to create named pipe: "))
        << second.out;
    EXPECT_EQ(std::count(second.out.begin(), second.out.end(), '\n'), 3);
}

TEST(ClientTest, PrintsTheResponseAndExitsByItsSuccessFlag) {
    std::optional<DebugService> service = DebugService::start();
    ASSERT_TRUE(service);
    struct Case {
        std::vector<std::string> args;
        DWORD status;
        std::string out;
    };
    const Case cases[] = {
        {{"--debug-server", "version"}, 0, kVersionResponse + "\n"},
        {{"--debug-server", "stop"}, 0, kNotRunningResponse + "\n"},
        {{"--debug-server", "send", requestAt("get_version", 1)}, 1, kStalePrefix},
        {{"--pipe", std::string(kPipeName), "--debug-server", "send", request("nothing")},
         1,
         R"({"success":false,"error":"Unknown command: nothing","code":"unknown_command"})"
         "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProgramRun run = runToEnd(clientExecutable(), c.args);
        EXPECT_EQ(run.status, c.status);
        if (c.out == kStalePrefix) {
            EXPECT_TRUE(run.out.ends_with("\n") && isStaleResponse(run.out.substr(0, run.out.size() - 1))) << run.out;
        } else {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_EQ(run.err, "");
    }
}

TEST(ClientTest, HelpAndVersionPrintOnStandardOutputAndExitWithZero) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--help"}, kExpectedClientUsage},
        {{"-h"}, kExpectedClientUsage},
        {{"help"}, kExpectedClientUsage},
        {{"--debug-server", "help", "status"}, kExpectedClientUsage},
        {{"--version"}, "brimlox-tun-client 1.0.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProgramRun run = runToEnd(clientExecutable(), c.args);
        EXPECT_EQ(run.status, 0u);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

TEST(ClientTest, WrongCommandLineComplainsOnStandardErrorWithTheUsageAndExitsWithTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string complaint;
    };
    const Case cases[] = {
        {{}, "No command given"},
        {{"--bogus", "--help"}, "Unknown or repeated option '--bogus'"},
        {{"-help"}, "Unknown command '-help'"},
        {{"status", "--help"}, "'status' takes only --json"},
        {{"log", "-n", "0"}, "-n takes a number of lines from 1 to 999999999, not '0'"},
        {{"log", "--all", "-n", "5"}, "'log' takes -n N or --all, and --follow, each once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProgramRun run = runToEnd(clientExecutable(), c.args);
        EXPECT_EQ(run.status, 2u);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.complaint + "\n\n" + kExpectedClientUsage);
    }
}

TEST(ClientTest, AbsentPipeSaysWhatThatUsuallyMeansAndHowToCheck) {
    const std::string pipe = R"(\\.\pipe\brimlox-nobody-here)";
    const std::string absent = "Cannot reach " + pipe + ": " + systemMessage(ERROR_FILE_NOT_FOUND) + "\n";
    const std::string noFolder = R"(C:\brimlox-no-such-folder\pipe)";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--pipe", pipe, "stop"},
         absent + "This usually means the service is not installed or not running; check with: sc query "
                  "brimlox_tun_service\n"},
        {{"--pipe", pipe, "--debug-server", "stop"},
         absent + "This usually means no debug server runs; start one with: brimlox-tun-service.exe debug\n"},
        // Another reason for a failed open is told as the system tells it.
        {{"--pipe", noFolder, "stop"}, "Cannot reach " + noFolder + ": " + systemMessage(ERROR_PATH_NOT_FOUND) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProgramRun run = runToEnd(clientExecutable(), c.args);
        EXPECT_EQ(run.status, 2u);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

// `send -` sends a line read from standard input, up to the megabyte the
// service takes, which no command line could carry; a longer one is refused
// by the client, and nothing is sent.
TEST(ClientTest, SendReadsItsLineFromStandardInputUpToTheServicesLimit) {
    std::optional<DebugService> service = DebugService::start();
    ASSERT_TRUE(service);
    const std::wstring input = temporaryDirectoryW() + L"\\brimlox-send-" + std::to_wstring(::GetCurrentProcessId()) +
                               L"-" + std::to_wstring(::GetTickCount64()) + L".txt";
    const std::string head = request("get_version");
    const std::string atLimit =
        head.substr(0, head.size() - 1) + std::string(kRequestLineLimit - head.size(), ' ') + "}";
    ASSERT_EQ(atLimit.size(), kRequestLineLimit);
    struct Case {
        const char* name;
        std::string bytes;
        DWORD status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"a megabyte line", atLimit + "\r\n", 0, kVersionResponse + "\n", ""},
        {"a line without its line feed", head, 0, kVersionResponse + "\n", ""},
        {"a line a byte too long", atLimit + " \n", 2, "",
         "Cannot send: the request line on standard input holds more than 1048576 bytes, the most the service reads\n"},
        {"nothing", "", 2, "", "Cannot send: standard input holds no request line\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeWholeFile(input, c.bytes));
        const ProgramRun run = runToEnd(clientExecutable(), {"--debug-server", "send", "-"}, input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    ::DeleteFileW(input.c_str());
    EXPECT_EQ(service->logSinceBanner(), "");
}

// `status` puts the service manager's word on the service and the core's
// state in one place, for a person or, with --json, for a script; without
// the pipe it still says what the service manager said, and exits with 2.
TEST(ClientTest, StatusShowsTheServiceAndTheCoreInOnePlace) {
    std::optional<DebugService> service = DebugService::start();
    ASSERT_TRUE(service);
    // Other tests may install the service meanwhile, so its state is any.
    const std::string serviceLine = R"(service: [a-z_]+(, PID [0-9]+)?( \(.*\))?\n)";
    ProgramRun run = runToEnd(clientExecutable(), {"--debug-server", "status"});
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(serviceLine + "core: not running\n"
                                                                   "last exit: none since the service started\n")))
        << run.out;
    run = runToEnd(clientExecutable(), {"--debug-server", "status", "--json"});
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(\{"service":\{"state":"[a-z_]+"[^}]*\},)"
                                                     R"("core":\{"running":false,"pid":0,"uptime":0\}\}\n)")))
        << run.out;

    const std::string pipe = R"(\\.\pipe\brimlox-nobody-here)";
    run = runToEnd(clientExecutable(), {"--pipe", pipe, "--debug-server", "status", "--json"});
    EXPECT_EQ(run.status, 2u);
    EXPECT_TRUE(std::regex_match(
        run.out,
        std::regex(R"(\{"service":\{"state":"[a-z_]+"[^}]*\},"core":null,"core_error":"cannot reach .*"\}\n)")))
        << run.out;
    EXPECT_TRUE(run.err.starts_with("Cannot reach " + pipe + ": ")) << run.err;
}

TEST(ClientTest, UnreachablePipeExitsWithTwoAndTheSystemsReason) {
    const ProgramRun run = runToEnd(clientExecutable(), {"--pipe", R"(\\.\pipe\brimlox-nobody-here)", "version"});
    EXPECT_EQ(run.status, 2u);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(R"(Cannot reach \\.\pipe\brimlox-nobody-here: )")) << run.err;
    EXPECT_GT(run.err.size(), std::string(R"(Cannot reach \\.\pipe\brimlox-nobody-here: )").size() + 1);
}

}  // namespace
}  // namespace brimlox::testsupport
