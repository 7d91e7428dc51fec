/*
 * Exercises the document readers that take raw JSON string contents: `date`, `timestamp`,
 * `ts_key`, `parse_uuid` and `decode`. Helpers turn literals into byte views or String-kind
 * `json::Value`s shaped like parser output. Each reader is checked on accepted forms and on near
 * misses, and every refusal must report `VaultError::HeaderSchema`.
 */
#include "vault-core/src/document/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vault-core/tests/support/test_util.hpp"

namespace vault_core::document {
namespace {

// Reinterprets the characters as unsigned bytes, the form the readers take for still-escaped
// string contents.
Text text_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
// Copies bytes back into a `std::string` so comparisons print readable text when they fail.
std::string str(std::span<const std::uint8_t> t) { return {reinterpret_cast<const char*>(t.data()), t.size()}; }

// Builds a String-kind value holding the raw bytes exactly as written, escapes included, with
// every other field left default.
json::Value string_value(std::string_view raw) {
    json::Value v;
    v.kind = json::Value::Kind::String;
    v.string = text_of(raw);
    return v;
}

// Ten bytes alone are not enough: the date must exist on the calendar, so 2024-02-29 passes
// because 2024 is a leap year.
TEST(DocumentDate, TenBytesOfARealDate) {
    EXPECT_TRUE(date(string_value("2024-02-29")).has_value());
    for (std::string_view bad : {"2023-02-29", "2024-1-01", R"(\u0032024-01-01)", "2024-01-01 "}) {
        auto d = date(string_value(bad));
        ASSERT_FALSE(d.has_value()) << bad;
        EXPECT_EQ(d.error(), VaultError::HeaderSchema);
    }
    // A Number value is refused even though its digits spell a date; only String-kind values are
    // read.
    json::Value number;
    number.kind = json::Value::Kind::Number;
    number.number = 20240101;
    EXPECT_FALSE(date(number).has_value());
}

TEST(DocumentTimestamp, AcceptsUtcForms) {
    // The accepted forms include second 60, fractions of one to nine digits, and year 0000.
    for (std::string_view ok : {"2024-02-29T23:59:60Z", "2024-02-29T23:59:60.123456789Z", "2024-01-01T00:00:00.5Z",
                                "0000-01-01T00:00:00Z"}) {
        auto t = timestamp(string_value(ok));
        ASSERT_TRUE(t.has_value()) << ok;
        // On success the input bytes come back unchanged, not a normalised form.
        EXPECT_EQ(str(*t), ok);
    }
}

TEST(DocumentTimestamp, RefusesEverythingElse) {
    // The refusals cover lowercase separators, hour 24, minute 60, second 61, a non-leap February
    // 29, a missing or offset zone, a space separator, one-digit fields, non-digit fractions and
    // wrong separators.
    for (std::string_view bad : {
             "2024-01-01T00:00:00.Z",            // 21 bytes: point without digits
             "2024-01-01T00:00:00.1234567890Z",  // ten fraction digits
             "2024-01-01t00:00:00Z", "2024-01-01T00:00:00z", "2024-01-01T24:00:00Z",
             "2024-01-01T00:60:00Z", "2024-01-01T00:00:61Z", "2023-02-29T00:00:00Z",
             "2024-01-01T00:00:00", "2024-01-01T00:00:00+00:00", "2024-01-01 00:00:00Z",
             "2024-01-01T0:00:00Z", "2024-01-01T00:00:00.1a2Z", "2024-01-01T00:00:00.12",
             "2024-01-01T00-00-00Z",
         }) {
        auto t = timestamp(string_value(bad));
        ASSERT_FALSE(t.has_value()) << bad;
        EXPECT_EQ(t.error(), VaultError::HeaderSchema);
    }
}

// Comparing keys must give the order of the instants, whatever the fraction's length. Raw text
// fails this: "00Z" sorts after "00.5Z" because 'Z' is above '.'.
TEST(DocumentTsKey, OrdersLikeTheInstants) {
    auto key = [](std::string_view t) { return ts_key(text_of(t)); };
    // Once the fraction is normalised, "00" plus nine zeros sorts below "00" plus 500000000, so
    // whole seconds come first.
    EXPECT_LT(key("2024-01-01T00:00:00Z"), key("2024-01-01T00:00:00.5Z"));
    EXPECT_EQ(key("2024-01-01T00:00:00.5Z"), key("2024-01-01T00:00:00.500Z"));
    EXPECT_EQ(key("2024-01-01T00:00:00Z"), key("2024-01-01T00:00:00.000000000Z"));
    EXPECT_LT(key("2024-01-01T00:00:00.999999999Z"), key("2024-01-01T00:00:01Z"));
    EXPECT_LT(key("2024-01-01T00:00:00.09Z"), key("2024-01-01T00:00:00.1Z"));
    // Worked example: the point and the Z are dropped, so the fraction's nine digits follow the
    // seconds directly, and ".5" and ".500" give the same key.
    EXPECT_EQ(str(key("2024-01-01T00:00:00.123456789Z")), "2024-01-01T00:00:00123456789");
}

TEST(DocumentParseUuid, ReadsEitherCase) {
    const auto want = vault_test::from_hex("6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b");
    // The same sixteen bytes come from lowercase and uppercase hex.
    for (std::string_view id : {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"}) {
        auto got = parse_uuid(text_of(id));
        ASSERT_TRUE(got.has_value()) << id;
        EXPECT_EQ(vault_test::Bytes(got->begin(), got->end()), want);
    }
    // The refusals are a form without hyphens, one hex digit short, one too many, an underscore
    // for a hyphen, a non-hex 'g', braces, and a hyphen moved one place.
    for (std::string_view bad : {"6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", 
                                 "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4bb", "6f1c2a3b_4d5e-4f60-8a7b-9c0d1e2f3a4b",
                                 "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g", "{f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4}",
                                 "6f1c2a3b-4d5e4-f60-8a7b-9c0d1e2f3a4b"}) {
        auto got = parse_uuid(text_of(bad));
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error(), VaultError::HeaderSchema);
    }
}

TEST(DocumentDecode, WritesTheCharactersAsUtf8) {
    struct Row {
        std::string_view span;
        std::string_view utf8;
    };
    const Row rows[] = {
        {"", ""},
        {"Pasaporte", "Pasaporte"},
        {R"(Espa\u00f1a \"A\"\/\\)", "Espa\xC3\xB1" "a \"A\"/\\"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(a\u0000b)", std::string_view("a\0b", 3)},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const Row& r : rows) {
        auto got = decode(text_of(r.span));
        ASSERT_TRUE(got.has_value()) << r.span;
        EXPECT_EQ(str(got->span()), r.utf8) << r.span;
    }
    // The refusals are a lone high surrogate, an unknown escape letter, and a raw tab, a control
    // character that JSON requires to be escaped.
    for (std::string_view bad : {R"(\ud800)", R"(ab\x)", "a\tb"}) {
        auto got = decode(text_of(bad));
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error(), VaultError::HeaderSchema);
    }
}

}  // namespace
}  // namespace vault_core::document
