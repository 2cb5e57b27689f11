#include "service/core_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlox {
namespace {

TEST(CoreLinesTest, TunFormsMatchWithCaseAnywhereInTheLine) {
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

// The relay prefixes a line by its stream and its text; the budget tells the
// kind back from the stream and that prefix, so the two always agree, and
// only standard output has TUN lines.
TEST(CoreLinesTest, ThePrefixARelayGivesALineTellsTheBudgetItsKind) {
    struct Case {
        LogSource stream;
        std::string_view text;
        std::string_view prefix;
        CoreLineKind kind;
    };
    const Case cases[] = {
        {LogSource::CoreOutput, "listening on 127.0.0.1:7890", "[Clash] ", CoreLineKind::Output},
        {LogSource::CoreOutput, "tun device up", "[TUN ACTIVITY] ", CoreLineKind::Tun},
        {LogSource::CoreOutput, "", "[Clash] ", CoreLineKind::Output},
        {LogSource::CoreOutput, "Tunnel closed", "[TUN ACTIVITY] ", CoreLineKind::Tun},
        {LogSource::CoreError, "TUN failed", "[Clash ERR] ", CoreLineKind::Error},
        {LogSource::CoreError, "[TUN ACTIVITY] tun", "[Clash ERR] ", CoreLineKind::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::string_view prefix = coreLinePrefix(c.stream, c.text);
        EXPECT_EQ(prefix, c.prefix);
        EXPECT_EQ(coreLineKind(c.stream, std::string(prefix) + std::string(c.text)), c.kind);
    }
    EXPECT_EQ(tokensLeftBy(CoreLineKind::Tun), 0);
    EXPECT_EQ(tokensLeftBy(CoreLineKind::Output), kTunLineReserve);
    EXPECT_EQ(tokensLeftBy(CoreLineKind::Error), kTunLineReserve);
}

}  // namespace
}  // namespace brimlox
