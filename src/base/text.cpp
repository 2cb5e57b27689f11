#include "base/text.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace brimlox {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Code points above U+FFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600: its upper ten
// bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
void appendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
        return;
    }
    codePoint -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

// Decodes the sequence of the given (already validated) length.
char32_t decodeValidSequence(std::string_view text, std::size_t length) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    switch (length) {
    case 1: return byte(0);
    case 2: return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    // The lead byte gives the top four bits and each continuation byte six more: E2 82 AC yields
    // 0x2000, 0x80 and 0x2C, together U+20AC.
    case 3: return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
               (byte(3) & 0x3F);
    }
}

}  // namespace

std::size_t validUtf8SequenceLength(std::string_view text) noexcept {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The allowed range of the second byte rules out overlong forms, encoded
    // surrogates and code points above U+10FFFF.
    unsigned char secondLow = 0x80, secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        // Stray continuation bytes (80 to BF) and the bytes C0, C1 and F5 to FF, which start no
        // valid sequence, end up here.
        return 0;
    }
    // This must precede the reads below: a sequence cut off by the end of the text counts as
    // malformed.
    if (text.size() < length) return 0;
    const auto second = static_cast<unsigned char>(text[1]);
    if (second < secondLow || second > secondHigh) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!isContinuation(static_cast<unsigned char>(text[i]))) return 0;
    }
    return length;
}

bool isValidUtf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        // Most text a core writes is ASCII: skip it eight bytes at a time.
        if (text.size() - i >= 8) {
            std::uint64_t word;
            // Copying avoids an unaligned read, since i can be at any offset.
            std::memcpy(&word, text.data() + i, sizeof word);
            // Only bytes outside ASCII have their top bit set. If one of the eight has it, a
            // single sequence is checked below and the next round tries eight bytes again.
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t length = validUtf8SequenceLength(text.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input: a sequence gives at most as many units as it has bytes, and a
    // malformed byte gives one.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t length = validUtf8SequenceLength(utf8.substr(i));
        if (length == 0) {
            out.push_back(static_cast<char16_t>(kReplacement));
            // Only one byte is skipped, so a good character after a broken sequence survives: E2
            // 82 41 gives two U+FFFD and then "A".
            ++i;
            continue;
        }
        appendUtf16(out, decodeValidSequence(utf8.substr(i), length));
        i += length;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t unit = utf16[i];
        // A high surrogate at the very end, or without a low one after it, falls through to the
        // replacement below.
        if (isHighSurrogate(unit) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
            appendUtf8(out, combineSurrogates(unit, utf16[i + 1]));
            // The low half has been used up too; without this step it would be seen again as an
            // unpaired surrogate.
            ++i;
        } else if (isSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::string asciiLowered(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = asciiLower(c);
    return lowered;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

std::string_view utf8Prefix(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    // A continuation byte (10xxxxxx) belongs to the sequence before it; at
    // most three of them follow a sequence's first byte.
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
    return text.substr(0, cut);
}

std::string clippedEcho(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    return std::string(utf8Prefix(text, limit)) + "...";
}

std::string loggedExcerpt(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    return std::string(utf8Prefix(text, limit)) + "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
}

const char* findMatchingByte(const char* at, const char* end, unsigned char ignore, unsigned char wanted) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101u;
        constexpr std::uint64_t kHighBits = 0x8080808080808080u;
        const std::uint64_t ignoreBits = kOnes * ignore;
        const std::uint64_t pattern = kOnes * wanted;
        for (; end - at >= 8; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            const std::uint64_t difference = (word | ignoreBits) ^ pattern;
            // A zero byte of `difference` is a match. The lowest flagged
            // byte is always a true one (a borrow only flags bytes above it).
            const std::uint64_t flagged = (difference - kOnes) & ~difference & kHighBits;
            if (flagged != 0) return at + std::countr_zero(flagged) / 8;
        }
    }
    for (; at < end; ++at) {
        if ((static_cast<unsigned char>(*at) | ignore) == wanted) return at;
    }
    return end;
}

}  // namespace brimlox
