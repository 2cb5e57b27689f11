#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace brimlox {
namespace {

struct Utf8Case {
    const char* name;
    std::string input;
    std::u16string expected;
    bool valid;
};

// One replacement stands for one byte, not for one broken sequence: the three bytes ED A0 80 give
// three U+FFFD.
TEST(TextTest, Utf8ToUtf16ReplacesEachInvalidByteAndValidityAgrees) {
    const std::vector<Utf8Case> cases = {
        {"empty", "", u"", true},
        {"ascii", "abc", u"abc", true},
        {"two byte", "\xC3\xA9", u"\u00E9", true},
        {"three byte", "\xE2\x82\xAC", u"\u20AC", true},
        {"four byte becomes a pair", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"stray continuation", "a\x80z", u"a\uFFFDz", false},
        {"truncated sequence", "\xE2\x82", u"\uFFFD\uFFFD", false},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        {"invalid lead 0xFF", "\xFF", u"\uFFFD", false},
        {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
        // Past the eight-byte ASCII steps: a bad byte in the tail, and one
        // inside the first word after a valid sequence.
        {"long ascii, bad tail", "abcdefghijklmnop\x82", u"abcdefghijklmnop\uFFFD", false},
        {"long ascii, good tail", "abcdefghijklmnop\xC3\xA9", u"abcdefghijklmnop\u00E9", true},
        {"sequence then bad byte in a word",
         "\xC3\xA9"
         "abcde"
         "\x82"
         "fghijkl",
         u"\u00E9abcde\uFFFDfghijkl", false},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8ToUtf16(c.input), c.expected);
        // Both functions run on the same input, so a row fails if they disagree on what is valid.
        EXPECT_EQ(isValidUtf8(c.input), c.valid);
    }
}

TEST(TextTest, Utf16ToUtf8RoundTripsAndReplacesLoneSurrogates) {
    EXPECT_EQ(utf16ToUtf8(u"\u00E9\u20AC\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // A lone high surrogate, at the end of the text, becomes EF BF BD, which is U+FFFD in UTF-8.
    EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    // A low surrogate with no high one before it is replaced alone; the x after it is kept.
    EXPECT_EQ(utf16ToUtf8(std::u16string{char16_t(0xDC00), u'x'}), "\xEF\xBF\xBDx");
    const std::string mixed = "C:\\Program Files\\\xE6\x97\xA5\xE6\x9C\xAC\\core.exe";
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(mixed)), mixed);
}

// The limit counts bytes of the text, and the three dots come on top. A cut inside a sequence
// moves back to its lead byte: "abcdefg" plus the euro sign is 10 bytes, byte 8 is a continuation,
// so the cut falls to 7. It moves back by at most three bytes, which is why ten stray 0x80 bytes
// keep five.
TEST(TextTest, ClippedEchoKeepsTextUpToTheLimitAndNeverSplitsASequence) {
    const std::string euro = "\xE2\x82\xAC";      // three bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"abcdefgh", "abcdefgh"},  // at the limit: unchanged
        {"abcdefghi", "abcdefgh..."},
        {"<<<<<<<<<<<<", "<<<<<<<<..."},
        {"abcdefg" + euro, "abcdefg..."},  // would split the euro sign after one byte
        {"abcde" + euro, "abcde" + euro},  // ends on the limit
        {"abcde" + euro + "x", "abcde" + euro + "..."},
        {"abcde" + clef, "abcde..."},  // would split after three of four bytes
        {"abcd" + clef + "x", "abcd" + clef + "..."},
        {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", "\x80\x80\x80\x80\x80..."},  // not UTF-8 at all: cut regardless
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clippedEcho(c.text, 8), c.expected);
    }
}

// A log line keeps the start of a long text, cut as an echo is, and says how
// long the whole was.
TEST(LoggedExcerptTest, KeepsAtMostTheLimitAndNamesTheWholeSize) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"abcdefgh", "abcdefgh"},
        {"abcdefghi", "abcdefgh" + ellipsis + " (9 bytes)"},
        {"abcdefg" + euro + "x", "abcdefg" + ellipsis + " (11 bytes)"},
        {std::string(1048576, '{'), "{{{{{{{{" + ellipsis + " (1048576 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(loggedExcerpt(c.text, 8), c.expected);
    }
}

}  // namespace
}  // namespace brimlox
