/*
 * Checks how a request line is sorted into two kinds of answer: a finished response line, or a
 * decoded command for the core that is run in a later step. The first test puts a table of lines
 * through answerLine and looks at the kind it gives back while the core stays untouched. The
 * second carries a handed-out request on to respondToCoreCommand, where the core is first called.
 * The fake clock supplies both the timestamps in the lines and the time they are judged against.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/line_answer.h"
#include "support/recording_core.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

using testsupport::FakeClock;
using testsupport::RecordingCore;
using testsupport::RecordingSink;

// Splices its arguments in as raw JSON text and escapes nothing, so extra must bring its own
// leading comma and whole members, as in ,"payload":{"after":3}.
std::string line(const std::string& command, std::int64_t timestamp, const std::string& extra = "") {
    return R"({"command":")" + command + R"(","timestamp":)" + std::to_string(timestamp) + extra + "}\n";
}

// Only a request that decodes, is fresh and names a command that reaches the
// core manager is handed out to run elsewhere (where it may wait behind a
// start or stop); everything else is answered at once, without the core.
TEST(LineAnswerTest, OnlyFreshValidRequestsThatReachTheCoreAreHandedOut) {
    FakeClock clock;
    const std::int64_t now = clock.wallSecondsNow();
    struct Case {
        const char* name;
        std::string line;
        LineAnswer::Kind expected;
    };
    // The offsets from now mark the window: 30 seconds behind still passes, 31 is refused, and so
    // is 6 ahead.
    const Case cases[] = {
        {"get_status", line("get_status", now), LineAnswer::Kind::CoreCommand},
        {"start_clash", line("start_clash", now, R"(,"payload":{"binary_path":"C:\\x.exe"})"),
         LineAnswer::Kind::CoreCommand},
        {"stop_clash", line("stop_clash", now), LineAnswer::Kind::CoreCommand},
        {"stop_clash at the freshness window's edge", line("stop_clash", now - 30), LineAnswer::Kind::CoreCommand},
        {"get_version", line("get_version", now), LineAnswer::Kind::Respond},
        {"get_log", line("get_log", now, R"(,"payload":{"after":3})"), LineAnswer::Kind::Respond},
        {"unknown command", line("bogus", now), LineAnswer::Kind::Respond},
        {"command names match with case", line("Get_Status", now), LineAnswer::Kind::Respond},
        {"stale core command is refused at once", line("stop_clash", now - 31), LineAnswer::Kind::Respond},
        {"core command from the future is refused at once", line("get_status", now + 6), LineAnswer::Kind::Respond},
        {"not JSON", "stop_clash\n", LineAnswer::Kind::Respond},
        {"empty line", "\n", LineAnswer::Kind::Respond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new core for each case, so that a call made in one cannot show up in the next.
        RecordingCore core;
        RecordingSink log;
        const ConnectionContext context{log, core, clock};
        const LineAnswer answer = answerLine(c.line, context);
        EXPECT_EQ(answer.kind, c.expected);
        // Nothing reaches the core until the handed-out command is run.
        EXPECT_TRUE(core.calls.empty());
        if (answer.kind == LineAnswer::Kind::Respond) {
            EXPECT_EQ(answer.responseLine.back(), '\n');
        }
    }
}

TEST(LineAnswerTest, AHandedOutCommandIsRunWithTheRequestAsDecoded) {
    FakeClock clock;
    RecordingCore core;
    RecordingSink log;
    const ConnectionContext context{log, core, clock};
    const LineAnswer answer = answerLine(
        line("start_clash", clock.wallSecondsNow(), R"(,"payload":{"binary_path":"C:\\core.exe"})"), context);
    ASSERT_EQ(answer.kind, LineAnswer::Kind::CoreCommand);
    EXPECT_EQ(respondToCoreCommand(answer.request, context),
              R"({"success":true,"data":{"running":true,"pid":4242,"uptime":0}})"
              "\n");
    // The payload's doubled backslash is a single one once decoded; the two empty places are the
    // paths the payload leaves out.
    EXPECT_EQ(core.calls, (std::vector<std::string>{"start(C:\\core.exe||)"}));
}

}  // namespace
}  // namespace brimlox
