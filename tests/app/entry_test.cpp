// The entry's decisions, with the system and the other areas faked: which
// action runs for which arguments and token, what reaches standard output and
// standard error, and the exit status.
#include "app/entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/console_sink.h"
#include "base/constants.h"
#include "support/expected_usage.h"

namespace brimlox {
namespace {

// Keeps the writes apart, so a test can compare either the joined text or the exact number and
// content of the writes.
class CapturedOutput final : public TextOutput {
public:
    void write(std::string_view utf8) override { writes.emplace_back(utf8); }
    std::string text() const {
        std::string all;
        for (const std::string& piece : writes) all += piece;
        return all;
    }
    std::vector<std::string> writes;
};

// A fixed clock makes the fatal lines predictable; its one-digit fields also show the zero
// padding, as in "2026/03/07 09:05:02".
constexpr LocalDateTime kFixedNow{2026, 3, 7, 9, 5, 2};

class FakeEntryPlatform final : public EntryPlatform {
public:
    // Can hold an error instead of a bool, which is how a test plays a token that cannot be read.
    Result<bool> interactive = true;
    // An unset value lets the command succeed; a set one makes it fail with that text as its
    // message.
    std::optional<std::string> installFailure, uninstallFailure, startFailure, stopFailure;
    std::vector<std::string> calls;
    // What the fake pipe server logs while it "runs".
    std::vector<std::pair<std::string, std::string>> serverLines;
    bool logHadSinkDuringServer = false;

    Result<bool> runningInteractively() override {
        calls.push_back("runningInteractively");
        return interactive;
    }
    bool byServiceManager = false;
    int parentQueries = 0;
    bool startedByServiceManager() override {
        ++parentQueries;
        return byServiceManager;
    }
    Error installService() override { return action("installService", installFailure); }
    Error uninstallService() override { return action("uninstallService", uninstallFailure); }
    Error startService() override { return action("startService", startFailure); }
    Error stopService() override { return action("stopService", stopFailure); }
    void runService() override { calls.push_back("runService"); }
    void runPipeServer() override {
        calls.push_back("runPipeServer");
        for (const auto& [level, message] : serverLines) {
            if (level == "info") log.info(message);
            if (level == "warn") log.warning(message);
            if (level == "error") log.error(message);
        }
    }
    ServiceLog& serviceLog() override { return log; }
    TextOutput& standardOutput() override { return out; }
    TextOutput& standardError() override { return err; }
    LocalDateTime localNow() override { return kFixedNow; }

    ServiceLog log;
    CapturedOutput out;
    CapturedOutput err;

private:
    Error action(const char* name, const std::optional<std::string>& failure) {
        // Recorded before the outcome is chosen, so a failing command counts as called too.
        calls.push_back(name);
        return failure ? Error::failure(*failure, 5) : Error{};
    }
};

const std::string& kUsage = testsupport::kExpectedUsage;

// The possible answers to the token query, turned into results by tokenAnswer.
enum class Token { Interactive, NotInteractive, Unreadable };

struct EntryCase {
    const char* name;
    std::vector<std::string> args;
    Token token;
    std::vector<std::string> expectedActions;  // after the token query
    std::string expectedOut;
    std::string expectedErr;
    int expectedStatus;
};

const std::vector<EntryCase>& entryCases() {
    static const std::vector<EntryCase> cases = {
        {"no argument at a console", {}, Token::Interactive, {}, kUsage, "", 0},
        {"no argument from the service manager", {}, Token::NotInteractive, {"runService"}, "", "", 0},
        // A typo at a console is a failure a script can see.
        {"unknown first argument", {"bogus"}, Token::Interactive, {}, "", "Unknown command 'bogus'\n" + kUsage, 2},
        {"empty first argument", {""}, Token::Interactive, {}, "", "Unknown command ''\n" + kUsage, 2},
        {"command in another case at a console",
         {"Install"},
         Token::Interactive,
         {},
         "",
         "Unknown command 'Install'\n" + kUsage,
         2},
        {"unknown first argument, known second",
         {"bogus", "install"},
         Token::Interactive,
         {},
         "",
         "Unknown command 'bogus'\n" + kUsage,
         2},
        {"a single dash for help", {"-h"}, Token::Interactive, {}, "", "Unknown command '-h'\n" + kUsage, 2},
        // The service manager's launch runs the service, whatever it is given.
        {"command in another case, not interactive", {"HELP"}, Token::NotInteractive, {"runService"}, "", "", 0},
        {"unknown argument, not interactive", {"bogus"}, Token::NotInteractive, {"runService"}, "", "", 0},
        {"help", {"help"}, Token::Interactive, {}, kUsage, "", 0},
        {"--help", {"--help", "extra"}, Token::Interactive, {}, kUsage, "", 0},
        {"help when not interactive", {"help"}, Token::NotInteractive, {}, kUsage, "", 0},
        {"version", {"version"}, Token::Interactive, {}, "brimlox-tun-service 1.0.0\n", "", 0},
        {"--version", {"--version"}, Token::Interactive, {}, "brimlox-tun-service 1.0.0\n", "", 0},
        {"version when not interactive", {"version"}, Token::NotInteractive, {}, "brimlox-tun-service 1.0.0\n", "", 0},
        {"version when the token cannot be read",
         {"--version"},
         Token::Unreadable,
         {},
         "",
         "2026/03/07 09:05:02 Failed to determine if running interactively: Access is denied.\n",
         1},
        {"help when the token cannot be read",
         {"help"},
         Token::Unreadable,
         {},
         "",
         "2026/03/07 09:05:02 Failed to determine if running interactively: Access is denied.\n",
         1},
        {"nothing when the token cannot be read",
         {},
         Token::Unreadable,
         {},
         "",
         "2026/03/07 09:05:02 Failed to determine if running interactively: Access is denied.\n",
         1},
        {"install", {"install"}, Token::Interactive, {"installService"}, "Service installed successfully\n", "", 0},
        {"install with further arguments",
         {"install", "--force", "x"},
         Token::Interactive,
         {"installService"},
         "Service installed successfully\n",
         "",
         0},
        {"uninstall",
         {"uninstall"},
         Token::Interactive,
         {"uninstallService"},
         "Service uninstalled successfully\n",
         "",
         0},
        {"start", {"start"}, Token::Interactive, {"startService"}, "Service started successfully\n", "", 0},
        {"stop from a scheduled task",
         {"stop"},
         Token::NotInteractive,
         {"stopService"},
         "Service stopped successfully\n",
         "",
         0},
    };
    return cases;
}

Result<bool> tokenAnswer(Token token) {
    switch (token) {
    case Token::Interactive: return true;
    case Token::NotInteractive: return false;
    case Token::Unreadable: return Error::failure("Access is denied.", 5);
    }
    // Each enumerator has returned above; this covers only a value outside the enumeration.
    return false;
}

// Checks that the token query came first and removes it from a copy of the calls, so that the
// expectations list only what followed.
std::vector<std::string> actionsAfterTokenQuery(const FakeEntryPlatform& platform) {
    std::vector<std::string> calls = platform.calls;
    // A fatal assertion cannot be used in a function that returns a value, so the check is
    // followed by an if that keeps front() off an empty vector.
    EXPECT_FALSE(calls.empty());
    if (!calls.empty()) {
        EXPECT_EQ(calls.front(), "runningInteractively") << "the token is asked before anything else";
        calls.erase(calls.begin());
    }
    return calls;
}

TEST(EntryTest, ChoosesTheActionPrintsItsOutcomeAndExitsWithItsStatus) {
    for (const EntryCase& entry : entryCases()) {
        SCOPED_TRACE(entry.name);
        FakeEntryPlatform platform;
        platform.interactive = tokenAnswer(entry.token);
        const int status = runEntry(entry.args, platform);
        EXPECT_EQ(status, entry.expectedStatus);
        EXPECT_EQ(actionsAfterTokenQuery(platform), entry.expectedActions);
        EXPECT_EQ(platform.out.text(), entry.expectedOut);
        EXPECT_EQ(platform.err.text(), entry.expectedErr);
    }
}

// Under Wine the service's token is interactive too: the service manager's
// launch is known by the parent instead, once the token has been read, and
// only where the token would have printed the usage text.
TEST(EntryTest, TheServiceManagersLaunchRunsTheServiceWhateverTheToken) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Token token;
        bool byServiceManager;
        std::vector<std::string> expectedActions;
        std::string expectedOut;
        int expectedStatus;
    };
    const Case cases[] = {
        {"no argument, interactive token", {}, Token::Interactive, true, {"runService"}, "", 0},
        {"unknown argument, interactive token", {"bogus"}, Token::Interactive, true, {"runService"}, "", 0},
        {"a command still runs as a command", {"help"}, Token::Interactive, true, {}, kUsage, 0},
        {"another parent at a console", {}, Token::Interactive, false, {}, kUsage, 0},
        {"the token still decides first", {}, Token::Unreadable, true, {}, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEntryPlatform platform;
        platform.interactive = tokenAnswer(c.token);
        platform.byServiceManager = c.byServiceManager;
        EXPECT_EQ(runEntry(c.args, platform), c.expectedStatus);
        EXPECT_EQ(actionsAfterTokenQuery(platform), c.expectedActions);
        EXPECT_EQ(platform.out.text(), c.expectedOut);
    }
    // A process the token calls a service never needs the parent.
    FakeEntryPlatform service;
    service.interactive = false;
    EXPECT_EQ(runEntry({}, service), 0);
    EXPECT_EQ(service.parentQueries, 0);
}

TEST(EntryTest, FailedServiceCommandEndsFatallyWithItsOwnMessageAndNoSuccessLine) {
    struct FailureCase {
        const char* command;
        std::optional<std::string> FakeEntryPlatform::*failure;
        const char* expectedErr;
    };
    const FailureCase cases[] = {
        {"install", &FakeEntryPlatform::installFailure,
         "2026/03/07 09:05:02 Failed to install service: service brimlox_tun_service already exists\n"},
        {"uninstall", &FakeEntryPlatform::uninstallFailure,
         "2026/03/07 09:05:02 Failed to uninstall service: service brimlox_tun_service already exists\n"},
        {"start", &FakeEntryPlatform::startFailure,
         "2026/03/07 09:05:02 Failed to start service: service brimlox_tun_service already exists\n"},
        {"stop", &FakeEntryPlatform::stopFailure,
         "2026/03/07 09:05:02 Failed to stop service: service brimlox_tun_service already exists\n"},
    };
    for (const FailureCase& failure : cases) {
        SCOPED_TRACE(failure.command);
        FakeEntryPlatform platform;
        platform.*(failure.failure) = "service brimlox_tun_service already exists";
        EXPECT_EQ(runEntry({failure.command}, platform), 1);
        EXPECT_EQ(platform.out.text(), "");
        // One line, in one write.
        EXPECT_EQ(platform.err.writes, std::vector<std::string>{failure.expectedErr});
    }
}

TEST(EntryTest, UsageTextHasThirteenLinesWithCommandsInAnElevenCharacterField) {
    const std::string usage = usageText();
    EXPECT_EQ(usage, kUsage);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(usage.substr(start, end - start));
    EXPECT_EQ(start, usage.size()) << "every line ends in a line feed";
    ASSERT_EQ(lines.size(), 13u);
    for (std::size_t emptyLine : {1u, 3u, 11u}) EXPECT_EQ(lines[emptyLine], "") << emptyLine + 1;
    for (std::size_t i = 5; i <= 10; ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_GT(lines[i].size(), 13u);
        EXPECT_EQ(lines[i].substr(0, 2), "  ");
        EXPECT_NE(lines[i][2], ' ');
        EXPECT_EQ(lines[i][12], ' ');
        EXPECT_NE(lines[i][13], ' ') << "the description starts in column 14";
    }
}

TEST(EntryTest, DebugModePrintsItsTwoLinesThenServesWithTheLogOnTheConsole) {
    FakeEntryPlatform platform;
    platform.serverLines = {{"error", "Failed to create named pipe: Access is denied."}};
    EXPECT_EQ(runEntry({"debug", "ignored"}, platform), 0);
    EXPECT_EQ(actionsAfterTokenQuery(platform), std::vector<std::string>{"runPipeServer"});
    EXPECT_EQ(platform.out.writes, (std::vector<std::string>{
                                       "Running in debug mode. Press Ctrl+C to exit.\n",
                                       "Listening on named pipe: \\\\.\\pipe\\brimlox-tun-service\n",
                                       "brimlox_tun_service.error(1): Failed to create named pipe: Access is denied.\n",
                                   }));
    EXPECT_EQ(platform.err.text(), "");
    // The console sink lived on the entry's stack; once debug mode has ended
    // the process-wide log must no longer lead to it.
    platform.log.info("after debug mode");
    EXPECT_EQ(platform.out.writes.size(), 3u);
}

TEST(EntryTest, DebugModeRunsEvenWhenNotInteractive) {
    FakeEntryPlatform platform;
    platform.interactive = false;
    platform.serverLines = {{"info", "IPC server listening on \\\\.\\pipe\\brimlox-tun-service"}};
    EXPECT_EQ(runEntry({"debug"}, platform), 0);
    EXPECT_EQ(actionsAfterTokenQuery(platform), std::vector<std::string>{"runPipeServer"});
    ASSERT_EQ(platform.out.writes.size(), 3u);
    EXPECT_EQ(platform.out.writes[2],
              "brimlox_tun_service.info(1): IPC server listening on \\\\.\\pipe\\brimlox-tun-service\n");
}

TEST(FatalLineTest, PadsEveryFieldToItsWidth) {
    struct Case {
        LocalDateTime when;
        const char* expected;
    };
    const Case cases[] = {
        {{2026, 12, 31, 23, 59, 59}, "2026/12/31 23:59:59 boom\n"},
        {{2027, 1, 2, 0, 0, 0}, "2027/01/02 00:00:00 boom\n"},
        {{987, 10, 9, 8, 7, 6}, "0987/10/09 08:07:06 boom\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(fatalLine(c.when, "boom"), c.expected);
}

// Other groups are passed over until an Interactive or Service one is met, and nothing after that
// counts. {Other, Service, Interactive} is therefore false, although Interactive is present; a
// list with neither group is false as well.
TEST(InteractiveTest, FirstInteractiveOrServiceGroupInTokenOrderDecides) {
    using enum TokenGroup;
    struct Case {
        std::vector<TokenGroup> groups;
        bool expected;
    };
    const Case cases[] = {
        {{}, false},
        {{Other, Other}, false},
        {{Interactive}, true},
        {{Service}, false},
        {{Other, Interactive, Service}, true},
        {{Other, Service, Interactive}, false},
        {{Service, Service, Interactive}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The rows have no names, so the index identifies a failing one.
        SCOPED_TRACE(i);
        EXPECT_EQ(interactiveFromGroups(cases[i].groups), cases[i].expected);
    }
}

}  // namespace
}  // namespace brimlox
