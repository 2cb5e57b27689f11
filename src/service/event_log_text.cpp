#include "service/event_log_text.h"

#include <algorithm>

#include "base/text.h"

namespace brimlox {
namespace {

// Where a piece that may hold at most `room` units, starting at `begin`, ends:
// never between the two halves of a surrogate pair.
std::size_t pieceEnd(const std::u16string& text, std::size_t begin, std::size_t room) {
    std::size_t end = std::min(text.size(), begin + room);
    if (end < text.size() && end > begin + 1 && isHighSurrogate(text[end - 1])) --end;
    return end;
}

}  // namespace

std::vector<std::u16string> eventLogInsertionStrings(std::string_view message, std::size_t limit) {
    std::u16string text = utf8ToUtf16(message);
    std::replace(text.begin(), text.end(), u'\0', kVisibleNul);

    std::vector<std::u16string> pieces;
    if (text.size() <= limit) {
        pieces.push_back(std::move(text));
        return pieces;
    }
    std::size_t begin = pieceEnd(text, 0, limit);
    pieces.push_back(text.substr(0, begin));
    const std::size_t room = limit - kContinuationPrefix.size();
    while (begin < text.size()) {
        const std::size_t end = pieceEnd(text, begin, room);
        std::u16string piece(kContinuationPrefix);
        piece.append(text, begin, end - begin);
        pieces.push_back(std::move(piece));
        begin = end;
    }
    return pieces;
}

}  // namespace brimlox
