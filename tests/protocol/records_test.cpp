#include "protocol/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "protocol/json.h"

namespace brimlox {
namespace {

using namespace std::string_literals;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct RequestCase {
    std::string line;
    Request expected;   // when fault is empty
    std::string fault;  // the reader's description
};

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
            ASSERT_TRUE(request.ok()) << request.error().message();
            EXPECT_EQ(request->command, c.expected.command);
            EXPECT_EQ(request->payload, c.expected.payload);
            EXPECT_EQ(request->timestamp, c.expected.timestamp);
        } else {
            ASSERT_FALSE(request.ok());
            EXPECT_EQ(request.error().message(), c.fault);
        }
    }
}

TEST(DecodeRequestTest, PayloadNestingCountsTheEnclosingObject) {
    const auto withPayloadDepth = [](std::size_t depth) {
        return R"({"payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    const Result<Request> deepest = decodeRequest(withPayloadDepth(json::kMaxNestingDepth - 1));
    ASSERT_TRUE(deepest.ok()) << deepest.error().message();
    EXPECT_EQ(deepest->payload.size(), 2 * (json::kMaxNestingDepth - 1));
    EXPECT_FALSE(decodeRequest(withPayloadDepth(json::kMaxNestingDepth)).ok());
}

struct PayloadCase {
    std::string json;
    StartClashPayload expected;
    std::string fault;
};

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

struct ResponseCase {
    Response response;
    std::string line;
};

TEST(EncodeResponseTest, WritesFixedLinesByteForByte) {
    const ResponseCase cases[] = {
        {{true, encodeVersionInfo({"1.0.0", 2, {"start_clash", "get_log"}}), ""},
         R"({"success":true,"data":{"service_version":"1.0.0","protocol":2,"commands":["start_clash","get_log"]}})"},
        {{true, encodeClashStatus({}), ""}, R"({"success":true,"data":{"running":false,"pid":0,"uptime":0}})"},
        {{true, std::string(kClashNotRunningData), ""}, R"({"success":true,"data":{"message":"Clash not running"}})"},
        {{true, std::string(kClashStoppedData), ""}, R"({"success":true,"data":{"message":"Clash stopped"}})"},
        {{false, "", "Request timestamp invalid or expired", "stale_timestamp",
          R"("server_time":7,"window":{ "behind":30 })"},
         R"({"success":false,"error":"Request timestamp invalid or expired","code":"stale_timestamp","server_time":7,"window":{"behind":30}})"},
        {{false, "", "Unknown command: <x> & \"y\"\n", "unknown_command"},
         R"({"success":false,"error":"Unknown command: \u003cx\u003e \u0026 \"y\"\n","code":"unknown_command"})"},
        {{true, encodeClashStatus({true, 4242, 17}), ""},
         R"({"success":true,"data":{"running":true,"pid":4242,"uptime":17}})"},
        {{true, encodeClashStatus({false, -1, kMin}), ""},
         R"({"success":true,"data":{"running":false,"pid":-1,"uptime":-9223372036854775808}})"},
        {{true, encodeClashStatus({false, 0, 0, LastExit{1048, 9009, CoreEnd::Exited, 1765843201, 310}}), ""},
         R"({"success":true,"data":{"running":false,"pid":0,"uptime":0,"last_exit":{"pid":1048,"code":9009,"ended":"exited","at":1765843201,"ran_ms":310}}})"},
        {{true, encodeClashStatus({true, 8, 1, LastExit{4, std::nullopt, CoreEnd::EndedAfterGrace, 5, 6}}), ""},
         R"({"success":true,"data":{"running":true,"pid":8,"uptime":1,"last_exit":{"pid":4,"code":null,"ended":"ended_after_grace","at":5,"ran_ms":6}}})"},
        {{false, "", "", "bad_request"}, R"({"success":false,"code":"bad_request"})"},
        {{false, "{}", "both", "bad_request"}, R"({"success":false,"data":{},"error":"both","code":"bad_request"})"},
        {{true, "{ \"a\" :\n [1, \"<\"] }", ""}, R"({"success":true,"data":{"a":[1,"\u003c"]}})"},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.line);
        const Result<std::string> line = encodeResponse(c.response);
        ASSERT_TRUE(line.ok()) << line.error().message();
        EXPECT_EQ(*line, c.line);
    }
    EXPECT_EQ(kClashStoppedData.size(), 27u);
    EXPECT_EQ(kClashNotRunningData.size(), 31u);
}

// A client branches on the code, so a line cannot be written without one,
// nor with members of a refusal's own that would break the line.
TEST(EncodeResponseTest, RefusesARefusalWithoutACodeOrWithBrokenMembers) {
    const Result<std::string> withoutCode = encodeResponse(Response{false, "", "Unknown command: x"});
    ASSERT_FALSE(withoutCode.ok());
    EXPECT_EQ(withoutCode.error().message(), "a refusal without a code");
    for (const std::string members : {R"("a":)", R"("a":1}, {"b":2)", "\"a\":1,"}) {
        SCOPED_TRACE(members);
        const Result<std::string> line = encodeResponse(Response{false, "", "x", "bad_request", members});
        ASSERT_FALSE(line.ok());
        EXPECT_TRUE(line.error().message().starts_with("refusal members are not valid JSON: "))
            << line.error().message();
    }
}

TEST(EncodeResponseTest, RefusesDataThatIsNotOneJsonValue) {
    for (const std::string data : {"{", "{} {}", "not json", "{\"a\":1,}"}) {
        SCOPED_TRACE(data);
        const Result<std::string> line = encodeResponse(Response{true, data, ""});
        ASSERT_FALSE(line.ok());
        EXPECT_TRUE(line.error().message().starts_with("data is not valid JSON: ")) << line.error().message();
    }
}

TEST(RecordsTest, RoundTripThroughTheirEncodings) {
    const Request requests[] = {
        {"start_clash", R"({"binary_path":"C:\\a b\\c.exe"})", 1700000000},
        {"<&>\xe2\x80\xa8\"\\\n", "", kMin},
        {"get_status", "null", kMax},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.command);
        const Result<std::string> line = encodeRequest(request);
        ASSERT_TRUE(line.ok()) << line.error().message();
        EXPECT_EQ(line->find('\n'), std::string::npos);
        const Result<Request> back = decodeRequest(*line);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, request);
    }
    EXPECT_FALSE(encodeRequest(Request{"x", "{", 0}).ok());

    const StartClashPayload payload{"C:\\Program Files\\c.exe", "D:\\cfg <1>", "\xe4\xb8\xad.yaml"};
    const Result<StartClashPayload> payloadBack = decodeStartClashPayload(encodeStartClashPayload(payload));
    ASSERT_TRUE(payloadBack.ok());
    EXPECT_EQ(*payloadBack, payload);

    for (const ClashStatus& status :
         {ClashStatus{true, kMax, kMin}, ClashStatus{false, 0, 0, LastExit{1, 3, CoreEnd::Replaced, kMax, 2}},
          ClashStatus{false, 0, 0, LastExit{1, std::nullopt, CoreEnd::ServiceStopping, 0, 0}},
          ClashStatus{false, 0, 0, LastExit{1, 0, CoreEnd::Stopped, 0, 0}}}) {
        const Result<ClashStatus> statusBack = decodeClashStatus(encodeClashStatus(status));
        ASSERT_TRUE(statusBack.ok()) << statusBack.error().message();
        EXPECT_EQ(*statusBack, status);
    }
    EXPECT_FALSE(
        decodeClashStatus(R"({"running":false,"pid":0,"uptime":0,"last_exit":{"pid":1,"code":1,"ended":"vanished"}})")
            .ok());

    const Response response{false, R"({"x":[1,2]})", "bad <thing>", "bad_request"};
    const Result<std::string> responseLine = encodeResponse(response);
    ASSERT_TRUE(responseLine.ok());
    const Result<Response> responseBack = decodeResponse(*responseLine);
    ASSERT_TRUE(responseBack.ok());
    EXPECT_EQ(*responseBack, response);
}

}  // namespace
}  // namespace brimlox
