/*
 * Tests the cutter that turns a byte stream, arriving in pieces of any size, into request lines
 * that keep their line feed. A helper drives it as a reader would: it offers what is left of a
 * piece, drops the bytes reported as consumed and goes on until the piece is used up. The tests
 * then compare its record of the results, first for how lines and pieces may overlap, then for the
 * length limit.
 */
#include "protocol/request_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/constants.h"

namespace brimlox {
namespace {

// Feeds the pieces in order, each until it is used up, and records what the
// cutter made of them: each line, "<too long>", and "<more>" wherever a piece
// ended inside a line.
std::vector<std::string> cutAll(const std::vector<std::string>& pieces) {
    // One cutter serves all the pieces, because it holds the unfinished line between them.
    RequestLineCutter cutter;
    std::vector<std::string> seen;
    for (const std::string& piece : pieces) {
        std::string_view rest = piece;
        // The body runs before the check so that an empty piece reaches the cutter once too. A
        // NeedMore must consume all of the rest, or this loop would not end.
        do {
            const RequestLineCutter::Cut cut = cutter.cut(rest);
            EXPECT_LE(cut.consumed, rest.size());
            rest.remove_prefix(cut.consumed);
            switch (cut.status) {
            case RequestLineCutter::Status::Line: seen.emplace_back(cut.line); break;
            // Too long is final: the remaining bytes and pieces are not offered.
            case RequestLineCutter::Status::TooLong: return seen.emplace_back("<too long>"), seen;
            case RequestLineCutter::Status::NeedMore: seen.emplace_back("<more>"); break;
            }
        } while (!rest.empty());
    }
    return seen;
}

TEST(RequestLineCutterTest, CutsWholeLinesHoweverTheBytesArrive) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> seen;
    };
    // In the third case "c\nd" gives two entries: it completes "abc\n", then leaves "d" waiting
    // for "e\n".
    const Case cases[] = {
        {"two lines in one piece", {"ab\ncd\n"}, {"ab\n", "cd\n"}},
        {"a line across pieces", {"a", "b", "c\n"}, {"<more>", "<more>", "abc\n"}},
        {"a line collected across pieces does not linger into the next",
         {"ab", "c\nd", "e\n"},
         {"<more>", "abc\n", "<more>", "de\n"}},
        {"the carriage return stays in the line", {"x\r", "\n\r\n"}, {"<more>", "x\r\n", "\r\n"}},
        {"an empty line is a line", {"\n\n"}, {"\n", "\n"}},
        {"a partial last line is held back", {"ok\npart"}, {"ok\n", "<more>"}},
        {"an empty piece asks for more", {""}, {"<more>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutAll(c.pieces), c.seen);
    }
}

TEST(RequestLineCutterTest, CapsTheBytesBeforeTheLineFeedAtTheLimit) {
    const std::string atCap(kRequestLineLimit, 'x');
    // Two halves make exactly the cap only while the limit is even.
    const std::string half(kRequestLineLimit / 2, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string last;
    };
    // The line feed itself does not count: the cap plus "\n" passes, one more byte before it does
    // not.
    const Case cases[] = {
        {"at the cap, in one piece", {atCap + "\n"}, atCap + "\n"},
        {"at the cap, across pieces", {half, half, "\n"}, atCap + "\n"},
        {"one past, the line feed in the same piece", {atCap + "y\n"}, "<too long>"},
        {"one past, the line feed in the piece that crosses the cap", {half, half + "y\n"}, "<too long>"},
        {"past the cap with no line feed yet", {half, half, "y"}, "<too long>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> seen = cutAll(c.pieces);
        ASSERT_FALSE(seen.empty());
        // Only the last entry matters, as lines sent in pieces record "<more>" first.
        EXPECT_EQ(seen.back(), c.last);
    }
}

}  // namespace
}  // namespace brimlox
