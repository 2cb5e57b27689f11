// A system tool run to its end, and one that runs past its time limit.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>

#include "core/tool_run_win.h"

namespace brimlox {
namespace {

using namespace std::chrono_literals;

TEST(SystemToolRunTest, ATimelyToolGivesItsOutputAndCodeAndOneThatRunsOnIsEnded) {
    struct Case {
        const char* name;
        std::chrono::milliseconds timeLimit;
        bool timedOut;
    };
    // Four echoes on the loopback take three seconds.
    const Case cases[] = {{"within its limit", 30s, false}, {"past its limit", 500ms, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const ToolRun run = runSystemTool("ping.exe", {"-n", "4", "127.0.0.1"}, c.timeLimit);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(run.launchError.ok()) << run.launchError.message();
        EXPECT_EQ(run.timedOut, c.timedOut) << run.output;
        if (c.timedOut) {
            EXPECT_LT(took, 2500ms);
        } else {
            EXPECT_EQ(run.exitCode, 0u) << run.output;
            EXPECT_NE(run.output.find("127.0.0.1"), std::string::npos) << run.output;
        }
    }
}

}  // namespace
}  // namespace brimlox
