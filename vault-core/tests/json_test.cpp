/*
 * Checks the JSON reader through two entry points: parse, which builds a Value tree over the
 * caller's bytes, and value_end, which reports the offset just past one value that starts at a
 * given offset. The parameterised suites Accepts and Refuses feed each Case text to parse, and any
 * refusal must carry exactly the VaultError the caller passed in. The cases pin down a narrow
 * grammar: unsigned decimal integers of at most 18 digits, no value deeper than nine levels with
 * scalars counted as a level, no repeated key within an object, and well-formed UTF-8 inside
 * strings. The plain tests then check member order, string spans and where value_end stops.
 */
#include "vault-core/src/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vault_core::json {
namespace {

// Reinterprets the characters of s as bytes; parsed strings point into this memory, as the span
// check in BuildsTheTreeOverTheCallersText shows, so s must outlive every result built from it.
Text text_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
// Copies a Text into a std::string so EXPECT_EQ can compare it with a literal and print it on
// failure.
std::string str(Text t) { return {reinterpret_cast<const char*>(t.data()), t.size()}; }

// n opening brackets followed by n closing ones, e.g. 3 gives [[[]]]; the cases accept nine levels
// and refuse ten.
std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

// One parameter: name becomes the test name suffix through case_name, and text is what the reader
// is given.
struct Case {
    std::string name;
    std::string text;
};

// Found by gtest through argument-dependent lookup; prints the name instead of the raw text, which
// may hold control or non-UTF-8 bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Accepts : public testing::TestWithParam<Case> {};
class Refuses : public testing::TestWithParam<Case> {};

TEST_P(Accepts, Text) {
    const std::string& t = GetParam().text;
    // The code passed in only matters on failure; for these texts parse must succeed whatever it
    // is.
    auto v = parse(text_of(t), VaultError::TripSchema);
    EXPECT_TRUE(v.has_value()) << t;
}

TEST_P(Refuses, WithTheCallersError) {
    const std::string& t = GetParam().text;
    // Two unrelated codes, so a reader that hard-codes one is caught.
    for (VaultError e : {VaultError::HeaderSchema, VaultError::TripSchema}) {
        auto v = parse(text_of(t), e);
        ASSERT_FALSE(v.has_value()) << t;
        // The reader must hand back the caller's code unchanged for every kind of refusal.
        EXPECT_EQ(v.error(), e) << t;
    }
}

// gtest requires these suffixes to be unique and made of letters, digits and underscores, which
// every Case name here is.
std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// ObjectAtDepthEight inserts {} after eight brackets, making an object the ninth level, and
// KeyRepeatedThroughEscape passes because keys are compared as written, undecoded.
INSTANTIATE_TEST_SUITE_P(
    Json, Accepts,
    testing::Values(Case{"NumberBetweenSpaces", " 7 "}, Case{"EmptyObject", "{}"}, Case{"EmptyArray", "[]"},
                    Case{"Zero", "0"}, Case{"EighteenNines", "999999999999999999"},
                    Case{"AllWhitespaceKinds", " \t\r\n{ \"a\" : [ 1 , true , false , null ] }\n"},
                    Case{"NineNestedArrays", nested_arrays(9)},
                    Case{"ObjectAtDepthEight", nested_arrays(8).insert(8, "{}")},
                    Case{"EscapedTab", R"("a\tb")"}, Case{"EscapedNul", R"("\u0000")"},
                    Case{"EscapedQuoteInside", R"("a\"b")"},
                    // The reader does not judge escapes; the string checks do.
                    Case{"UnknownEscapeLeftForLater", R"("\q")"},
                    Case{"KeyRepeatedThroughEscape", R"({"title":1,"ti\u0074le":2})"},
                    Case{"NonAsciiUtf8", "\"\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80\""},
                    Case{"ManyDistinctKeys",
                         [] {
                             std::string s = "{";
                             // The comma goes before every key but the first, so the forty keys k0
                             // to k39 form a valid object with no key repeated.
                             for (int i = 0; i < 40; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
                             return s + "}";
                         }()}),
    case_name);

// Numbers must be unsigned integers without sign, fraction, exponent or leading zero; strings must
// not hold raw tab or newline bytes; ScalarBelowDepthEight puts 1 inside nine arrays, a tenth
// level; and the last case shows a multi-byte space is not skipped as whitespace.
INSTANTIATE_TEST_SUITE_P(
    Json, Refuses,
    testing::Values(
        Case{"Empty", ""}, Case{"OnlyWhitespace", " \t\n\r"}, Case{"LeadingZero", "01"},
        Case{"Fraction", "1.5"}, Case{"Exponent", "1e3"}, Case{"UpperExponent", "1E3"},
        Case{"Negative", "-1"}, Case{"NineteenDigits", "1000000000000000000"},
        Case{"TrailingCommaInArray", "[1,]"}, Case{"TrailingCommaInObject", R"({"a":1,})"},
        Case{"TrueFollowedByLetter", "truex"}, Case{"TruncatedTrue", "tru"}, Case{"NotUtf8", "\"\xFF\""},
        Case{"OverlongUtf8", "\"\xC0\xAF\""}, Case{"EncodedSurrogate", "\"\xED\xA0\x80\""},
        Case{"AboveUnicode", "\"\xF4\x90\x80\x80\""}, Case{"TruncatedUtf8", "\"\xE2\x82\""},
        Case{"RawTabInString", "\"a\tb\""}, Case{"RawNewlineInString", "\"a\nb\""},
        Case{"UnterminatedString", "\"abc"}, Case{"BackslashLast", "\"abc\\"},
        Case{"EscapedQuoteDoesNotClose", R"("abc\")"}, Case{"TenNestedArrays", nested_arrays(10)},
        Case{"ScalarBelowDepthEight", nested_arrays(9).insert(9, "1")},
        Case{"RepeatedKey", R"({"a":1,"a":2})"},
        Case{"RepeatedKeyInLongObject",
             [] {
                 std::string s = "{";
                 // Every key is followed by a comma, so the final k3 member closes an otherwise
                 // well-formed object whose one fault is the repeated key.
                 for (int i = 0; i < 40; ++i) s += "\"k" + std::to_string(i) + "\":0,";
                 return s + "\"k3\":1}";
             }()},
        Case{"RepeatedKeyNested", R"([{"x":{"a":1,"b":2,"a":3}}])"}, Case{"KeyNotString", "{a:1}"},
        Case{"MissingColon", R"({"a" 1})"}, Case{"MissingValue", R"({"a":})"},
        Case{"MissingCloseBracket", "[1"}, Case{"MissingCloseBrace", R"({"a":1)"},
        Case{"ElementsWithoutComma", "[1 2]"}, Case{"TwoValues", "1 2"}, Case{"TrailingGarbage", "{}x"},
        Case{"SingleQuotes", "'a'"}, Case{"Plus", "+1"}, Case{"BareWord", "nul"},
        Case{"NonBreakingSpaceIsNotWhitespace", "\xC2\xA0" "1"}),
    case_name);

TEST(JsonParse, BuildsTheTreeOverTheCallersText) {
    const std::string t = R"( {"b" : "x\"y", "a":[1, true, null, {}], "n": 999999999999999999} )";
    auto v = parse(text_of(t), VaultError::HeaderSchema);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->is_object());
    ASSERT_EQ(v->members.size(), 3u);
    // Members keep text order: b comes first although a would sort before it.
    EXPECT_EQ(str(v->members[0].key), "b");
    // Strings are undecoded spans into the original text, not copies.
    EXPECT_EQ(str(v->members[0].value.string), R"(x\"y)");
    // Offset 9 is the x: space, brace, "b", space, colon, space and the opening quote fill offsets
    // 0 to 8.
    EXPECT_EQ(v->members[0].value.string.data(), reinterpret_cast<const std::uint8_t*>(t.data()) + 9);
    const Value& a = v->members[1].value;
    ASSERT_TRUE(a.is_array());
    ASSERT_EQ(a.items.size(), 4u);
    // Numbers are held unsigned, hence the comparison with 1u.
    EXPECT_EQ(a.items[0].number, 1u);
    EXPECT_TRUE(a.items[1].is_bool());
    EXPECT_TRUE(a.items[1].boolean);
    EXPECT_TRUE(a.items[2].is_null());
    EXPECT_TRUE(a.items[3].is_object());
    // The largest accepted number, eighteen nines, keeps its exact value.
    EXPECT_EQ(v->members[2].value.number, 999999999999999999ull);
}

TEST(JsonValueEnd, StopsRightAfterTheValue) {
    // The ] and } inside the string "]}" must not end the value early, so reading has to track
    // strings and not just count brackets.
    const std::string t = R"(  {"a":[1,{"b":"]}"}]} , more text)";
    auto end = value_end(text_of(t), 0, VaultError::HeaderSchema);
    ASSERT_TRUE(end.has_value());
    // The end is absolute, just after the outer }, and excludes the space before the comma; the
    // leading spaces before the value are skipped.
    EXPECT_EQ(*end, t.size() - std::string_view(" , more text").size());
    EXPECT_EQ(t.substr(*end), " , more text");
}

TEST(JsonValueEnd, StartsAtTheGivenOffset) {
    const std::string t = R"({"trashed_blobs": [ {"x":1} ] ,"z":2})";
    // start lands just after the first colon, on a space.
    const std::size_t start = t.find(':') + 1;
    auto end = value_end(text_of(t), start, VaultError::HeaderSchema);
    ASSERT_TRUE(end.has_value());
    // The span keeps the leading space but not the space before the comma, so the end is just past
    // ].
    EXPECT_EQ(t.substr(start, *end - start), R"( [ {"x":1} ])");
}

TEST(JsonValueEnd, RefusesWithTheCallersError) {
    // Whitespace only, an unclosed array, a repeated key and a negative number each fail with the
    // code given.
    for (std::string_view t : {"  ", "[1,", "{\"a\":1,\"a\":2}", "-1"}) {
        auto end = value_end(text_of(t), 0, VaultError::TripSchema);
        ASSERT_FALSE(end.has_value()) << t;
        EXPECT_EQ(end.error(), VaultError::TripSchema);
    }
    // A start offset past the end of a one-byte text must fail rather than read beyond it.
    auto past = value_end(text_of("1"), 5, VaultError::TripSchema);
    ASSERT_FALSE(past.has_value());
}

}  // namespace
}  // namespace vault_core::json
