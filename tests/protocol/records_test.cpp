/*
 * Pins the JSON form of requests, start payloads, responses and statuses, in both directions.
 * Tables of literal text fix what the decoders accept, the exact wording of their faults, and the
 * bytes the response encoder writes. Further tests hold the data encoders to compact output and
 * send records through encoder and decoder to compare them with the original. Decoders and
 * encoders that can fail hand back a Result, so the tests check ok() before they read the value or
 * the error.
 */
#include "protocol/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "protocol/json.h"

namespace brimlox {
namespace {

using namespace std::string_literals;

// The two ends of the 64-bit range: the decoder must take both exactly and refuse the number one
// past either.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One line and what decoding it must give: either the expected request or the exact fault text,
// never both. An empty fault marks a line that must decode.
struct RequestCase {
    std::string line;
    Request expected;   // when fault is empty
    std::string fault;  // the reader's description
};

// Member names match without regard to case, unknown members are skipped, and the last of several
// equal names wins. A null leaves command and timestamp as they were, so "kept" followed by null
// stays "kept". For payload, null is a value like others and replaces an earlier one with the text
// "null", which keeps it apart from an absent payload, the empty string.
TEST(DecodeRequestTest, ReadsMembersByTheWireRules) {
    const RequestCase cases[] = {
        {"{\"command\":\"get_status\",\"timestamp\":1700000000}\n", {"get_status", "", 1700000000}, ""},
        {"{\"command\":\"get_status\",\"timestamp\":1700000000}\r\n", {"get_status", "", 1700000000}, ""},
        {R"({"Command":"x","TIMESTAMP":5,"PayLoad":1})", {"x", "1", 5}, ""},
        {R"({"cOmMaNd":"first","command":"last"})", {"last", "", 0}, ""},
        {R"({"command":"kept","command":null,"timestamp":7,"timestamp":null})", {"kept", "", 7}, ""},
        {R"({"command":null,"timestamp":null})", {"", "", 0}, ""},
        {R"({"payload":null})", {"", "null", 0}, ""},
        {R"({"payload":{"a":1},"payload":null})", {"", "null", 0}, ""},
        {"{\"payload\": { \"a\" : [1,\t2] } ,\"timestamp\":1}", {"", "{ \"a\" : [1,\t2] }", 1}, ""},
        {R"({"payload":"s\"}","timestamp":2})", {"", R"("s\"}")", 2}, ""},
        {R"({"payload":-1.5e3})", {"", "-1.5e3", 0}, ""},
        {R"({"id":7,"extra":{"deep":[1,{"x":"}]"}]},"command":"a"})", {"a", "", 0}, ""},
        {R"({"\u0063ommand":"escaped key"})", {"escaped key", "", 0}, ""},
        {R"({"command\u0000":"x","command ":"y"})", {"", "", 0}, ""},
        {R"({"command":"a\u0000b<&>"})", {"a\0b<&>"s, "", 0}, ""},
        {"null", {}, ""},
        {"  null \r\n", {}, ""},
        {"{}", {}, ""},
        {R"({"timestamp":-9223372036854775808})", {"", "", kMin}, ""},
        {R"({"timestamp":9223372036854775807})", {"", "", kMax}, ""},
        {R"({"timestamp":-0})", {"", "", 0}, ""},
        {R"({"timestamp":1700000000000})", {"", "", 1700000000000}, ""},
        {"", {}, "unexpected end of JSON input"},
        {"\n", {}, "unexpected end of JSON input"},
        {R"({"timestamp":9223372036854775808})",
         {},
         "member \"timestamp\" is out of the 64-bit integer range: 9223372036854775808"},
        {R"({"timestamp":-9223372036854775809})",
         {},
         "member \"timestamp\" is out of the 64-bit integer range: -9223372036854775809"},
        {R"({"timestamp":123456789012345678901234567890123456789})",
         {},
         "member \"timestamp\" is out of the 64-bit integer range: 12345678901234567890123456789012..."},
        {R"({"timestamp":"1700000000"})", {}, "member \"timestamp\" has the wrong type: expected integer, got string"},
        {R"({"timestamp":1.0})", {}, "member \"timestamp\" has the wrong type: expected integer, got number 1.0"},
        {R"({"timestamp":1e3})", {}, "member \"timestamp\" has the wrong type: expected integer, got number 1e3"},
        {R"({"timestamp":true})", {}, "member \"timestamp\" has the wrong type: expected integer, got boolean true"},
        {R"({"TimeStamp":[1]})", {}, "member \"timestamp\" has the wrong type: expected integer, got array"},
        {R"({"command":5})", {}, "member \"command\" has the wrong type: expected string, got number 5"},
        {R"({"command":["get_status"]})", {}, "member \"command\" has the wrong type: expected string, got array"},
        {R"({"command":{}})", {}, "member \"command\" has the wrong type: expected string, got object"},
        {R"({"command":false})", {}, "member \"command\" has the wrong type: expected string, got boolean false"},
        {"[]", {}, "expected a JSON object, got array"},
        {R"("get_status")", {}, "expected a JSON object, got string"},
        {"5", {}, "expected a JSON object, got number"},
        {"true", {}, "expected a JSON object, got boolean"},
        // Syntax is checked over the whole line before any member is read.
        {R"({"command":5,)", {}, "unexpected end of JSON input"},
        {R"({"command":5} x)", {}, "invalid character 'x' at offset 14 after top-level value"},
        {R"({"timestamp":"x"}{})", {}, "invalid character '{' at offset 17 after top-level value"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.line);
        const Result<Request> request = decodeRequest(c.line);
        if (c.fault.empty()) {
            // ASSERT ends the whole test here, because a failed result has no request for the
            // lines below to read.
            ASSERT_TRUE(request.ok()) << request.error().message();
            EXPECT_EQ(request->command, c.expected.command);
            EXPECT_EQ(request->payload, c.expected.payload);
            EXPECT_EQ(request->timestamp, c.expected.timestamp);
        } else {
            ASSERT_FALSE(request.ok());
            // The whole message is compared, so its offsets count too: in {"command":5} x the
            // brace closes at 12, the space is 13 and the x is 14, counted from 0.
            EXPECT_EQ(request.error().message(), c.fault);
        }
    }
}

// The request's own braces take up one level, so a payload may nest one level less than
// json::kMaxNestingDepth. One level more makes the whole line fail to decode.
TEST(DecodeRequestTest, PayloadNestingCountsTheEnclosingObject) {
    // Nests empty arrays: a depth of 2 gives {"payload":[[]]}, which is three levels with the
    // object.
    const auto withPayloadDepth = [](std::size_t depth) {
        return R"({"payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    const Result<Request> deepest = decodeRequest(withPayloadDepth(json::kMaxNestingDepth - 1));
    ASSERT_TRUE(deepest.ok()) << deepest.error().message();
    // One opening and one closing bracket for each level: the payload came back whole, not cut at
    // some depth.
    EXPECT_EQ(deepest->payload.size(), 2 * (json::kMaxNestingDepth - 1));
    EXPECT_FALSE(decodeRequest(withPayloadDepth(json::kMaxNestingDepth)).ok());
}

// As in RequestCase, an empty fault means that the text must decode to the expected paths.
struct PayloadCase {
    std::string json;
    StartClashPayload expected;
    std::string fault;
};

// Follows the member rules of a request: any case, null leaves a path empty, unknown names are
// skipped. An object without the three names, or a bare null, therefore decodes to three empty
// paths and is no fault, while empty text is one. A JSON string that holds an object is not
// unwrapped; it is refused as a string.
TEST(DecodeStartClashPayloadTest, ReadsThreePathsOrNamesTheFault) {
    const PayloadCase cases[] = {
        {R"({"binary_path":"C:\\core\\core.exe","config_dir":"C:\\cfg","config_path":"C:\\cfg\\config.yaml"})",
         {R"(C:\core\core.exe)", R"(C:\cfg)", R"(C:\cfg\config.yaml)"},
         ""},
        {R"({"Binary_Path":"a","CONFIG_DIR":null,"config_path":"<&>"})", {"a", "", "<&>"}, ""},
        {"null", {}, ""},
        {"{}", {}, ""},
        {R"({"binary":"x","path":"y"})", {}, ""},
        {"", {}, "unexpected end of JSON input"},
        {R"("{\"binary_path\":\"a\"}")", {}, "expected a JSON object, got string"},
        {R"({"binary_path":1})", {}, "member \"binary_path\" has the wrong type: expected string, got number 1"},
        {R"({"config_dir":["a"]})", {}, "member \"config_dir\" has the wrong type: expected string, got array"},
        {R"({"config_path":true})", {}, "member \"config_path\" has the wrong type: expected string, got boolean true"},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.json);
        const Result<StartClashPayload> payload = decodeStartClashPayload(c.json);
        if (c.fault.empty()) {
            ASSERT_TRUE(payload.ok()) << payload.error().message();
            EXPECT_EQ(*payload, c.expected);
        } else {
            ASSERT_FALSE(payload.ok());
            EXPECT_EQ(payload.error().message(), c.fault);
        }
    }
}

// An answer and the line it must become, without a line feed at its end.
struct ResponseCase {
    CommandResult result;
    std::string line;
};

// Builds a refused result. The members are the inside of a JSON object without its braces, such as
// "server_time":7, and are empty when the refusal adds none.
CommandResult refused(RefusalCode code, std::string text, std::string members = {}) {
    return CommandResult::refused(Refusal(code, std::move(text), std::move(members)));
}

TEST(EncodeResponseTest, WritesFixedLinesByteForByte) {
    const ResponseCase cases[] = {
        {CommandResult::succeeded(encodeVersionInfo({"1.0.0", 2, {"start_clash", "get_log"}})),
         R"({"success":true,"data":{"service_version":"1.0.0","protocol":2,"commands":["start_clash","get_log"]}})"},
        {CommandResult::succeeded(encodeClashStatus({})),
         R"({"success":true,"data":{"running":false,"pid":0,"uptime":0}})"},
        {CommandResult::succeeded(encodeStopOutcome(StopOutcome::NotRunning)),
         R"({"success":true,"data":{"message":"Clash not running"}})"},
        {CommandResult::succeeded(encodeStopOutcome(StopOutcome::Stopped)),
         R"({"success":true,"data":{"message":"Clash stopped"}})"},
        {refused(RefusalCode::StaleTimestamp, "Request timestamp invalid or expired",
                 R"("server_time":7,"window":{ "behind":30 })"),
         R"({"success":false,"error":"Request timestamp invalid or expired","code":"stale_timestamp","server_time":7,"window":{"behind":30}})"},
        {refused(RefusalCode::UnknownCommand, "Unknown command: <x> & \"y\"\n"),
         R"({"success":false,"error":"Unknown command: \u003cx\u003e \u0026 \"y\"\n","code":"unknown_command"})"},
        {CommandResult::succeeded(encodeClashStatus({true, 4242, 17})),
         R"({"success":true,"data":{"running":true,"pid":4242,"uptime":17}})"},
        {CommandResult::succeeded(encodeClashStatus({false, -1, kMin})),
         R"({"success":true,"data":{"running":false,"pid":-1,"uptime":-9223372036854775808}})"},
        {CommandResult::succeeded(
             encodeClashStatus({false, 0, 0, LastExit{1048, 9009, CoreEnd::Exited, 1765843201, 310}})),
         R"({"success":true,"data":{"running":false,"pid":0,"uptime":0,"last_exit":{"pid":1048,"code":9009,"ended":"exited","at":1765843201,"ran_ms":310}}})"},
        {CommandResult::succeeded(
             encodeClashStatus({true, 8, 1, LastExit{4, std::nullopt, CoreEnd::EndedAfterGrace, 5, 6}})),
         R"({"success":true,"data":{"running":true,"pid":8,"uptime":1,"last_exit":{"pid":4,"code":null,"ended":"ended_after_grace","at":5,"ran_ms":6}}})"},
        {CommandResult::succeeded(encodeLogPage({{{3, 9, LogLevel::Warning, "a <b>"}}, 3, 3}, 1, 1000)),
         R"({"success":true,"data":{"lines":[{"seq":3,"time":9,"level":"warning","text":"a \u003cb\u003e"}],"next":3,"lost":1}})"},
        {refused(RefusalCode::BadRequest, ""), R"({"success":false,"code":"bad_request"})"},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.line);
        const Result<std::string> line = encodeResponse(c.result);
        ASSERT_TRUE(line.ok()) << line.error().message();
        EXPECT_EQ(*line, c.line);
    }
    // The sizes count the JSON text alone: {"message":"Clash stopped"} is 11 characters up to the
    // colon, 15 for the quoted text and 1 for the brace, 27 in all. A count that took in a
    // terminating NUL would give 28.
    EXPECT_EQ(kClashStoppedData.size(), 27u);
    EXPECT_EQ(kClashNotRunningData.size(), 31u);
}

// A response appends its data as the encoder wrote it, where it was once
// compacted and checked: each encoder's text must be what compacting it
// gives, for every kind of answer and the texts that need escaping.
TEST(EncodeResponseTest, EveryDataEncoderWritesTheCompactTextItself) {
    // Gathers what an encoder could get wrong: a tab, a NUL, the line separator U+2028, the
    // escaped signs, quotes, a backslash and a byte that is not valid UTF-8. The NUL is appended
    // as a char, since a plain literal would end there.
    const std::string awkward = "tab\t nul"s + '\0' + " \xe2\x80\xa8 <&> \"q\" \\ \xff cut...";
    const LogHistory::Slice lines{{{1, 1765843201, LogLevel::Info, "Clash started"},
                                   {2, 0, LogLevel::Warning, awkward},
                                   {3, kMax, LogLevel::Error, ""}},
                                  1,
                                  3};
    // Extreme numbers, both stop outcomes, an empty command list and log pages with and without
    // lines, so that each encoder runs with its optional parts present and absent.
    const ResponseData cases[] = {
        encodeClashStatus({}),
        encodeClashStatus({true, kMax, kMin}),
        encodeClashStatus({false, -1, 0, LastExit{kMin, kMax, CoreEnd::Replaced, kMin, kMax}}),
        encodeClashStatus({false, 0, 0, LastExit{1, std::nullopt, CoreEnd::ServiceStopping, 0, 0}}),
        encodeStopOutcome(StopOutcome::Stopped),
        encodeStopOutcome(StopOutcome::NotRunning),
        encodeVersionInfo({"1.0.0", 2, {"start_clash", "stop_clash", "get_status", "get_version", "get_log"}}),
        encodeVersionInfo({awkward, 0, {}}),
        encodeLogPage({}, 0, 1000),
        encodeLogPage({}, 7, 1000),
        encodeLogPage(lines, 0, 1000),
        encodeLogPage(lines, 0, 60),
    };
    for (const ResponseData& data : cases) {
        SCOPED_TRACE(data.text());
        std::string compacted;
        // Compacting also parses, so an encoder that wrote broken JSON fails here, before the
        // texts are compared.
        ASSERT_FALSE(json::appendCompact(compacted, data.text()).failed());
        EXPECT_EQ(data.text(), compacted);
    }
}

// A refusal's members of its own come from whoever made it: they cannot
// break the line.
TEST(EncodeResponseTest, RefusesARefusalWithBrokenMembers) {
    // A missing value, an object closed too early and a trailing comma. The second is the subtle
    // one: between braces it reads {"a":1}, {"b":2}, where every brace has its partner and yet it
    // is not one object.
    for (const std::string members : {R"("a":)", R"("a":1}, {"b":2)", "\"a\":1,"}) {
        SCOPED_TRACE(members);
        const Result<std::string> line = encodeResponse(refused(RefusalCode::BadRequest, "x", members));
        ASSERT_FALSE(line.ok());
        // Only the start is fixed, since what follows depends on which of the three breaks was
        // found.
        EXPECT_TRUE(line.error().message().starts_with("refusal members are not valid JSON: "))
            << line.error().message();
    }
}

TEST(RecordsTest, RoundTripThroughTheirEncodings) {
    // The payloads "" and "null" must stay apart on the way back, and the second command holds a
    // quote, a backslash, U+2028 and a line feed.
    const Request requests[] = {
        {"start_clash", R"({"binary_path":"C:\\a b\\c.exe"})", 1700000000},
        {"<&>\xe2\x80\xa8\"\\\n", "", kMin},
        {"get_status", "null", kMax},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.command);
        const Result<std::string> line = encodeRequest(request);
        ASSERT_TRUE(line.ok()) << line.error().message();
        // A raw line feed would end the request early for whoever cuts the stream into lines, so
        // the one in the command must come out escaped.
        EXPECT_EQ(line->find('\n'), std::string::npos);
        const Result<Request> back = decodeRequest(*line);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, request);
    }
    // The payload goes into the line as JSON text, so an unfinished one has to fail the encoding
    // instead of spoiling the line.
    EXPECT_FALSE(encodeRequest(Request{"x", "{", 0}).ok());

    // Spaces, backslashes, angle brackets and a character of three UTF-8 bytes must all survive in
    // a path.
    const StartClashPayload payload{"C:\\Program Files\\c.exe", "D:\\cfg <1>", "\xe4\xb8\xad.yaml"};
    const Result<StartClashPayload> payloadBack = decodeStartClashPayload(encodeStartClashPayload(payload));
    ASSERT_TRUE(payloadBack.ok());
    EXPECT_EQ(*payloadBack, payload);

    // An exit code of 0 and no code at all are different statuses and must not merge, nor may a
    // missing last exit turn into an empty one.
    for (const ClashStatus& status :
         {ClashStatus{true, kMax, kMin}, ClashStatus{false, 0, 0, LastExit{1, 3, CoreEnd::Replaced, kMax, 2}},
          ClashStatus{false, 0, 0, LastExit{1, std::nullopt, CoreEnd::ServiceStopping, 0, 0}},
          ClashStatus{false, 0, 0, LastExit{1, 0, CoreEnd::Stopped, 0, 0}}}) {
        const Result<ClashStatus> statusBack = decodeClashStatus(encodeClashStatus(status).text());
        ASSERT_TRUE(statusBack.ok()) << statusBack.error().message();
        EXPECT_EQ(*statusBack, status);
    }
    // A last exit that does not decode fails the whole status, although running, pid and uptime
    // before it are well formed.
    EXPECT_FALSE(
        decodeClashStatus(R"({"running":false,"pid":0,"uptime":0,"last_exit":{"pid":1,"code":1,"ended":"vanished"}})")
            .ok());
    EXPECT_FALSE(
        decodeClashStatus(R"({"running":false,"pid":0,"uptime":0,"last_exit":{"pid":1,"code":"1","ended":"stopped"}})")
            .ok());

    const ResponseData data = encodeClashStatus({true, 8, 1, LastExit{4, 0, CoreEnd::Stopped, 5, 6}});
    // The reading side keeps the data as raw JSON text and the code as the word on the wire,
    // "not_trusted", not as a RefusalCode. The parts that an answer does not carry stay empty, and
    // the error text comes back unescaped.
    const std::pair<CommandResult, Response> responses[] = {
        {CommandResult::succeeded(data), {true, data.text(), ""}},
        {refused(RefusalCode::NotTrusted, "bad <thing>"), {false, "", "bad <thing>", "not_trusted"}},
    };
    for (const auto& [result, response] : responses) {
        const Result<std::string> responseLine = encodeResponse(result);
        ASSERT_TRUE(responseLine.ok());
        const Result<Response> responseBack = decodeResponse(*responseLine);
        ASSERT_TRUE(responseBack.ok());
        EXPECT_EQ(*responseBack, response);
    }
}

}  // namespace
}  // namespace brimlox
