#include "protocol/json.h"

#include <limits>
#include <vector>

#include "base/text.h"

namespace brimlox::json {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr std::size_t kQuotedNumberLimit = 32;  // longer numbers are cut short in fault texts

bool isWhiteSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char closerOf(char opener) noexcept { return opener == '{' ? '}' : ']'; }

// A byte as it appears in a fault text: printable ASCII as itself, anything
// else as a \x escape, so the text stays readable and valid UTF-8.
std::string quoteByte(char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\'') return R"('\'')";
    if (byte >= 0x20 && byte < 0x7F) return std::string{'\'', c, '\''};
    return std::string("'\\x") + kHex[byte >> 4] + kHex[byte & 0x0F] + "'";
}

Error unexpectedEnd() { return Error::failure("unexpected end of JSON input"); }

// Checks the syntax of a whole text without recursion: the containers that
// are open at the current position are kept on an explicit stack, so the
// depth costs heap, not stack.
class Validator {
public:
    explicit Validator(std::string_view text) : text_(text) {}

    Error run() {
        bool expectValue = true;
        for (;;) {
            skipWhiteSpace();
            if (expectValue) {
                if (Error fault = scanValueStart(expectValue); fault.failed()) return fault;
                continue;
            }
            if (open_.empty()) {
                if (atEnd()) return {};
                return invalidCharacter("after top-level value");
            }
            if (Error fault = scanAfterMember(expectValue); fault.failed()) return fault;
        }
    }

private:
    bool atEnd() const noexcept { return pos_ == text_.size(); }

    void skipWhiteSpace() noexcept {
        while (!atEnd() && isWhiteSpace(text_[pos_])) ++pos_;
    }

    Error invalidCharacter(std::string_view context) const {
        return Error::failure("invalid character " + quoteByte(text_[pos_]) + " at offset " + std::to_string(pos_) +
                              " " + std::string(context));
    }

    // At the start of a value. Scalars are scanned whole; a container is
    // entered, and expectValue stays true until its first member is read
    // (or it turns out to be empty).
    Error scanValueStart(bool& expectValue) {
        if (atEnd()) return unexpectedEnd();
        const char c = text_[pos_];
        if (c != '{' && c != '[') {
            expectValue = false;
            return scanScalar();
        }
        if (open_.size() == kMaxNestingDepth) {
            return Error::failure("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels at offset " +
                                  std::to_string(pos_));
        }
        open_.push_back(c);
        ++pos_;
        skipWhiteSpace();
        if (atEnd()) return unexpectedEnd();
        if (text_[pos_] == closerOf(c)) {
            ++pos_;
            open_.pop_back();
            expectValue = false;
            return {};
        }
        return c == '{' ? scanMemberKey() : Error{};
    }

    // After a value inside a container: a comma leads to the next member,
    // the matching bracket closes the container.
    Error scanAfterMember(bool& expectValue) {
        if (atEnd()) return unexpectedEnd();
        const bool inObject = open_.back() == '{';
        const char c = text_[pos_];
        if (c == ',') {
            ++pos_;
            expectValue = true;
            return inObject ? scanMemberKey() : Error{};
        }
        if (c == closerOf(open_.back())) {
            ++pos_;
            open_.pop_back();
            return {};
        }
        return invalidCharacter(inObject ? "after object key:value pair" : "after array element");
    }

    Error scanMemberKey() {
        skipWhiteSpace();
        if (atEnd()) return unexpectedEnd();
        if (text_[pos_] != '"') return invalidCharacter("looking for beginning of object key string");
        if (Error fault = scanString(); fault.failed()) return fault;
        skipWhiteSpace();
        if (atEnd()) return unexpectedEnd();
        if (text_[pos_] != ':') return invalidCharacter("after object key");
        ++pos_;
        return {};
    }

    Error scanScalar() {
        const char c = text_[pos_];
        if (c == '"') return scanString();
        if (c == 't') return scanLiteral("true");
        if (c == 'f') return scanLiteral("false");
        if (c == 'n') return scanLiteral("null");
        if (c == '-' || isDigit(c)) return scanNumber();
        return invalidCharacter("looking for beginning of value");
    }

    Error scanLiteral(std::string_view word) {
        for (char expected : word) {
            if (atEnd()) return unexpectedEnd();
            if (text_[pos_] != expected) {
                return invalidCharacter("in literal " + std::string(word) + " (expecting " + quoteByte(expected) + ")");
            }
            ++pos_;
        }
        return {};
    }

    Error scanDigits(std::string_view context) {
        if (atEnd()) return unexpectedEnd();
        if (!isDigit(text_[pos_])) return invalidCharacter(context);
        while (!atEnd() && isDigit(text_[pos_])) ++pos_;
        return {};
    }

    Error scanNumber() {
        if (text_[pos_] == '-') ++pos_;
        if (!atEnd() && text_[pos_] == '0') {
            ++pos_;  // a leading zero stands alone: a digit after it is no part of this number
        } else if (Error fault = scanDigits("in numeric literal"); fault.failed()) {
            return fault;
        }
        if (!atEnd() && text_[pos_] == '.') {
            ++pos_;
            if (Error fault = scanDigits("after decimal point in numeric literal"); fault.failed()) return fault;
        }
        if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (Error fault = scanDigits("in exponent of numeric literal"); fault.failed()) return fault;
        }
        return {};
    }

    Error scanString() {
        ++pos_;  // the opening quote
        for (;;) {
            if (atEnd()) return unexpectedEnd();
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return {};
            }
            if (c < 0x20) return invalidCharacter("in string literal");
            if (c == '\\') {
                if (Error fault = scanEscape(); fault.failed()) return fault;
                continue;
            }
            // Every other byte is taken as it is; invalid UTF-8 is mended
            // when the string is decoded or written.
            ++pos_;
        }
    }

    Error scanEscape() {
        ++pos_;  // the backslash
        if (atEnd()) return unexpectedEnd();
        const char kind = text_[pos_];
        if (kind == 'u') {
            ++pos_;
            for (int i = 0; i < 4; ++i, ++pos_) {
                if (atEnd()) return unexpectedEnd();
                if (hexValue(text_[pos_]) < 0) return invalidCharacter("in \\u hexadecimal character escape");
            }
            return {};
        }
        if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos) {
            return invalidCharacter("in string escape code");
        }
        ++pos_;
        return {};
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<char> open_;  // '{' or '[' for every container entered and not yet closed
};

// Walks a text that has already passed the Validator, so it need not check
// anything again and can skip nested values by counting brackets.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    char peek() const noexcept { return text_[pos_]; }
    void advance() noexcept { ++pos_; }

    void skipWhiteSpace() noexcept {
        while (pos_ < text_.size() && isWhiteSpace(text_[pos_])) ++pos_;
    }

    // Steps over one value and returns its exact source text.
    std::string_view takeValue() noexcept {
        const std::size_t start = pos_;
        const char first = peek();
        if (first == '"') {
            skipString();
        } else if (first == '{' || first == '[') {
            skipContainer();
        } else {
            while (pos_ < text_.size() && !isWhiteSpace(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
                   text_[pos_] != ']') {
                ++pos_;
            }
        }
        return text_.substr(start, pos_ - start);
    }

private:
    void skipString() noexcept {
        ++pos_;
        while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
        ++pos_;
    }

    void skipContainer() noexcept {
        std::size_t depth = 0;
        do {
            const char c = text_[pos_];
            if (c == '"') {
                skipString();
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++pos_;
        } while (depth > 0);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

char32_t readHex4(std::string_view digits) noexcept {
    char32_t value = 0;
    for (char c : digits.substr(0, 4)) value = (value << 4) | static_cast<char32_t>(hexValue(c));
    return value;
}

// Decodes a validated string literal, quotes included. Escapes of lone
// surrogates and bytes that are not valid UTF-8 become U+FFFD each.
std::string decodeStringLiteral(std::string_view literal) {
    std::string out;
    const std::string_view body = literal.substr(1, literal.size() - 2);
    std::size_t i = 0;
    while (i < body.size()) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c == '\\') {
            const char kind = body[i + 1];
            i += 2;
            switch (kind) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                const char32_t unit = readHex4(body.substr(i));
                i += 4;
                if (isHighSurrogate(unit) && body.substr(i, 2) == "\\u") {
                    const char32_t low = readHex4(body.substr(i + 2));
                    if (isLowSurrogate(low)) {
                        appendUtf8(out, combineSurrogates(unit, low));
                        i += 6;
                        break;
                    }
                }
                // A surrogate that is not part of a pair stands for no
                // character; the following escape is read on its own.
                appendUtf8(out, isHighSurrogate(unit) || isLowSurrogate(unit) ? kReplacementCharacter : unit);
                break;
            }
            default: out.push_back(kind); break;  // '"', '\\' or '/'
            }
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const std::size_t length = validUtf8SequenceLength(body.substr(i));
        if (length == 0) {
            appendUtf8(out, kReplacementCharacter);
            ++i;
        } else {
            out.append(body.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string_view kindName(char first) noexcept {
    switch (first) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
    }
}

std::string shortened(std::string_view text) {
    if (text.size() <= kQuotedNumberLimit) return std::string(text);
    return std::string(text.substr(0, kQuotedNumberLimit)) + "...";
}

Error wrongType(std::string_view key, std::string_view expected, std::string_view value) {
    std::string got(kindName(value[0]));
    if (value[0] != '"' && value[0] != '{' && value[0] != '[') got += " " + shortened(value);
    return Error::failure("member \"" + std::string(key) + "\" has the wrong type: expected " + std::string(expected) +
                          ", got " + got);
}

// A validated number as a signed 64-bit integer; fractions, exponents and
// values beyond the range are faults.
Error parseInteger(std::string_view key, std::string_view number, std::int64_t& out) {
    if (number.find_first_of(".eE") != std::string_view::npos) return wrongType(key, "integer", number);
    const bool negative = number[0] == '-';
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (char c : number.substr(negative ? 1 : 0)) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return Error::failure("member \"" + std::string(key) +
                                  "\" is out of the 64-bit integer range: " + shortened(number));
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        out = static_cast<std::int64_t>(magnitude);
    } else if (magnitude == limit) {
        out = std::numeric_limits<std::int64_t>::min();
    } else {
        out = -static_cast<std::int64_t>(magnitude);
    }
    return {};
}

const MemberBinding* findMember(std::span<const MemberBinding> members, std::string_view key) noexcept {
    for (const MemberBinding& member : members) {
        if (equalsIgnoringAsciiCase(member.key, key)) return &member;
    }
    return nullptr;
}

Error storeMember(const MemberBinding& member, std::string_view value) {
    if (auto* raw = std::get_if<RawField>(&member.target)) {
        *raw->target = std::string(value);
        return {};
    }
    if (value[0] == 'n') return {};  // null counts as absent
    if (auto* text = std::get_if<StringField>(&member.target)) {
        if (value[0] != '"') return wrongType(member.key, "string", value);
        *text->target = decodeStringLiteral(value);
        return {};
    }
    if (auto* flag = std::get_if<BooleanField>(&member.target)) {
        if (value[0] != 't' && value[0] != 'f') return wrongType(member.key, "boolean", value);
        *flag->target = value[0] == 't';
        return {};
    }
    if (value[0] != '-' && !isDigit(value[0])) return wrongType(member.key, "integer", value);
    if (auto* optional = std::get_if<OptionalIntegerField>(&member.target)) {
        std::int64_t parsed = 0;
        if (Error fault = parseInteger(member.key, value, parsed); fault.failed()) return fault;
        *optional->target = parsed;
        return {};
    }
    return parseInteger(member.key, value, *std::get<IntegerField>(member.target).target);
}

// Characters the wire never sends raw, and the escapes sent instead: the
// HTML-significant ones, and U+2028 and U+2029, which end lines in JavaScript.
struct WireEscape {
    std::string_view raw;
    std::string_view escape;
};
constexpr WireEscape kWireEscapes[] = {
    {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}, {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"},
};
// Stands for a byte that does not start a valid UTF-8 sequence.
constexpr std::string_view kReplacementEscape = "\\ufffd";

// Appends one string character starting at text[i] that needs no JSON
// escape of its own (no quote, backslash or control character), applying
// the wire's extra rules; returns how many bytes it used.
std::size_t appendStringByte(std::string& out, std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : validUtf8SequenceLength(text.substr(i));
    if (length == 0) {
        out += kReplacementEscape;
        return 1;
    }
    const std::string_view sequence = text.substr(i, length);
    for (const WireEscape& wire : kWireEscapes) {
        if (sequence == wire.raw) {
            out += wire.escape;
            return length;
        }
    }
    out += sequence;
    return length;
}

}  // namespace

Error validate(std::string_view text) { return Validator(text).run(); }

Error decodeObject(std::string_view text, std::span<const MemberBinding> members) {
    if (Error fault = validate(text); fault.failed()) return fault;
    Cursor cursor(text);
    cursor.skipWhiteSpace();
    const char first = cursor.peek();
    if (first == 'n') return {};
    if (first != '{') return Error::failure("expected a JSON object, got " + std::string(kindName(first)));
    cursor.advance();
    cursor.skipWhiteSpace();
    if (cursor.peek() == '}') return {};
    for (;;) {
        cursor.skipWhiteSpace();
        const std::string key = decodeStringLiteral(cursor.takeValue());
        cursor.skipWhiteSpace();
        cursor.advance();  // ':'
        cursor.skipWhiteSpace();
        const std::string_view value = cursor.takeValue();
        if (const MemberBinding* member = findMember(members, key)) {
            if (Error fault = storeMember(*member, value); fault.failed()) return fault;
        }
        cursor.skipWhiteSpace();
        if (cursor.peek() == '}') return {};
        cursor.advance();  // ','
    }
}

Result<std::vector<std::string_view>> arrayElements(std::string_view text) {
    if (Error fault = validate(text); fault.failed()) return fault;
    Cursor cursor(text);
    cursor.skipWhiteSpace();
    const char first = cursor.peek();
    std::vector<std::string_view> elements;
    if (first == 'n') return elements;
    if (first != '[') return Error::failure("expected a JSON array, got " + std::string(kindName(first)));
    cursor.advance();
    cursor.skipWhiteSpace();
    if (cursor.peek() == ']') return elements;
    for (;;) {
        cursor.skipWhiteSpace();
        elements.push_back(cursor.takeValue());
        cursor.skipWhiteSpace();
        if (cursor.peek() == ']') return elements;
        cursor.advance();  // ','
    }
}

void appendString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0F]);
                break;
            }
            i += appendStringByte(out, text, i);
            continue;
        }
        ++i;
    }
    out.push_back('"');
}

Error appendCompact(std::string& out, std::string_view json) {
    if (Error fault = validate(json); fault.failed()) return fault;
    bool inString = false;
    std::size_t i = 0;
    while (i < json.size()) {
        const char c = json[i];
        if (!inString) {
            if (!isWhiteSpace(c)) out.push_back(c);
            inString = c == '"';
            ++i;
        } else if (c == '\\') {
            out += json.substr(i, 2);  // escapes stay as written; \u digits follow as plain bytes
            i += 2;
        } else if (c == '"') {
            out.push_back(c);
            inString = false;
            ++i;
        } else {
            i += appendStringByte(out, json, i);
        }
    }
    return {};
}

}  // namespace brimlox::json
