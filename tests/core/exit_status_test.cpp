/*
 * Checks the text made from a process exit code, including both sides of the switch from decimal
 * to hexadecimal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/exit_status.h"

namespace brimlox {
namespace {

TEST(ExitStatusTest, DecimalBelow65536AndLowerCaseHexFromThere) {
    struct ExitCase {
        std::uint32_t code;
        std::string expected;
    };
    // Hex digits carry no zero padding, as 65536 gives 0x10000. The code is unsigned, so
    // 4294967295 must read 0xffffffff and not -1.
    const std::vector<ExitCase> cases = {
        {0, "exit status 0"},
        {1, "exit status 1"},
        {128, "exit status 128"},
        {65535, "exit status 65535"},
        {65536, "exit status 0x10000"},
        {3221225477u, "exit status 0xc0000005"},
        {0xC000013Au, "exit status 0xc000013a"},
        {4294967295u, "exit status 0xffffffff"},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(exitStatusText(c.code), c.expected);
    }
}

}  // namespace
}  // namespace brimlox
