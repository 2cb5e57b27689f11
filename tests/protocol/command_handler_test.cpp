#include "protocol/command_handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "support/recording_core.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

using testsupport::RecordingCore;
using testsupport::RecordingSink;

// What a command comes to: its data as the protocol encoded it, or its refusal.
struct Expected {
    std::string data;
    std::optional<Refusal> refusal = std::nullopt;
};

Expected badPayload(std::string text) { return {"", Refusal(RefusalCode::BadPayload, text)}; }
Expected unknownCommand(std::string text) { return {"", Refusal(RefusalCode::UnknownCommand, text)}; }

struct CommandCase {
    Request request;
    Expected expected;
    std::vector<std::string> calls;
    std::vector<std::string> log;
};

TEST(HandleCommandTest, DispatchesByExactNameAndLogsOnlyForStartClash) {
    // What RecordingCore answers unless told otherwise, as the wire writes it.
    const Expected status{R"({"running":false,"pid":0,"uptime":0})"};
    const Expected started{R"({"running":true,"pid":4242,"uptime":0})"};
    const Expected stopped{R"({"message":"Clash not running"})"};
    const std::string rawPayload =
        R"({ "binary_path" : "C:\\c.exe", "CONFIG_DIR":"C:\\d", "config_path":"C:\\d\\c.yaml" })";

    const CommandCase cases[] = {
        {{"get_status", "", 0}, status, {"status"}, {}},
        {{"stop_clash", "{\"ignored\":1}", 0}, stopped, {"stop"}, {}},
        {{"get_version", "", 0},
         {R"({"service_version":"1.0.0","protocol":2,"commands":["start_clash","stop_clash","get_status","get_version","get_log"]})"},
         {},
         {}},
        {{"start_clash", rawPayload, 0},
         started,
         {R"(start(C:\c.exe|C:\d|C:\d\c.yaml))"},
         {"info: Received start_clash payload (raw): " + rawPayload}},
        {{"start_clash", "null", 0}, started, {"start(||)"}, {"info: Received start_clash payload (raw): null"}},
        {{"start_clash", R"({"other":1})", 0},
         started,
         {"start(||)"},
         {R"(info: Received start_clash payload (raw): {"other":1})"}},
        {{"start_clash", "", 0},
         badPayload("Invalid payload: unexpected end of JSON input"),
         {},
         {"info: Received start_clash payload (raw): ",
          "error: Failed to parse payload: unexpected end of JSON input"}},
        {{"start_clash", R"("{\"binary_path\":\"a\"}")", 0},
         badPayload("Invalid payload: expected a JSON object, got string"),
         {},
         {R"(info: Received start_clash payload (raw): "{\"binary_path\":\"a\"}")",
          R"(error: Failed to parse payload: expected a JSON object, got string)"}},
        {{"start_clash", R"({"binary_path":7})", 0},
         badPayload(R"(Invalid payload: member "binary_path" has the wrong type: expected string, got number 7)"),
         {},
         {R"(info: Received start_clash payload (raw): {"binary_path":7})",
          R"(error: Failed to parse payload: member "binary_path" has the wrong type: expected string, got number 7)"}},
        {{"GET_STATUS", "", 0}, unknownCommand("Unknown command: GET_STATUS"), {}, {}},
        {{"", "", 0}, unknownCommand("Unknown command: "), {}, {}},
        {{"get_status ", "", 0}, unknownCommand("Unknown command: get_status "), {}, {}},
        {{"Start_Clash", "null", 0}, unknownCommand("Unknown command: Start_Clash"), {}, {}},
        {{"get_versio", "", 0}, unknownCommand("Unknown command: get_versio"), {}, {}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.request.command + " / " + c.request.payload);
        RecordingCore core;
        RecordingSink log;
        const CommandResult result = handleCommand(c.request, core, log);
        EXPECT_EQ(result.success(), !c.expected.refusal);
        EXPECT_EQ(result.data(), c.expected.data);
        EXPECT_EQ(result.refusal(), c.expected.refusal);
        EXPECT_EQ(core.calls, c.calls);
        EXPECT_EQ(log.texts(), c.log);
    }
}

TEST(HandleCommandTest, AnUnknownNameIsRepeatedUpToTheEchoLimitOnly) {
    const std::string atLimit(kEchoLimit, '<');
    const std::string huge(kRequestLineLimit, '<');
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {atLimit, "Unknown command: " + atLimit},
        {atLimit + "<", "Unknown command: " + atLimit + "..."},
        {huge, "Unknown command: " + atLimit + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        RecordingCore core;
        RecordingSink log;
        EXPECT_EQ(handleCommand({c.name, "", 0}, core, log).error(), c.expected);
        EXPECT_TRUE(core.calls.empty());
    }
}

// A payload may be a megabyte long. Its log line keeps 4 KiB of it and its
// size, and a payload that does not parse is not logged a second time.
TEST(HandleCommandTest, ARawPayloadIsLoggedOnceAndAtMostFourKibibytesOfIt) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string longPath = "C:/" + std::string(kRequestLineLimit, 'p');
    const std::string parsed = R"({"binary_path":")" + longPath + R"("})";
    const std::string unparsed = "[" + std::string(kRequestLineLimit, '1');
    const std::string atLimit = R"({"binary_path":")" + std::string(kLoggedPayloadLimit - 18, 'p') + R"("})";
    ASSERT_EQ(atLimit.size(), kLoggedPayloadLimit);
    struct Case {
        std::string payload;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {atLimit, {"info: Received start_clash payload (raw): " + atLimit}},
        {atLimit + " ",
         {"info: Received start_clash payload (raw): " + atLimit + ellipsis + " (" +
          std::to_string(kLoggedPayloadLimit + 1) + " bytes)"}},
        {parsed,
         {"info: Received start_clash payload (raw): " + parsed.substr(0, kLoggedPayloadLimit) + ellipsis + " (" +
          std::to_string(parsed.size()) + " bytes)"}},
        {unparsed,
         {"info: Received start_clash payload (raw): " + unparsed.substr(0, kLoggedPayloadLimit) + ellipsis + " (" +
              std::to_string(unparsed.size()) + " bytes)",
          "error: Failed to parse payload: unexpected end of JSON input"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.size());
        RecordingCore core;
        RecordingSink log;
        (void)handleCommand({"start_clash", c.payload, 0}, core, log);
        EXPECT_EQ(log.texts(), c.log);
    }
}

// The manager's record is encoded here, and its refusal passed on as it made it.
TEST(HandleCommandTest, EncodesTheCoreResultAndPassesItsRefusalUnchanged) {
    RecordingCore core;
    RecordingSink log;
    core.startResult = Refusal(RefusalCode::BinaryNotFound, "Binary not found: C:\\missing <1>.exe");
    core.statusResult = ClashStatus{false, 0, 0, LastExit{77, 1, CoreEnd::Stopped, 5, 3000}};
    core.stopResult = StopOutcome::Stopped;
    const CommandResult start =
        handleCommand({"start_clash", R"({"binary_path":"C:\\missing <1>.exe"})", 0}, core, log);
    EXPECT_EQ(start.refusal(), core.startResult.refusal());
    EXPECT_EQ(start.data(), "");
    const CommandResult status = handleCommand({"get_status", "", 0}, core, log);
    EXPECT_EQ(
        status.data(),
        R"({"running":false,"pid":0,"uptime":0,"last_exit":{"pid":77,"code":1,"ended":"stopped","at":5,"ran_ms":3000}})");
    EXPECT_EQ(handleCommand({"stop_clash", "", 0}, core, log).data(), R"({"message":"Clash stopped"})");
    EXPECT_EQ(core.calls, (std::vector<std::string>{"start(C:\\missing <1>.exe||)", "status", "stop"}));
}

// A start is asked for by the client's account, looked up only then: the
// other commands cost no look-up. Without a client the account is unknown.
TEST(HandleCommandTest, OnlyAStartAsksForTheClientsAccount) {
    class CountingClient final : public RequestClient {
    public:
        std::string accountSid() const override {
            ++asked;
            return "S-1-5-21-1-2-3-1001";
        }
        mutable int asked = 0;
    };
    CountingClient client;
    RecordingCore core;
    RecordingSink log;
    for (const char* command : {"get_status", "get_version", "stop_clash", "no_such_command"}) {
        (void)handleCommand({command, "", 0}, core, log, &client);
    }
    (void)handleCommand({"start_clash", "{", 0}, core, log, &client);  // refused before the core
    EXPECT_EQ(client.asked, 0);
    (void)handleCommand({"start_clash", R"({"binary_path":"C:\\c.exe"})", 0}, core, log, &client);
    (void)handleCommand({"start_clash", R"({"binary_path":"C:\\c.exe"})", 0}, core, log);
    EXPECT_EQ(client.asked, 1);
    EXPECT_EQ(core.requesters, (std::vector<std::string>{"S-1-5-21-1-2-3-1001", ""}));
}

}  // namespace
}  // namespace brimlox
