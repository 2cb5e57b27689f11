#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brimlox {

// The event log refuses an insertion string longer than this many UTF-16
// units. Lines of the core can be up to 64 KiB and request payloads larger, so
// longer messages are spread over several records instead of being lost.
inline constexpr std::size_t kMaxInsertionStringLength = 31839;

// Starts every record of a split message after the first; counted within the
// limit.
inline constexpr std::u16string_view kContinuationPrefix = u"(continued) ";

// An insertion string ends at its first NUL, so each NUL is written as the
// visible symbol for it instead of cutting the message short.
inline constexpr char16_t kVisibleNul = u'\u2400';

// The insertion strings for one log message: the message in UTF-16 with every
// NUL made visible, as one string when it fits within `limit`, otherwise as
// consecutive pieces of at most `limit` units. Pieces end on character
// boundaries (a surrogate pair is never parted), and each piece after the
// first begins with kContinuationPrefix. `limit` must exceed the prefix by at
// least two units; it is a parameter only so tests can use small figures.
std::vector<std::u16string> eventLogInsertionStrings(std::string_view message,
                                                     std::size_t limit = kMaxInsertionStringLength);

}  // namespace brimlox
