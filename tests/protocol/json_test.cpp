#include "protocol/json.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "protocol/records.h"

namespace brimlox::json {
namespace {

using namespace std::string_literals;

struct SyntaxCase {
    std::string text;
    std::string fault;  // empty: accepted
};

TEST(JsonValidateTest, AcceptsOneValueAndNamesTheFirstFaultWithItsOffset) {
    const SyntaxCase cases[] = {
        {"{}", ""},
        {" \t{ }\r\n", ""},
        {"null", ""},
        {"-0", ""},
        {"0.5e-3", ""},
        {"1E+2", ""},
        {R"([[],{},"",{"a":[1,{"b":null}]}])", ""},
        {"\"\xff\xfe\"", ""},  // invalid UTF-8 in a string is mended later, not refused
        {R"("\ud800")", ""},
        {"\"\x7f\"", ""},
        {"", "unexpected end of JSON input"},
        {" \t\r\n", "unexpected end of JSON input"},
        {"{", "unexpected end of JSON input"},
        {R"({"a":)", "unexpected end of JSON input"},
        {R"("abc)", "unexpected end of JSON input"},
        {R"("\u12)", "unexpected end of JSON input"},
        {"tru", "unexpected end of JSON input"},
        {"-", "unexpected end of JSON input"},
        {"1.", "unexpected end of JSON input"},
        {"1e+", "unexpected end of JSON input"},
        {"{} {}", "invalid character '{' at offset 3 after top-level value"},
        {"01", "invalid character '1' at offset 1 after top-level value"},
        {"1\v", "invalid character '\\x0b' at offset 1 after top-level value"},
        {"{}\0"s, "invalid character '\\x00' at offset 2 after top-level value"},
        {R"({"a":1,})", "invalid character '}' at offset 7 looking for beginning of object key string"},
        {R"({a:1})", "invalid character 'a' at offset 1 looking for beginning of object key string"},
        {"[1,]", "invalid character ']' at offset 3 looking for beginning of value"},
        {"[1 2]", "invalid character '2' at offset 3 after array element"},
        {R"({"a" 1})", "invalid character '1' at offset 5 after object key"},
        {R"({"a":1 "b":2})", "invalid character '\"' at offset 7 after object key:value pair"},
        {"{\"a\":1]", "invalid character ']' at offset 6 after object key:value pair"},
        {"trux", "invalid character 'x' at offset 3 in literal true (expecting 'e')"},
        {"nul1", "invalid character '1' at offset 3 in literal null (expecting 'l')"},
        {"\"a\x01\"", "invalid character '\\x01' at offset 2 in string literal"},
        {"\"a\nb\"", "invalid character '\\x0a' at offset 2 in string literal"},
        {R"("\x")", "invalid character 'x' at offset 2 in string escape code"},
        {R"("\u12g4")", "invalid character 'g' at offset 5 in \\u hexadecimal character escape"},
        {"-a", "invalid character 'a' at offset 1 in numeric literal"},
        {"1.e", "invalid character 'e' at offset 2 after decimal point in numeric literal"},
        {"1ex", "invalid character 'x' at offset 2 in exponent of numeric literal"},
        {"+1", "invalid character '+' at offset 0 looking for beginning of value"},
        {"'a'", "invalid character '\\'' at offset 0 looking for beginning of value"},
        {"\xef\xbb\xbf{}", "invalid character '\\xef' at offset 0 looking for beginning of value"},
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validate(c.text).message(), c.fault);
        EXPECT_EQ(validate(c.text).failed(), !c.fault.empty());
    }
}

// The text is balanced, so its depth is the one thing that can get it refused.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonValidateTest, RefusesNestingDeeperThanTheLimitWithoutRecursing) {
    EXPECT_FALSE(validate(nestedArrays(kMaxNestingDepth)).failed());
    EXPECT_EQ(validate(nestedArrays(kMaxNestingDepth + 1)).message(),
              "nesting deeper than 10000 levels at offset 10000");
    // Far beyond what a recursive reader could survive on a thread's stack.
    EXPECT_EQ(validate(std::string(2'000'000, '[')).message(), "nesting deeper than 10000 levels at offset 10000");
    std::string objects;
    for (std::size_t i = 0; i <= kMaxNestingDepth; ++i) objects += R"({"a":)";
    EXPECT_EQ(validate(objects).message(), "nesting deeper than 10000 levels at offset 50000");
}

struct StringCase {
    std::string literalBody;  // between the quotes, as on the wire
    std::string decoded;
};

TEST(JsonDecodeTest, StringsUseStandardEscapesAndMendBadUnicodeAsReplacementCharacters) {
    const std::string fffd = "\xef\xbf\xbd";
    const StringCase cases[] = {
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\u0000)", "\0"s},
        {R"(\ud800)", fffd},
        {R"(\udc00)", fffd},
        {R"(\ud800\u0041)", fffd + "A"},
        {R"(\ud800\ud800\udc00)", fffd + "\xf0\x90\x80\x80"},
        {R"(\udc00\ud800)", fffd + fffd},
        {R"(\ud800\n)", fffd + "\n"},
        {"\xc3\xa9\xf0\x9f\x98\x80\x7f", "\xc3\xa9\xf0\x9f\x98\x80\x7f"},
        {"a\xffz", "a" + fffd + "z"},
        {"\xe2\x82", fffd + fffd},                        // truncated sequence: one per byte
        {"\xc0\xaf", fffd + fffd},                        // overlong
        {"\xed\xa0\x80", fffd + fffd + fffd},             // an encoded surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80", fffd},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.literalBody);
        std::string decoded = "untouched";
        const std::array<MemberBinding, 1> members{{{"s", StringField{&decoded}}}};
        const Error fault = decodeObject(R"({"s":")" + c.literalBody + "\"}", members);
        ASSERT_FALSE(fault.failed()) << fault.message();
        EXPECT_EQ(decoded, c.decoded);
    }
}

struct WriteCase {
    std::string text;
    std::string written;
};

TEST(JsonWriteTest, StringsEscapeExactlyTheWireSet) {
    const WriteCase cases[] = {
        {"plain /é€😀\x7f'", "\"plain /é€😀\x7f'\""},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
        {"<a href>&", R"("\u003ca href\u003e\u0026")"},
        {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
        {"\xff", R"("\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"x\xed\xa0\x80y", R"("x\ufffd\ufffd\ufffdy")"},
        {"", R"("")"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "prefix:";
        appendString(out, c.text);
        EXPECT_EQ(out, "prefix:" + c.written);
    }
}

TEST(JsonWriteTest, CompactRemovesWhiteSpaceOutsideStringsAndEscapesInside) {
    const WriteCase cases[] = {
        {" { \"a\" : [ 1 , 2 ] ,\r\n\t\"b\" : \" x  y \" } ", R"({"a":[1,2],"b":" x  y "})"},
        {R"("<&>")", R"("\u003c\u0026\u003e")"},
        {R"("\u003c\n\"")", R"("\u003c\n\"")"},
        {R"("\\<")", R"("\\\u003c")"},
        {R"("\"<")", R"("\"\u003c")"},
        {"\"\xff\xe2\x80\xa8\"", R"("\ufffd\u2028")"},
        {"null", "null"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        const Error fault = appendCompact(out, c.text);
        ASSERT_FALSE(fault.failed()) << fault.message();
        EXPECT_EQ(out, c.written);
        EXPECT_FALSE(validate(out).failed());
    }
    std::string out = "kept";
    EXPECT_EQ(appendCompact(out, "{\"a\":").message(), "unexpected end of JSON input");
    EXPECT_EQ(out, "kept");
}

// Files of the public JSON test suite that the wire rules decide for the
// implementation-defined cases: these are refused because their bytes outside
// strings are not JSON (a byte-order mark, UTF-16 text). Every other i_ case
// is accepted.
const std::set<std::string> kRefusedImplementationDefined = {
    "i_string_UTF-16LE_with_BOM.json",
    "i_string_utf16BE_no_BOM.json",
    "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json",
};

// Binary mode keeps carriage returns and other bytes as stored, which the syntax cases depend on.
// A file that cannot be opened reads as empty text.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonTestSuiteCasesTest, AcceptsAndRefusesEveryParsingCaseAsTheWireRulesSay) {
    const std::filesystem::path dir = std::filesystem::path(BRIMLOX_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir.string();
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(name);
        const std::string text = readFile(entry.path());
        bool accept = false;
        if (name.starts_with("y_")) {
            accept = true;
        } else if (name.starts_with("n_")) {
            accept = false;
        } else if (name.starts_with("i_")) {
            accept = !kRefusedImplementationDefined.contains(name);
        } else {
            continue;
        }
        const Error fault = validate(text);
        EXPECT_EQ(fault.failed(), !accept) << fault.message();
        // Whatever the value, decoding it as a request or a payload must
        // agree with the validator on syntax and never crash.
        const Result<Request> request = decodeRequest(text);
        if (fault.failed()) {
            ASSERT_FALSE(request.ok());
            EXPECT_EQ(request.error().message(), fault.message());
        }
        (void)decodeStartClashPayload(text);
        ++seen;
    }
    // The directory must really have been read, not silently found empty.
    EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace brimlox::json
