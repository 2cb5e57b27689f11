// A service command that fails, from the real executable: the dated fatal
// line on standard error and exit status 1. It looks up the real service
// name, so it never runs beside tests that register that service.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "system_test_support_win.h"

namespace brimlox::testsupport {
namespace {

TEST(CommandLineSystemTest, FailedServiceCommandWritesOneDatedLineToStandardErrorAndExitsWithOne) {
    // The service is not installed in the test prefix, so stopping it fails.
    const ProgramRun run = runToEnd(serviceExecutable(), {"stop", "extra"});
    EXPECT_EQ(run.status, 1u);
    EXPECT_EQ(run.out, "");
    const std::regex fatal(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to stop service: [^\n]+\n)");
    EXPECT_TRUE(std::regex_match(run.err, fatal)) << run.err;
}

}  // namespace
}  // namespace brimlox::testsupport
