/*
 * Checks how argument lists become Windows command lines, under two sets of rules. Plain quoting
 * encloses an argument only where needed, and joining puts one blank between the results. Quoting
 * for cmd.exe always encloses, keeps percent signs from naming a variable, and can refuse its
 * input. The launch tests at the end combine the cmd.exe rules into one complete line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_line.h"
#include "quoting_cases.h"

namespace brimlox {
namespace {

// The cases come from a shared table in quoting_cases.h, so a new case belongs there.
TEST(CommandLineTest, QuoteArgumentFollowsTheStandardRule) {
    for (const testsupport::QuotingCase& c : testsupport::quotingCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoteArgument(c.argument), c.quoted);
    }
}

TEST(CommandLineTest, JoinCommandLineQuotesEachArgumentAndSeparatesByOneBlank) {
    struct JoinCase {
        const char* name;
        std::vector<std::string> arguments;
        std::string expected;
    };
    // In "C:\conf dir\" the last backslash is doubled, as it would otherwise escape the closing
    // quote. An empty argument becomes a pair of quotes, or it would vanish from the line.
    const std::vector<JoinCase> cases = {
        {"nothing", {}, ""},
        {"paths without blanks stand bare",
         {"cmd.exe", "/c", R"(C:\core\core.exe)", "-d", R"(C:\conf)", "-f", R"(C:\conf\config.yaml)"},
         R"(cmd.exe /c C:\core\core.exe -d C:\conf -f C:\conf\config.yaml)"},
        {"a path with a blank is enclosed",
         {"cmd.exe", "/c", R"(C:\Program Files\core.exe)", "-d", R"(C:\conf dir\)"},
         R"(cmd.exe /c "C:\Program Files\core.exe" -d "C:\conf dir\\")"},
        {"empty arguments keep their place", {"", "x", ""}, R"("" x "")"},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joinCommandLine(c.arguments), c.expected);
    }
}

// The argument is cut at each percent sign, each piece is enclosed by itself, and the sign stands
// bare between them. So %PATH% gives an empty piece, PATH and another empty piece: ""%"PATH"%"".
TEST(CommandLineTest, InterpreterArgumentIsAlwaysEnclosedAndHidesPercentSigns) {
    struct InterpreterCase {
        const char* name;
        std::string argument;
        std::string expected;
    };
    // Backslashes are doubled wherever a quote follows, which includes the end of a piece before a
    // percent sign, not just the end of the argument. Those inside a piece stay single.
    const std::vector<InterpreterCase> cases = {
        {"empty", "", R"("")"},
        {"switch", "-d", R"("-d")"},
        {"plain path", R"(C:\conf)", R"("C:\conf")"},
        {"trailing backslash doubled", R"(C:\my conf\)", R"("C:\my conf\\")"},
        {"trailing backslash run doubled", R"(C:\conf\\)", R"("C:\conf\\\\")"},
        {"inner backslashes literal", R"(\\host\share\a b)", R"("\\host\share\a b")"},
        {"cmd metacharacters stay inside quotes", R"(C:\a&b ^c (d);e,f=g!h'i)", R"("C:\a&b ^c (d);e,f=g!h'i")"},
        {"percent splits the quoting", R"(C:\100%\core.exe)", R"("C:\100"%"\core.exe")"},
        {"variable name broken", "%PATH%", R"(""%"PATH"%"")"},
        {"backslash before a percent doubled", R"(C:\dir\%x)", R"("C:\dir\\"%"x")"},
        {"empty piece between adjacent percents", "a%%b", R"("a"%""%"b")"},
        {"only a percent", "%", R"(""%"")"},
        {"tab kept", "a\tb", "\"a\tb\""},
    };
    for (const InterpreterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::string> quoted = quoteInterpreterArgument(c.argument);
        ASSERT_TRUE(quoted.ok()) << quoted.error().message();
        EXPECT_EQ(*quoted, c.expected);
    }
}

// The program path stays in one pair of quotes and is not split at a percent sign as arguments
// are. One sign can stay inside, since a variable reference within the path takes two.
TEST(CommandLineTest, InterpreterProgramIsEnclosedWhole) {
    struct ProgramCase {
        const char* name;
        std::string path;
        std::string expected;
    };
    const std::vector<ProgramCase> cases = {
        {"plain", R"(C:\core\core.exe)", R"("C:\core\core.exe")"},
        {"blanks and metacharacters", R"(C:\a & b (x)\c^d!.exe)", R"("C:\a & b (x)\c^d!.exe")"},
        {"one percent sign stays inside", R"(C:\100%\core.exe)", R"("C:\100%\core.exe")"},
        {"trailing backslash doubled", R"(C:\core\)", R"("C:\core\\")"},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::string> quoted = quoteInterpreterProgram(c.path);
        ASSERT_TRUE(quoted.ok()) << quoted.error().message();
        EXPECT_EQ(*quoted, c.expected);
    }
}

// Two percent signs could enclose a variable name, and without splitting there is no way to break
// it up. The third path is refused for its quote instead.
TEST(CommandLineTest, InterpreterProgramRefusesASecondPercentSign) {
    for (const std::string path : {R"(C:\%PATH%\core.exe)", R"(C:\a%%b\core.exe)", R"(C:\a"b\core.exe)"}) {
        SCOPED_TRACE(path);
        const Result<std::string> quoted = quoteInterpreterProgram(path);
        ASSERT_FALSE(quoted.ok());
        // The message must repeat the path, so that the user can tell which one was refused.
        EXPECT_NE(quoted.error().message().find(path), std::string::npos) << quoted.error().message();
    }
}

TEST(CommandLineTest, InterpreterArgumentRefusesWhatCmdCannotPassThrough) {
    // The last entry gives its length, 6, because a plain literal would end at the NUL and leave
    // the harmless C:\a.
    const std::vector<std::string> refused = {
        R"(C:\a"b)", "\"", "C:\\a\nb", "C:\\a\rb", std::string("C:\\a\0b", 6),
    };
    for (const std::string& argument : refused) {
        SCOPED_TRACE(argument);
        const Result<std::string> quoted = quoteInterpreterArgument(argument);
        ASSERT_FALSE(quoted.ok());
        EXPECT_NE(quoted.error().message().find("cmd.exe"), std::string::npos) << quoted.error().message();
    }
}

// With /s, cmd.exe removes the first and the last quote of what follows /c. The outer pair is
// there to be removed, which leaves the quotes of the program and its arguments intact. /v:off
// keeps exclamation marks literal.
TEST(CommandLineTest, CoreLaunchWrapsTheQuotedCommandInOneMorePairOfQuotes) {
    const Result<std::string> line =
        buildCoreLaunchCommandLine(R"(C:\my core\core.exe)", R"(C:\my conf\)", R"(C:\my conf\config.yaml)");
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(*line,
              R"(cmd.exe /d /v:off /s /c ""C:\my core\core.exe" "-d" "C:\my conf\\" "-f" "C:\my conf\config.yaml"")");
    const Result<std::string> withPercents = buildCoreLaunchCommandLine(R"(C:\1%\c.exe)", "%d%", R"(C:\%f)");
    ASSERT_TRUE(withPercents.ok()) << withPercents.error().message();
    // Both rules meet in one line: the program keeps its percent sign inside the quotes, while
    // "%d%" and "C:\%f" are split around theirs.
    EXPECT_EQ(*withPercents, R"(cmd.exe /d /v:off /s /c ""C:\1%\c.exe" "-d" ""%"d"%"" "-f" "C:\\"%"f"")");
}

// The bad path takes each of the three positions in turn. The last call, with good paths only,
// shows that the quote is what made the others fail.
TEST(CommandLineTest, CoreLaunchFailsForAnyPathWithAQuote) {
    const std::string good = R"(C:\conf)";
    const std::string bad = R"(C:\co"nf)";
    EXPECT_FALSE(buildCoreLaunchCommandLine(bad, good, good).ok());
    EXPECT_FALSE(buildCoreLaunchCommandLine(good, bad, good).ok());
    EXPECT_FALSE(buildCoreLaunchCommandLine(good, good, bad).ok());
    EXPECT_TRUE(buildCoreLaunchCommandLine(good, good, good).ok());
}

}  // namespace
}  // namespace brimlox
