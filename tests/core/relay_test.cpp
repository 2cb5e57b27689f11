#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/fake_core_platform.h"
#include "core/output_relay.h"
#include "support/recording_sink.h"

namespace brimlox {
namespace {

using testing::FakePipe;
using testing::FakeResources;
using testing::RecordingSink;

struct RelayCase {
    const char* name;
    std::string input;
    std::vector<std::string> stdoutLines;  // as "level: message", "reader exited" line excluded
};

std::vector<RelayCase> relayCases() {
    const std::string longest(kCoreLineLimit, 'x');
    const std::string tooLong(kCoreLineLimit + 1, 'y');
    return {
        {"lines", "first\nsecond\n", {"info: [Clash] first", "info: [Clash] second"}},
        {"crlf stripped once", "a\r\nb\r\r\nc\rd\n", {"info: [Clash] a", "info: [Clash] b\r", "info: [Clash] c\rd"}},
        {"empty lines", "\n\r\n", {"info: [Clash] ", "info: [Clash] "}},
        {"last line without lf", "done\nno end", {"info: [Clash] done", "info: [Clash] no end"}},
        {"lone cr at the end stays", "end\r", {"info: [Clash] end\r"}},
        {"tun forms",
         "tunnel up\nTunnel\nTUN\nthe tUn\nTuN\n",
         {"info: [TUN ACTIVITY] tunnel up", "info: [TUN ACTIVITY] Tunnel", "info: [TUN ACTIVITY] TUN",
          "info: [Clash] the tUn", "info: [Clash] TuN"}},
        {"bytes passed undecoded", std::string("\xff\xfe\x00z\n", 5), {std::string("info: [Clash] \xff\xfe\x00z", 18)}},
        {"longest line relayed", longest + "\nafter\n", {"info: [Clash] " + longest, "info: [Clash] after"}},
        {"longest line with cr",
         longest.substr(1) + "\r\nafter\n",
         {"info: [Clash] " + longest.substr(1), "info: [Clash] after"}},
        {"cr pushes line over limit", longest + "\r\nafter\n", {}},
        {"over-long line ends relay", "before\n" + tooLong + "\nafter\n", {"info: [Clash] before"}},
        {"over-long last line dropped", tooLong, {}},
        {"limit-size last line relayed", longest, {"info: [Clash] " + longest}},
    };
}

TEST(RelayTest, StdoutLinesForEveryChunking) {
    for (const RelayCase& c : relayCases()) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, SIZE_MAX}) {
            if (chunk == 1 && c.input.size() > 1000) continue;  // one byte per read adds nothing there
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            FakeResources resources;
            FakePipe pipe(resources, chunk);
            pipe.write(c.input);
            pipe.endStream();
            RecordingSink log;
            relayCoreStandardOutput(pipe, log);
            std::vector<std::string> expected = c.stdoutLines;
            expected.push_back("info: [Clash stdout reader exited]");
            EXPECT_EQ(log.texts(), expected);
        }
    }
}

TEST(RelayTest, TunFormsMatchWithCaseAnywhereInTheLine) {
    struct Case {
        std::string_view line;
        bool tun;
    };
    const Case cases[] = {
        {"TUN", true},     {"Tun", true},           {"tun", true},     {"tunnel", true}, {"a TUN b", true},
        {"end tun", true}, {"uuu Tun", true},       {"UUN TUN", true}, {"", false},      {"tu", false},
        {"un", false},     {"tUn", false},          {"TUn", false},    {"tUN", false},   {"TuN", false},
        {"t un", false},   {"Uun tuN tU n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(isTunLine(c.line), c.tun);
    }
}

TEST(RelayTest, StderrLinesAreWarningsAndNeverTun) {
    FakeResources resources;
    FakePipe pipe(resources, 5);
    pipe.write("TUN down\r\n\nlast");
    pipe.endStream();
    RecordingSink log;
    relayCoreStandardError(pipe, log);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"warn: [Clash ERR] TUN down", "warn: [Clash ERR] ",
                                                     "warn: [Clash ERR] last", "info: [Clash stderr reader exited]"}));
}

TEST(RelayTest, ClosingThePipeEndsABlockedRelayAfterLinesAlreadyRead) {
    FakeResources resources;
    FakePipe pipe(resources);
    RecordingSink log;
    std::thread relay([&] { relayCoreStandardOutput(pipe, log); });
    pipe.write("whole\npartial");
    ASSERT_TRUE(log.waitFor([](const auto& line) { return line.message == "[Clash] whole"; }, std::chrono::seconds(5)));
    pipe.close();
    relay.join();
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"info: [Clash] whole", "info: [Clash] partial",
                                                     "info: [Clash stdout reader exited]"}));
}

}  // namespace
}  // namespace brimlox
