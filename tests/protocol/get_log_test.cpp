// get_log through the whole answer of a request line: the ring of recent
// lines, the page it makes and the one cap on the response line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/log_history.h"
#include "base/log_limits.h"
#include "protocol/line_answer.h"
#include "support/fake_clock.h"
#include "support/recording_core.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

using testsupport::FakeClock;
using testsupport::RecordingCore;
using testsupport::RecordingSink;

struct LogService {
    explicit LogService(LogHistoryLimits limits = {}) : history(&clock, limits) {}

    // The whole response line to get_log, its line feed included.
    std::string ask(const std::string& payload = "") {
        const ConnectionContext context{log, core, clock, kRequestLineTimeout, kRequestLineTimeout, nullptr, &history};
        const std::string extra = payload.empty() ? "" : R"(,"payload":)" + payload;
        const LineAnswer answer = answerLine(
            R"({"command":"get_log","timestamp":)" + std::to_string(clock.wallSecondsNow()) + extra + "}\n", context);
        EXPECT_EQ(answer.kind, LineAnswer::Kind::Respond);
        EXPECT_TRUE(core.calls.empty());
        return answer.responseLine;
    }
    LogPage page(const std::string& payload = "") {
        const std::string line = ask(payload);
        const Result<Response> response = decodeResponse(line);
        EXPECT_TRUE(response.ok() && response->success) << line.substr(0, 200);
        if (!response.ok()) return {};
        const Result<LogPage> decoded = decodeLogPage(response->data);
        EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().message());
        return decoded.ok() ? *decoded : LogPage{};
    }
    static std::string after(std::uint64_t seq) { return R"({"after":)" + std::to_string(seq) + "}"; }
    void add(std::size_t count, const std::string& text = "line") {
        for (std::size_t i = 0; i < count; ++i) history.add(LogLevel::Info, text + " " + std::to_string(i));
    }

    FakeClock clock;
    RecordingSink log;
    RecordingCore core;
    LogHistory history;
};

std::vector<std::uint64_t> seqs(const LogPage& page) {
    std::vector<std::uint64_t> out;
    for (const LoggedLine& line : page.lines) out.push_back(line.seq);
    return out;
}

TEST(GetLogTest, APollingClientGetsEachLineOnceInOrder) {
    LogService service;
    EXPECT_EQ(service.ask(), "{\"success\":true,\"data\":{\"lines\":[],\"next\":0,\"lost\":0}}\n");

    service.history.add(LogLevel::Info, "Starting brimlox_tun_service service");
    service.clock.setWall(1'700'000'005);
    service.history.add(LogLevel::Warning, "[Clash ERR] <bad> \"config\"");
    EXPECT_EQ(service.ask(),
              "{\"success\":true,\"data\":{\"lines\":["
              "{\"seq\":1,\"time\":1700000000,\"level\":\"info\",\"text\":\"Starting brimlox_tun_service service\"},"
              "{\"seq\":2,\"time\":1700000005,\"level\":\"warning\","
              "\"text\":\"[Clash ERR] \\u003cbad\\u003e \\\"config\\\"\"}],\"next\":2,\"lost\":0}}\n");

    service.history.add(LogLevel::Error, "third");
    const LogPage third = service.page(LogService::after(2));
    EXPECT_EQ(seqs(third), std::vector<std::uint64_t>{3});
    EXPECT_EQ(third.lines[0].level, LogLevel::Error);
    EXPECT_EQ(third.next, 3u);
    // Nothing new: no lines, and the same number to ask after.
    const LogPage none = service.page(LogService::after(3));
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(none.next, 3u);
    EXPECT_EQ(none.lost, 0u);
    // A number from an earlier run of the service, ahead of this one's.
    EXPECT_EQ(service.page(LogService::after(900)).next, 3u);
}

TEST(GetLogTest, AClientThatFallsBehindIsToldHowManyLinesItLost) {
    LogService service(LogHistoryLimits{5, kLogHistoryBytes, kLogHistoryTextLimit});
    service.add(12);  // 1 to 7 have left the ring
    const LogPage behind = service.page(LogService::after(2));
    EXPECT_EQ(seqs(behind), (std::vector<std::uint64_t>{8, 9, 10, 11, 12}));
    EXPECT_EQ(behind.lost, 5u);  // 3 to 7
    EXPECT_EQ(behind.next, 12u);
    EXPECT_EQ(service.page().lost, 7u);
    EXPECT_EQ(service.page(LogService::after(7)).lost, 0u);

    // The byte bound drops the oldest too.
    LogService small(LogHistoryLimits{100, 100, kLogHistoryTextLimit});
    small.add(1, std::string(60, 'a'));
    small.add(1, std::string(60, 'b'));
    const LogPage page = small.page();
    EXPECT_EQ(seqs(page), std::vector<std::uint64_t>{2});
    EXPECT_EQ(page.lost, 1u);
}

TEST(GetLogTest, AnAnswerHoldsAtMostTheResponseLimitAndPollingGetsTheRest) {
    LogService service;
    // More text than one answer holds, with characters the answer escapes.
    service.add(kLogHistoryLines, std::string(400, '<'));
    std::uint64_t next = 0;
    std::vector<std::uint64_t> seen;
    for (int round = 0; round < 20 && next < kLogHistoryLines; ++round) {
        const std::string line = service.ask(LogService::after(next));
        EXPECT_LE(line.size(), kLogResponseLimit);
        const LogPage page = service.page(LogService::after(next));
        ASSERT_FALSE(page.lines.empty());
        if (page.next < kLogHistoryLines) {
            // Full: one more line would not have fitted.
            EXPECT_GT(line.size() + 400 * 6 + 60, kLogResponseLimit);
        }
        for (std::uint64_t seq : seqs(page)) seen.push_back(seq);
        next = page.next;
    }
    ASSERT_EQ(seen.size(), kLogHistoryLines);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

TEST(GetLogTest, ALineOfTheLongestTextFitsOneAnswerAndLongerOnesAreCut) {
    LogService service;
    // Every byte escaped to six: the worst a line can cost in an answer.
    const std::string longest(kLogHistoryTextLimit, '<');
    service.history.add(LogLevel::Info, longest);
    service.history.add(LogLevel::Info, longest + "&&&");
    const std::string line = service.ask();
    EXPECT_LE(line.size(), kLogResponseLimit);
    const LogPage first = service.page();
    ASSERT_EQ(seqs(first), std::vector<std::uint64_t>{1});
    EXPECT_EQ(first.lines[0].text, longest);
    const LogPage second = service.page(LogService::after(1));
    ASSERT_EQ(seqs(second), std::vector<std::uint64_t>{2});
    EXPECT_EQ(second.lines[0].text, longest + "...");
    EXPECT_LE(service.ask(LogService::after(1)).size(), kLogResponseLimit);
}

TEST(GetLogTest, APayloadThatIsNotAnAfterIsRefused) {
    LogService service;
    service.add(3);
    struct Case {
        std::string payload;
        std::string error;  // empty: answered with the lines
    };
    const Case cases[] = {
        {"null", ""},
        {"{}", ""},
        {R"({"after":null,"other":1})", ""},
        {R"({"after":-1})", "Invalid payload: after must be 0 or more"},
        {R"({"after":"2"})", "Invalid payload: "},
        {"[1]", "Invalid payload: expected a JSON object, got array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string line = service.ask(c.payload);
        const Result<Response> response = decodeResponse(line);
        ASSERT_TRUE(response.ok());
        EXPECT_EQ(response->success, c.error.empty()) << line;
        EXPECT_EQ(response->error.substr(0, c.error.size()), c.error);
    }
}

}  // namespace
}  // namespace brimlox
