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

// The length of the well-formed UTF-8 sequence that starts at text[0], or 0
// when text[0] does not start one (text must not be empty).
std::size_t validUtf8SequenceLength(std::string_view text) noexcept;

// Appends the UTF-8 encoding of a code point (which must be a scalar value).
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace brimlox
