#pragma once

#include <string>
#include <vector>

namespace brimlox::testsupport {

// Arguments and how the standard rule writes them. The native suite checks
// the written form; the Windows suite parses it back with the system's own
// parser, so a wrong entry here cannot hide a fault on both sides at once.
struct QuotingCase {
    const char* name;
    std::string argument;
    std::string quoted;
};

inline std::vector<QuotingCase> quotingCases() {
    return {
        {"empty", "", R"("")"},
        {"plain word", "core.exe", "core.exe"},
        {"switch", "-d", "-d"},
        {"path without blanks", R"(C:\core\core.exe)", R"(C:\core\core.exe)"},
        {"unc path", R"(\\host\share\conf)", R"(\\host\share\conf)"},
        {"trailing backslash without blank stays bare", R"(C:\conf\)", R"(C:\conf\)"},
        {"lone backslash", R"(\)", R"(\)"},
        {"blank", "a b", R"("a b")"},
        {"lone blank", " ", R"(" ")"},
        {"tab", "a\tb", "\"a\tb\""},
        {"path with blank", R"(C:\Program Files\core\core.exe)", R"("C:\Program Files\core\core.exe")"},
        {"enclosed trailing backslash doubled", R"(C:\my conf\)", R"("C:\my conf\\")"},
        {"enclosed trailing backslash run doubled", R"(C:\my conf\\)", R"("C:\my conf\\\\")"},
        {"backslash before blank untouched", R"(a\ b)", R"("a\ b")"},
        {"lone quote", R"(")", R"(\")"},
        {"quote inside", R"(a"b)", R"(a\"b)"},
        {"backslash before quote", R"(a\"b)", R"(a\\\"b)"},
        {"backslash run before quote", R"(a\\"b)", R"(a\\\\\"b)"},
        {"quotes and blanks", R"(say "hi" now)", R"("say \"hi\" now")"},
        {"quote at the end with backslashes", R"(x\\")", R"(x\\\\\")"},
        {"backslashes before quote and at end", R"(a\"b c\)", R"("a\\\"b c\\")"},
        {"non-ascii bare", "C:\\\xD0\xBF\xD1\x83\xD1\x82\xD1\x8C\\\xE6\x97\xA5.exe",
         "C:\\\xD0\xBF\xD1\x83\xD1\x82\xD1\x8C\\\xE6\x97\xA5.exe"},
        {"non-ascii enclosed", "C:\\\xE6\x97\xA5 \xE6\x9C\xAC\\", "\"C:\\\xE6\x97\xA5 \xE6\x9C\xAC\\\\\""},
        {"characters that mean nothing to the parser", "a&b|c^d%e!f(g)", "a&b|c^d%e!f(g)"},
    };
}

}  // namespace brimlox::testsupport
