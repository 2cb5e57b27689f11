#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

// A small, strict JSON reader and writer for the control protocol's one-line
// records. The reader never recurses, so a hostile nesting depth cannot
// exhaust a connection thread's small stack.
namespace brimlox::json {

// Deeper nesting is refused; the top-level object counts as one level.
inline constexpr std::size_t kMaxNestingDepth = 10000;

// Checks that text holds exactly one JSON value, with only space, tab, CR
// and LF around it. The fault names what went wrong and the byte offset.
Error validate(std::string_view text);

// Where one member of a record goes when its key matches.
struct StringField {
    std::string* target;
};
struct IntegerField {  // a JSON integer within signed 64 bits
    std::int64_t* target;
};
struct OptionalIntegerField {  // an integer as IntegerField reads it; null or absent leaves it empty
    std::optional<std::int64_t>* target;
};
struct BooleanField {
    bool* target;
};
struct RawField {  // the exact source text of the value; null is kept as "null"
    std::string* target;
};
using FieldTarget = std::variant<StringField, IntegerField, OptionalIntegerField, BooleanField, RawField>;

struct MemberBinding {
    std::string_view key;  // lower case; matched without regard to ASCII case
    FieldTarget target;
};

// Reads one JSON value into the bound fields. The whole text is validated
// first, so a syntax fault anywhere wins over a wrong member type. A
// top-level null leaves every field untouched; any other non-object is a
// fault. Unknown keys are ignored, a member null is treated as absent
// (except for raw fields), and when a key repeats the last one counts.
Error decodeObject(std::string_view text, std::span<const MemberBinding> members);

// The exact source texts of the elements of one JSON array, in order. A
// top-level null is an empty array; any other non-array is a fault.
Result<std::vector<std::string_view>> arrayElements(std::string_view text);

// Appends text as a JSON string literal under the wire's escaping rules:
// HTML-significant characters and U+2028/U+2029 escaped, every byte that is
// not part of valid UTF-8 written as \ufffd.
void appendString(std::string& out, std::string_view text);

// Appends a JSON value given as text, with insignificant white space removed
// and its strings brought under the same escaping rules as appendString.
// Fails, appending nothing, when the text is not exactly one JSON value.
Error appendCompact(std::string& out, std::string_view json);

}  // namespace brimlox::json
