#pragma once

#include <string>
#include <string_view>

namespace brimlox {

// UTF-8 to UTF-16. Every byte that is not part of a well-formed UTF-8 sequence
// (stray continuation bytes, truncated or overlong sequences, encoded
// surrogates, values above U+10FFFF) becomes one U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view utf16);

// Whether every byte of text belongs to a well-formed UTF-8 sequence.
bool isValidUtf8(std::string_view text) noexcept;

// The length of the well-formed UTF-8 sequence that starts at text[0], or 0
// when text[0] does not start one (text must not be empty).
std::size_t validUtf8SequenceLength(std::string_view text) noexcept;

// Appends the UTF-8 encoding of a code point (which must be a scalar value).
void appendUtf8(std::string& out, char32_t codePoint);

// UTF-16 surrogates: a high one (U+D800 to U+DBFF) followed by a low one
// (U+DC00 to U+DFFF) stands for one code point above U+FFFF.
constexpr bool isHighSurrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool isLowSurrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool isSurrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDFFF; }
constexpr char32_t combineSurrogates(char32_t high, char32_t low) noexcept {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Text a client sent, as an answer repeats it: unchanged up to limit bytes;
// longer, its first limit bytes at most, ended before a UTF-8 sequence that
// would be split, and "..." after them.
std::string clippedEcho(std::string_view text, std::size_t limit);

// The longest start of text that holds at most limit bytes and splits no
// UTF-8 sequence (text itself when it is short enough).
std::string_view utf8Prefix(std::string_view text, std::size_t limit) noexcept;

// Text a client sent, as a log line keeps it: unchanged up to limit bytes;
// longer, its first limit bytes at most, cut as above, followed by
// "… (N bytes)" (an ellipsis, U+2026) with the whole text's size, so that the log says how much
// was left out.
std::string loggedExcerpt(std::string_view text, std::size_t limit);

// Case folding of ASCII letters only; every other byte stays as it is. The
// names compared this way (JSON keys, environment variable names) are ASCII.
constexpr char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLowered(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;

// The first byte in [at, end) whose value, with the bits of `ignore` set,
// equals `wanted`; end when there is none (ignore 0x20 finds an ASCII letter
// in either case). Eight bytes at a time: the C library's memchr is a plain
// byte loop on some Windows runtimes, and this runs over every byte a busy
// core writes.
const char* findMatchingByte(const char* at, const char* end, unsigned char ignore, unsigned char wanted) noexcept;

}  // namespace brimlox
