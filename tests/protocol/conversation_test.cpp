#include "protocol/conversation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/constants.h"
#include "support/recording_core.h"
#include "support/recording_sink.h"
#include "support/scripted_stream.h"
#include "support/stream_conversation.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::RecordingCore;
using testsupport::RecordingSink;
using testsupport::ScriptedStream;

const std::string kVersionLine =
    R"({"success":true,"data":{"service_version":"1.0.0","protocol":2,"commands":["start_clash","stop_clash","get_status","get_version","get_log"]}})"
    "\n";
const std::string kIdleStatusLine = R"({"success":true,"data":{"running":false,"pid":0,"uptime":0}})"
                                    "\n";
// With the fake clock's wall time, which no test here moves.
const std::string kStaleLine =
    R"({"success":false,"error":"Request timestamp invalid or expired","code":"stale_timestamp","server_time":1700000000,"window":{"behind":30,"ahead":5}})"
    "\n";

std::string failureLine(const std::string& jsonEscapedError, const std::string& code = "bad_request") {
    return R"({"success":false,"error":")" + jsonEscapedError + R"(","code":")" + code + "\"}\n";
}

class ConversationTest : public ::testing::Test {
protected:
    std::int64_t now() { return clock.wallSecondsNow(); }

    // A request line with the current wall-clock time.
    std::string request(const std::string& command, const std::string& extra = "") {
        // Stamped when called, not when sent, so a later change to the wall clock can make it
        // stale. extra must begin with its own comma.
        return R"({"command":")" + command + R"(","timestamp":)" + std::to_string(now()) + extra + "}\n";
    }

    int serve(ScriptedStream& stream) { return testsupport::converseOver(stream, context); }

    // What every connection must satisfy whatever it was sent.
    void expectClosedOnceWithOneLinePerWrite(const ScriptedStream& stream) {
        EXPECT_EQ(stream.closeCount(), 1);
        for (const std::string& write : stream.writes()) {
            // On an empty write, size() - 1 wraps to npos, which is also what find returns, so the
            // check below would pass; that case is ruled out first.
            ASSERT_FALSE(write.empty());
            EXPECT_EQ(write.find('\n'), write.size() - 1) << write;
        }
    }

    FakeClock clock;
    RecordingCore core;
    RecordingSink log;
    // Declared after the three objects it is built from, since members are initialised in that
    // order. Changes that a test makes to core or log later are seen through it.
    ConnectionContext context{log, core, clock};
};

struct FramingCase {
    std::string name;
    std::vector<std::string> chunks;
    std::string output;
    std::vector<std::string> calls;
};

// The last part may be shorter: 10 bytes in fours give 4, 4 and 2. A size of 0 would never end the
// loop on non-empty input.
std::vector<std::string> splitEvery(const std::string& bytes, std::size_t size) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < bytes.size(); i += size) parts.push_back(bytes.substr(i, size));
    return parts;
}

TEST_F(ConversationTest, AnswersEveryCompleteLineInOrderHoweverTheBytesArrive) {
    const std::string version = request("get_version");
    const std::string status = request("get_status");
    const std::string both = version + status;
    const std::string crlf = version.substr(0, version.size() - 1) + "\r\n";
    const std::string longLine = request("get_version", R"(,"pad":")" + std::string(10'000, 'x') + "\"");

    const FramingCase cases[] = {
        {"one request per write", {version, status}, kVersionLine + kIdleStatusLine, {"status"}},
        {"two requests in one write", {both}, kVersionLine + kIdleStatusLine, {"status"}},
        {"one byte per write", splitEvery(both, 1), kVersionLine + kIdleStatusLine, {"status"}},
        {"writes across the line end", splitEvery(both, 7), kVersionLine + kIdleStatusLine, {"status"}},
        {"carriage return before the line feed", {crlf, crlf}, kVersionLine + kVersionLine, {}},
        {"an empty line keeps the connection open",
         {"\n", version},
         failureLine("Invalid request: unexpected end of JSON input") + kVersionLine,
         {}},
        {"a line of only a carriage return",
         {"\r\n"},
         failureLine("Invalid request: unexpected end of JSON input"),
         {}},
        {"the line null", {"null\n"}, kStaleLine, {}},
        {"an undecodable line, then a good one",
         {"{bad\n" + status},
         failureLine("Invalid request: invalid character 'b' at offset 1 looking for beginning of object key string") +
             kIdleStatusLine,
         {"status"}},
        {"a line longer than the read buffer", {longLine, status}, kVersionLine + kIdleStatusLine, {"status"}},
        {"a long line in buffer-sized writes",
         splitEvery(longLine + status, 4096),
         kVersionLine + kIdleStatusLine,
         {"status"}},
        {"a partial last line is dropped", {version, R"({"command":"get_status")"}, kVersionLine, {}},
        {"a stale request is refused before its command is looked at",
         {R"({"command":"no_such_command","timestamp":1})"
          "\n"},
         kStaleLine,
         {}},
        {"a timestamp as a string",
         {R"({"command":"get_status","timestamp":")" + std::to_string(now()) + "\"}\n"},
         failureLine(R"(Invalid request: member \"timestamp\" has the wrong type: expected integer, got string)"),
         {}},
        {"a timestamp with a fraction",
         {R"({"command":"get_status","timestamp":)" + std::to_string(now()) + ".0}\n"},
         failureLine(R"(Invalid request: member \"timestamp\" has the wrong type: expected integer, got number )" +
                     std::to_string(now()) + ".0"),
         {}},
        {"a timestamp with an exponent",
         {R"({"command":"get_status","timestamp":1.7e9})"
          "\n"},
         failureLine(R"(Invalid request: member \"timestamp\" has the wrong type: expected integer, got number 1.7e9)"),
         {}},
        {"key names in any case",
         {R"({"Command":"get_version","TIMESTAMP":)" + std::to_string(now()) +
          R"(,"id":7})"
          "\n"},
         kVersionLine,
         {}},
        {"a command in the wrong case",
         {request("GET_STATUS")},
         failureLine("Unknown command: GET_STATUS", "unknown_command"),
         {}},
        {"a missing command",
         {R"({"timestamp":)" + std::to_string(now()) + "}\n"},
         failureLine("Unknown command: ", "unknown_command"),
         {}},
        {"markup in an error text is escaped",
         {request("<script>&")},
         failureLine(R"(Unknown command: \u003cscript\u003e\u0026)", "unknown_command"),
         {}},
        {"stop with no core",
         {request("stop_clash")},
         R"({"success":true,"data":{"message":"Clash not running"}})"
         "\n",
         {"stop"}},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCore freshCore;
        RecordingSink freshLog;
        ConnectionContext freshContext{freshLog, freshCore, clock};
        ScriptedStream stream(clock);
        for (const std::string& chunk : c.chunks) stream.send(chunk);
        testsupport::converseOver(stream, freshContext);
        EXPECT_EQ(stream.output(), c.output);
        EXPECT_EQ(freshCore.calls, c.calls);
        EXPECT_TRUE(freshLog.texts().empty()) << ::testing::PrintToString(freshLog.texts());
        expectClosedOnceWithOneLinePerWrite(stream);
    }
}

TEST_F(ConversationTest, AcceptsTimestampsFromThirtySecondsBehindToFiveAhead) {
    // For kMin, now minus the timestamp is more than an int64 can hold, so a check by plain
    // subtraction would overflow.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t timestamp;
        bool fresh;
    };
    // The window is closed at both ends: 30 s behind and 5 s ahead pass, 31 and 6 do not. now() *
    // 1000 is what a client counting in milliseconds would send.
    const Case cases[] = {
        {now() - 30, true},    {now() + 5, true}, {now() - 31, false}, {now() + 6, false},
        {now() * 1000, false}, {kMin, false},     {kMax, false},       {0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamp);
        core.calls.clear();
        ScriptedStream stream(clock);
        stream.send(R"({"command":"get_status","timestamp":)" + std::to_string(c.timestamp) + "}\n");
        serve(stream);
        EXPECT_EQ(stream.output(), c.fresh ? kIdleStatusLine : kStaleLine);
        EXPECT_EQ(core.calls.size(), c.fresh ? 1u : 0u);
    }
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(ConversationTest, StartClashLogsThePayloadExactlyAsReceived) {
    ScriptedStream stream(clock);
    stream.send(R"({"command":"start_clash","payload": {"binary_path" : "C:\\core <1>.exe"} ,"timestamp":)" +
                std::to_string(now()) + "}\r\n");
    serve(stream);
    EXPECT_EQ(stream.output(), R"({"success":true,"data":{"running":true,"pid":4242,"uptime":0}})"
                               "\n");
    EXPECT_EQ(core.calls, (std::vector<std::string>{"start(C:\\core <1>.exe||)"}));
    // Spaces around the payload are gone but those inside remain, and the backslash is still
    // doubled as on the wire, whereas the core was given the decoded path with one.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               R"(info: Received start_clash payload (raw): {"binary_path" : "C:\\core <1>.exe"})"}));
}

TEST_F(ConversationTest, ClientClosingMidLineGetsNoResponseAndNoLog) {
    ScriptedStream stream(clock);
    stream.send(request("get_version")).send(R"({"command":"get_status","timestamp":)");
    serve(stream);
    EXPECT_EQ(stream.output(), kVersionLine);
    EXPECT_TRUE(core.calls.empty());
    EXPECT_TRUE(log.texts().empty());
    expectClosedOnceWithOneLinePerWrite(stream);
}

TEST_F(ConversationTest, ReadFailureIsLoggedAndEndsTheConnection) {
    ScriptedStream stream(clock);
    // The get_status after the failure would reach the core if reading went on, so the empty call
    // list shows that it stopped.
    stream.send(request("get_version")).send(R"({"comm)").fail("The pipe has been ended.").send(request("get_status"));
    serve(stream);
    EXPECT_EQ(stream.output(), kVersionLine);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"warn: Failed to read request: The pipe has been ended."}));
    EXPECT_TRUE(core.calls.empty());
    expectClosedOnceWithOneLinePerWrite(stream);
}

TEST_F(ConversationTest, OneDeadlineOnTheMonotonicClockHoldsForTheWholeLine) {
    const MonotonicTime start = clock.monotonicNow();
    ScriptedStream stream(clock);
    const std::string line = request("get_version");
    // Each part comes well within 30 s of the one before, but the line as a
    // whole takes 36 s.
    stream.send(line.substr(0, 5), 12s).send(line.substr(5, 5), 12s).send(line.substr(10), 12s);
    serve(stream);
    // The parts are due at 12, 24 and 36 s; the third read gives up at 30 s, and the unfinished
    // line gets no answer.
    EXPECT_EQ(stream.output(), "");
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"warn: Failed to read request: " + ScriptedStream::timeoutText()}));
    // Checked first, because the loop would pass on an empty list. All three reads of the line
    // carry the same absolute time.
    ASSERT_EQ(stream.deadlines().size(), 3u);
    for (const MonotonicTime deadline : stream.deadlines()) EXPECT_EQ(deadline, start + kRequestLineTimeout);
    EXPECT_EQ(stream.closeCount(), 1);
}

TEST_F(ConversationTest, ALineCompletedJustInsideTheDeadlineIsServed) {
    ScriptedStream stream(clock);
    const std::string line = request("get_version");
    stream.send(line.substr(0, 5), 20s).send(line.substr(5), 9s);
    serve(stream);
    EXPECT_EQ(stream.output(), kVersionLine);
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(ConversationTest, DeadlineIsSetAfterEachResponseSoSlowCommandsDoNotCount) {
    core.clock = &clock;
    // The core moves the shared clock on by this much for each command it gets, so a slow core
    // costs no real time.
    core.commandTime = 100s;
    const MonotonicTime start = clock.monotonicNow();
    ScriptedStream stream(clock);
    // The first line arrives at 25 s and is answered at 125 s, which puts the next deadline at 155
    // s; the second arrives at 150 s and is answered at 250 s, so the third is due by 280 s but
    // would come at 281 s. All requests were stamped at the start, yet the second is still fresh
    // at 150 s: these waits do not move the wall clock.
    stream.send(request("get_status"), 25s).send(request("get_status"), 25s).send(request("get_version"), 31s);
    serve(stream);
    // The third line comes 31 s after the second response: too late.
    EXPECT_EQ(stream.output(), kIdleStatusLine + kIdleStatusLine);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"warn: Failed to read request: " + ScriptedStream::timeoutText()}));
    ASSERT_EQ(stream.deadlines().size(), 3u);
    EXPECT_EQ(stream.deadlines()[0], start + 30s);
    EXPECT_EQ(stream.deadlines()[1], start + 25s + 100s + 30s);
    EXPECT_EQ(stream.deadlines()[2], start + 25s + 100s + 25s + 100s + 30s);
}

TEST_F(ConversationTest, WallClockJumpsDoNotMoveTheDeadline) {
    const MonotonicTime start = clock.monotonicNow();
    // The jump comes before the request is stamped, so the request is fresh by the new time, while
    // the deadline is still counted from the monotonic start.
    clock.setWall(now() + 3600);
    ScriptedStream stream(clock);
    stream.send(request("get_version"), 1s);
    serve(stream);
    EXPECT_EQ(stream.output(), kVersionLine);
    EXPECT_EQ(stream.deadlines().at(0), start + 30s);
}

// A request padded with an ignored member to exactly `length` bytes before
// its line feed.
std::string paddedRequest(std::int64_t timestamp, std::size_t length) {
    const std::string head = R"({"command":"get_version","timestamp":)" + std::to_string(timestamp) + R"(,"pad":")";
    // The line feed is left to the caller, who may put a carriage return before it. length must be
    // at least head.size() + 2, or the subtraction wraps.
    return head + std::string(length - head.size() - 2, 'p') + "\"}";
}

// A request line before the long one shifts where the long line falls in the
// read buffer. Without it the cap is a whole number of buffer fills, so a read
// ends exactly on the cap and the line feed comes with the next read; with it
// the line feed arrives in the read that crosses the cap.
const std::string kNoShift;

TEST_F(ConversationTest, ALineOfUpToTheCapBeforeItsLineFeedIsServed) {
    struct Case {
        std::size_t length;  // bytes before the line feed, a carriage return included
        std::string ending;
    };
    const Case cases[] = {
        {kRequestLineLimit - 1, "\n"},
        {kRequestLineLimit, "\n"},
        {kRequestLineLimit, "\r\n"},  // the carriage return is the last byte the cap allows
    };
    for (const Case& c : cases) {
        for (const std::string& before : {kNoShift, request("get_version")}) {
            SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.ending.size()) + "/" +
                         std::to_string(before.size()));
            // A carriage return counts towards the cap, so the JSON is made one byte shorter: with
            // "\r\n" at the cap it has 1048575 bytes and the return is number 1048576.
            const std::size_t carriageReturns = c.ending.size() - 1;
            ScriptedStream stream(clock);
            stream.send(before + paddedRequest(now(), c.length - carriageReturns) + c.ending)
                .send(request("get_version"));
            serve(stream);
            EXPECT_EQ(stream.output(), (before.empty() ? "" : kVersionLine) + kVersionLine + kVersionLine);
            EXPECT_TRUE(log.texts().empty()) << ::testing::PrintToString(log.texts());
        }
    }
}

TEST_F(ConversationTest, ALinePastTheCapIsRefusedWithoutBufferingFurther) {
    const std::string refusal = "request line exceeds 1048576 bytes";
    struct Case {
        std::string before;
        std::string tail;
    };
    const Case cases[] = {
        {kNoShift, "\n"},                       // the line feed one byte past the cap
        {request("get_version"), "\n"},         // ... arriving in the read that crosses the cap
        {kNoShift, std::string(1 << 20, 'q')},  // a client that keeps on sending
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before.size()) + "/" + std::to_string(c.tail.size()));
        log.clear();
        ScriptedStream stream(clock);
        stream.send(c.before + paddedRequest(now(), kRequestLineLimit + 1) + c.tail).send(request("get_version"));
        serve(stream);
        EXPECT_EQ(stream.output(),
                  (c.before.empty() ? "" : kVersionLine) + failureLine("Invalid request: " + refusal, "line_too_long"));
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"warn: Failed to read request: " + refusal}));
        EXPECT_LE(stream.bytesDelivered(), c.before.size() + kRequestLineLimit + 1 + testsupport::kStreamReadSize);
        EXPECT_FALSE(stream.scriptUsedUp());
        expectClosedOnceWithOneLinePerWrite(stream);
    }
}

TEST_F(ConversationTest, FailedWritesAreIgnoredAndTheNextLineIsRead) {
    ScriptedStream stream(clock);
    // A write that fails is recorded all the same, and such a failure is not logged; a write that
    // times out is treated differently, as it ends the connection.
    stream.failWrites();
    stream.send(request("get_version") + request("get_status"));
    serve(stream);
    EXPECT_EQ(stream.writes(), (std::vector<std::string>{kVersionLine, kIdleStatusLine}));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(stream.closeCount(), 1);
}

TEST_F(ConversationTest, AResponseNotTakenWithinThirtySecondsOfItsWriteEndsTheConnection) {
    const std::string sendTimeout = "warn: Failed to send response: " + ScriptedStream::timeoutText();
    struct Case {
        const char* name;
        std::chrono::seconds writeTime;    // until the client has taken each response
        std::chrono::seconds commandTime;  // each get_status, before its response is written
        std::size_t writes;
        std::vector<std::string> log;
    };
    // The limit is exclusive: 29 s is in time, 30 s is not. Where a write times out, the two
    // remaining requests stay unanswered, so one write is expected in place of three.
    const Case cases[] = {
        {"a client that never reads", 3600s, 0s, 1, {sendTimeout}},
        {"taken at the deadline is too late", 30s, 0s, 1, {sendTimeout}},
        {"taken just in time", 29s, 0s, 3, {}},
        {"a slow command takes nothing from the write's time", 29s, 100s, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        core.calls.clear();
        core.clock = &clock;
        core.commandTime = c.commandTime;
        const MonotonicTime start = clock.monotonicNow();
        ScriptedStream stream(clock);
        stream.slowWrites(c.writeTime);
        stream.send(request("get_status") + request("get_status") + request("get_status"));
        serve(stream);
        EXPECT_EQ(stream.writes().size(), c.writes);
        // Nothing after a write that timed out is read or run.
        EXPECT_EQ(core.calls.size(), c.writes);
        EXPECT_EQ(log.texts(), c.log);
        // Each write's deadline runs from its own start, after its command.
        for (std::size_t i = 0; i < stream.writeDeadlines().size(); ++i) {
            const auto n = static_cast<int>(i);
            // In the last case each command takes 100 s and each write 29 s, so the deadlines are
            // start + 130 s, start + 259 s and start + 388 s. The second is two commands, one
            // finished write and the 30 s.
            EXPECT_EQ(stream.writeDeadlines()[i], start + (n + 1) * c.commandTime + n * c.writeTime + 30s) << i;
        }
        expectClosedOnceWithOneLinePerWrite(stream);
    }
}

TEST_F(ConversationTest, ARefusalOfATooLongLineThatIsNotTakenLogsBothFailures) {
    ScriptedStream stream(clock);
    stream.slowWrites(3600s);
    stream.send(std::string(kRequestLineLimit + 1, 'x') + "\n");
    serve(stream);
    EXPECT_EQ(stream.writes().size(), 1u);
    // The refusal's write ends first and is logged first; the reason for closing is logged only
    // after that.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "warn: Failed to send response: " + ScriptedStream::timeoutText(),
                               "warn: Failed to read request: request line exceeds 1048576 bytes",
                           }));
    EXPECT_EQ(stream.closeCount(), 1);
}

TEST_F(ConversationTest, AResponseThatCannotBeEncodedIsLoggedAndNothingIsWritten) {
    // The one text of a response that no encoder of the protocol wrote.
    core.statusResult = Refusal(RefusalCode::InternalError, "x", R"("a":not json)");
    ScriptedStream stream(clock);
    stream.send(request("get_status") + request("get_version"));
    serve(stream);
    EXPECT_EQ(stream.output(), kVersionLine);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "error: Failed to marshal response: refusal members are not valid JSON: invalid "
                               "character 'o' at offset 6 in literal null (expecting 'u')"}));
}

TEST_F(ConversationTest, AFaultLeavesToTheTransportWithNothingWrittenForItsLine) {
    struct Case {
        std::string name;
        std::function<void()> fault;
    };
    const Case cases[] = {
        {"allocation failure", [] { throw std::bad_alloc(); }},
        {"standard exception", [] { throw std::runtime_error("manager broke"); }},
        {"anything else", [] { throw 42; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Run when a command reaches the core: the first get_version passes it by and is answered,
        // the get_status after it throws.
        core.fault = c.fault;
        ScriptedStream broken(clock);
        broken.send(request("get_version") + request("get_status") + request("get_version"));
        // The exception passes out of the conversation; closing is then up to the transport, hence
        // the close count of 0 below.
        EXPECT_ANY_THROW(serve(broken));
        EXPECT_EQ(broken.output(), kVersionLine);  // nothing for the failed line or after it
        EXPECT_TRUE(log.texts().empty());          // the transport tells of the fault as it closes
        EXPECT_EQ(broken.closeCount(), 0);

        // The same context then serves a new stream, which shows that a fault does not spoil it
        // for later connections.
        core.fault = nullptr;
        ScriptedStream next(clock);
        next.send(request("get_status"));
        serve(next);
        EXPECT_EQ(next.output(), kIdleStatusLine);
        EXPECT_EQ(next.closeCount(), 1);
    }
}

TEST_F(ConversationTest, AStopEndsTheConversationWhereverItIsWithoutALogLine) {
    using Kind = Conversation::Step::Kind;
    const std::string version = request("get_version");
    {
        SCOPED_TRACE("during a read, part of a line read");
        // Here the test takes the transport's part. start() comes first; a Read step is answered
        // with bytesRead or readEnded and a Write step with writeEnded, each giving the next step
        // until Close.
        Conversation conversation(context);
        ASSERT_EQ(conversation.start().kind, Kind::Read);
        ASSERT_EQ(conversation.bytesRead(std::string_view(version).substr(0, 9)).kind, Kind::Read);
        EXPECT_EQ(conversation.readEnded(Conversation::ReadEnd::Stopped, "ignored").kind, Kind::Close);
    }
    {
        SCOPED_TRACE("during an answer's write, with another line waiting");
        Conversation conversation(context);
        (void)conversation.start();
        const std::string twoLines = version + version;
        // Both lines are in hand, but the first answer must be written before the second line is
        // served. A stop at this point closes instead of going on to it.
        ASSERT_EQ(conversation.bytesRead(twoLines).kind, Kind::Write);
        EXPECT_EQ(conversation.writeEnded(Conversation::WriteEnd::Stopped, "ignored").kind, Kind::Close);
    }
    EXPECT_TRUE(log.texts().empty()) << ::testing::PrintToString(log.texts());
    {
        SCOPED_TRACE("during the refusal of a too-long line, which is still logged");
        Conversation conversation(context);
        (void)conversation.start();
        const std::string tooLong(kRequestLineLimit + 1, 'x');
        ASSERT_EQ(conversation.bytesRead(tooLong).kind, Kind::Write);
        // A stop cuts off the write silently, but the failed line was known before it and is still
        // reported when the write ends.
        EXPECT_EQ(conversation.writeEnded(Conversation::WriteEnd::Stopped, "ignored").kind, Kind::Close);
        EXPECT_EQ(log.texts(),
                  (std::vector<std::string>{"warn: Failed to read request: request line exceeds 1048576 bytes"}));
    }
}

// A conversation over a stream whose reads park: the read stays in flight
// while nothing comes, as a pipe's read does, and the clock moves meanwhile.
struct ParkCase {
    const char* name;
    // A function and not data, since the stream is made anew for each case. first is a get_version
    // line and second a get_status line.
    std::function<void(ScriptedStream&, const std::string& first, const std::string& second)> script;
    std::string expectedOutput;
    std::vector<std::string> expectedLog;
    int expectedParks;
};

TEST_F(ConversationTest, AReadThatWaitsContinuesTheLineWithItsDeadlineKept) {
    const std::string timeoutLog = "warn: Failed to read request: " + ScriptedStream::timeoutText();
    // A read that parks keeps the line's deadline: three parks of 9 s make 27 s and pass, one of
    // 30 s or two of 15 s reach the limit and fail. If the client goes away or the read fails
    // while the line is unfinished, the line gets no answer, and only the failure is logged.
    const std::vector<ParkCase> cases{
        {"line split around a park",
         [](ScriptedStream& s, const std::string& first, const std::string&) {
             s.send(first.substr(0, 10)).park(5s).send(first.substr(10));
         },
         kVersionLine,
         {},
         1},
        {"park before the first byte",
         [](ScriptedStream& s, const std::string& first, const std::string&) { s.park(20s).send(first); },
         kVersionLine,
         {},
         1},
        {"two lines with a park between",
         [](ScriptedStream& s, const std::string& first, const std::string& second) {
             s.send(first).park(20s).send(second);
         },
         kVersionLine + kIdleStatusLine,
         {},
         1},
        {"several parks inside one line, within its 30 s",
         [](ScriptedStream& s, const std::string& first, const std::string&) {
             s.send(first.substr(0, 3)).park(9s).send(first.substr(3, 7)).park(9s).park(9s).send(first.substr(10));
         },
         kVersionLine,
         {},
         3},
        {"deadline passes while parked",
         [](ScriptedStream& s, const std::string& first, const std::string&) { s.send(first.substr(0, 10)).park(30s); },
         "",
         {timeoutLog},
         1},
        {"parks adding up past the deadline",
         [](ScriptedStream& s, const std::string& first, const std::string&) {
             s.send(first.substr(0, 10)).park(15s).park(15s);
         },
         "",
         {timeoutLog},
         2},
        {"end of stream while parked",
         [](ScriptedStream& s, const std::string& first, const std::string&) { s.send(first.substr(0, 10)).park(1s); },
         "",
         {},
         1},
        {"read failure after a park",
         [](ScriptedStream& s, const std::string& first, const std::string&) {
             s.send(first.substr(0, 10)).park(1s).fail("The pipe has been ended.");
         },
         "",
         {"warn: Failed to read request: The pipe has been ended."},
         1},
    };
    for (const ParkCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const MonotonicTime start = clock.monotonicNow();
        ScriptedStream stream(clock);
        c.script(stream, request("get_version"), request("get_status"));
        const int parks = serve(stream);
        EXPECT_EQ(parks, c.expectedParks);
        ASSERT_EQ(stream.pendingReads().size(), static_cast<std::size_t>(c.expectedParks));
        EXPECT_EQ(stream.output(), c.expectedOutput);
        EXPECT_EQ(log.texts(), c.expectedLog);
        // The clock moved only while parked, and the deadline is set only when
        // a line begins, so every read up to the one that resumed after the
        // last park observed the deadline taken at the start.
        const std::size_t resumedRead = stream.pendingReads().back() + 1;
        // A parked read and the one that resumes it each have an entry in deadlines(). With a line
        // split once, read 0 takes the first ten bytes, read 1 parks and read 2 resumes.
        ASSERT_LT(resumedRead, stream.deadlines().size());
        for (std::size_t read = 0; read <= resumedRead; ++read) {
            EXPECT_EQ(stream.deadlines()[read], start + kRequestLineTimeout) << "read " << read;
        }
        EXPECT_TRUE(stream.scriptUsedUp());
        expectClosedOnceWithOneLinePerWrite(stream);
    }
}

TEST_F(ConversationTest, AResumedLineGetsItsDeadlineFromWhenItBeganNotFromTheResumption) {
    // The second line begins after the first response, at start + 5 s; the
    // park in its middle must not give it a fresh 30 s.
    const MonotonicTime start = clock.monotonicNow();
    ScriptedStream stream(clock);
    const std::string second = request("get_status");
    // The second line begins at 5 s and must be done by 35 s. Its first four bytes come at 15 s,
    // the park lasts until 25 s, and the rest would arrive at 36 s, one second late; a fresh 30 s
    // after the park would have let it through.
    stream.send(request("get_version"), 5s).send(second.substr(0, 4), 10s).park(10s).send(second.substr(4), 11s);
    EXPECT_EQ(serve(stream), 1);
    // Entry 0 belongs to the first line, with start + 30 s; the other three are the second line's
    // first bytes, its park and its resumed read.
    ASSERT_EQ(stream.deadlines().size(), 4u);
    for (std::size_t read = 1; read < 4; ++read)
        EXPECT_EQ(stream.deadlines()[read], start + 5s + kRequestLineTimeout) << "read " << read;
    EXPECT_EQ(stream.output(), kVersionLine);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"warn: Failed to read request: " + ScriptedStream::timeoutText()}));
    EXPECT_EQ(stream.closeCount(), 1);
}

TEST_F(ConversationTest, ReadsOnThroughReadsThatWait) {
    ScriptedStream stream(clock);
    const std::string line = request("get_version");
    // One park falls inside a line and one between two lines; reading has to go on after both,
    // with the seven bytes from before the first still in hand.
    stream.send(line.substr(0, 7)).park(1s).send(line.substr(7)).park(1s).send(request("get_status"));
    EXPECT_EQ(serve(stream), 2);
    EXPECT_EQ(stream.output(), kVersionLine + kIdleStatusLine);
    EXPECT_TRUE(log.texts().empty());
    expectClosedOnceWithOneLinePerWrite(stream);
}

}  // namespace
}  // namespace brimlox
