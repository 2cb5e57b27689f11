/*
 * Checks how eventLogInsertionStrings turns a UTF-8 message into UTF-16 strings of limited length.
 * Short messages must come back as one string, and longer ones as a full first piece followed by
 * pieces that start with kContinuationPrefix. The split test puts the pieces together again with
 * rejoin and compares them with the direct conversion, so lost, repeated or reordered text shows
 * up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "service/event_log_text.h"

namespace brimlox {
namespace {

// The message as a reader of the event log gets it back: the pieces in order,
// each continuation's prefix removed.
std::u16string rejoin(const std::vector<std::u16string>& pieces) {
    std::u16string whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::u16string& piece = pieces[i];
        if (i == 0) {
            whole += piece;
            continue;
        }
        EXPECT_EQ(piece.substr(0, kContinuationPrefix.size()), kContinuationPrefix) << "piece " << i;
        whole += piece.substr(kContinuationPrefix.size());
    }
    return whole;
}

// Characters beyond U+FFFF take two UTF-16 units, a high surrogate followed by a low one. A cut
// between them would leave half a character in each piece.
bool isHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

TEST(EventLogTextTest, MessagesWithinTheLimitAreOneUnchangedString) {
    const std::string atLimit(kMaxInsertionStringLength, 'x');
    const std::string accents = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    for (const std::string& message :
         {std::string(), std::string("Starting brimlox_tun_service service"), accents, atLimit}) {
        SCOPED_TRACE(message.size());
        const std::vector<std::u16string> pieces = eventLogInsertionStrings(message);
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0], utf8ToUtf16(message));
    }
}

TEST(EventLogTextTest, NulCharactersAreShownAndNeverCutTheMessage) {
    constexpr char kRaw[] = "core said \0 and \0\0 then more";
    // The explicit length keeps the embedded NULs, where a plain C string would end at the first;
    // the minus one drops the literal's terminator.
    const std::string message(kRaw, sizeof kRaw - 1);
    const std::vector<std::u16string> pieces = eventLogInsertionStrings(message);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], u"core said \u2400 and \u2400\u2400 then more");
}

TEST(EventLogTextTest, LongMessagesAreSplitIntoMarkedPiecesThatLoseNothing) {
    struct Case {
        const char* name;
        std::string message;
        std::size_t limit;
    };
    std::string mixed;
    // Every three characters give 2 + 1 + 1 = 4 units, with a pair first. At limit 33 a plain cut
    // would fall inside the pair at units 32 and 33, so the first piece has to end at 32.
    for (int i = 0; i < 9000; ++i) mixed += (i % 3 == 0) ? "\xF0\x9F\x98\x80" : (i % 3 == 1 ? "a" : "\xC3\xA9");
    const std::vector<Case> cases = {
        {"one past the limit", std::string(kMaxInsertionStringLength + 1, 'y'), kMaxInsertionStringLength},
        {"longest core line", std::string(65535, 'z'), kMaxInsertionStringLength},
        {"request payload of a megabyte", std::string(1 << 20, 'p'), kMaxInsertionStringLength},
        {"pairs and accents, small limit", mixed, 20},
        {"pairs and accents, odd limit", mixed, 33},
        {"pairs and accents, real limit", mixed + mixed + mixed, kMaxInsertionStringLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::u16string> pieces = eventLogInsertionStrings(c.message, c.limit);
        ASSERT_GE(pieces.size(), 2u);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            SCOPED_TRACE("piece " + std::to_string(i));
            EXPECT_LE(pieces[i].size(), c.limit);
            // A continuation's text starts behind its prefix, so that is where a stray low half
            // would appear.
            EXPECT_FALSE(isLow(pieces[i][i == 0 ? 0 : kContinuationPrefix.size()]));
            EXPECT_FALSE(isHigh(pieces[i].back()));
        }
        EXPECT_EQ(rejoin(pieces), utf8ToUtf16(c.message));
    }
}

// The split test bounds piece lengths only from above; the exact contents here also rule out
// pieces cut shorter than needed.
TEST(EventLogTextTest, TheFirstPieceIsFilledToTheLimit) {
    const std::vector<std::u16string> pieces = eventLogInsertionStrings(std::string(50, 'a'), 20);
    // 20 in the first piece, then 8 per continuation behind the 12-unit prefix.
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0], std::u16string(20, u'a'));
    EXPECT_EQ(pieces[1], u"(continued) aaaaaaaa");
    // After 20 units and three continuations of 8, six of the 50 remain.
    EXPECT_EQ(pieces[4], u"(continued) aaaaaa");
}

}  // namespace
}  // namespace brimlox
