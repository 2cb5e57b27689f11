/*
 * Pins down which request lines are queued for the command thread and which can be answered at
 * once. Each case gives routeOf one raw line and a fixed present; a line counts as a core command
 * only if it decodes, is fresh and names a command that the core carries out.
 */
#include "pipe/request_route.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlox {
namespace {

// Being fixed, it makes the edges exact: a timestamp of 1765843170 is 30 s old and still fresh,
// 1765843169 is stale.
constexpr std::int64_t kNow = 1765843200;

// extra goes in just before the closing brace, so it must begin with its own comma.
std::string line(const std::string& command, std::int64_t timestamp, const std::string& extra = "") {
    return R"({"command":")" + command + R"(","timestamp":)" + std::to_string(timestamp) + extra + "}\n";
}

TEST(RequestRoute, OnlyFreshValidRequestsThatReachTheCoreWaitForTheCommandThread) {
    struct Case {
        const char* name;
        std::string line;
        RequestRoute expected;
    };
    const Case cases[] = {
        {"get_status", line("get_status", kNow), RequestRoute::CoreCommand},
        {"start_clash", line("start_clash", kNow, R"(,"payload":{"binary_path":"C:\\x.exe"})"),
         RequestRoute::CoreCommand},
        {"stop_clash", line("stop_clash", kNow), RequestRoute::CoreCommand},
        {"stop_clash at the freshness window's edge", line("stop_clash", kNow - 30), RequestRoute::CoreCommand},
        {"get_version", line("get_version", kNow), RequestRoute::Immediate},
        {"unknown command", line("bogus", kNow), RequestRoute::Immediate},
        {"command names match with case", line("Get_Status", kNow), RequestRoute::Immediate},
        {"stale core command is refused at once", line("stop_clash", kNow - 31), RequestRoute::Immediate},
        {"core command from the future is refused at once", line("get_status", kNow + 6), RequestRoute::Immediate},
        {"not JSON", "stop_clash\n", RequestRoute::Immediate},
        {"empty line", "\n", RequestRoute::Immediate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(routeOf(c.line, kNow), c.expected);
    }
}

}  // namespace
}  // namespace brimlox
