#include "vault-core/src/profile/chars.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vault_core::profile {
namespace {

Text text_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Every character of the span, or the error of the first failing one.
Result<std::u32string> decode_all(std::string_view span) {
    Chars chars(text_of(span));
    std::u32string out;
    for (;;) {
        auto c = chars.next();
        if (!c) return fail(c.error());
        if (!c->has_value()) return out;
        out.push_back(**c);
    }
}

TEST(Chars, DecodesPlainTextAndEveryEscape) {
    struct Row {
        std::string_view span;
        std::u32string chars;
    };
    const Row rows[] = {
        {"", U""},
        {"abc", U"abc"},
        {"\xC3\xB1\xF0\x9F\x98\x80", U"\u00F1\U0001F600"},
        {R"(\"\\\/\b\f\n\r\t)", U"\"\\/\b\f\n\r\t"},
        {R"(\u0000)", std::u32string(1, U'\0')},
        {R"(\u00e9\u00C9)", U"\u00E9\u00C9"},
        {R"(\uFFFF)", U"\uFFFF"},
        {R"(\ud83d\ude00x)", U"\U0001F600x"},
        {R"(\uDBFF\uDFFF)", U"\U0010FFFF"},
        {R"(\uD800\uDC00)", U"\U00010000"},
    };
    for (const Row& r : rows) {
        auto got = decode_all(r.span);
        ASSERT_TRUE(got.has_value()) << r.span;
        EXPECT_EQ(*got, r.chars) << r.span;
    }
}

TEST(Chars, RefusesMalformedContent) {
    for (std::string_view span : {
             "a\tb",                 // raw control character
             "\x1F",                 //
             "\\",                   // backslash last
             "ab\\",                 //
             R"(\x)",                // unknown escape
             R"(\U0041)",            // upper-case u is not an escape
             R"(\u12)",              // too few digits
             R"(\u12g4)",            // not hexadecimal
             R"(\udc00)",            // lone low surrogate
             R"(\ud800)",            // high surrogate at the end
             R"(\ud800x)",           // high surrogate without its partner
             R"(\ud800\u0041)",      // followed by a non-surrogate
             R"(\ud800\ud800)",      // followed by another high one
             "\xFF",                 // not UTF-8
             "\xED\xA0\x80",         // encoded surrogate
         }) {
        auto got = decode_all(span);
        ASSERT_FALSE(got.has_value()) << span;
        EXPECT_EQ(got.error(), VaultError::ProfileSchema);
    }
}

TEST(Chars, InvalidUtf8FailsOnTheFirstCharacter) {
    // The span is checked as a whole before anything is given out.
    Chars chars(text_of("ab\xFF"));
    auto c = chars.next();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), VaultError::ProfileSchema);
}

TEST(StrEq, ComparesDecodedCharacters) {
    struct Row {
        std::string_view span;
        std::string_view literal;
        std::optional<bool> equal;  // nullopt: "E_PROFILE_SCHEMA"
    };
    const Row rows[] = {
        {"mrz", "mrz", true},
        {R"(\u006drz)", "mrz", true},
        {"mrz", "mr", false},
        {"mr", "mrz", false},
        {"Mrz", "mrz", false},
        {"", "", true},
        {"", "a", false},
        {"\xC3\xB1", "\xC3\xB1", true},
        {R"(\u00f1)", "\xC3\xB1", true},
        {R"(m\q)", "mrz", std::nullopt},  // failure before any difference
        {R"(x\q)", "mrz", false},          // a difference comes first
        {R"(mrz\q)", "mrz", std::nullopt},
    };
    for (const Row& r : rows) {
        auto got = str_eq(text_of(r.span), r.literal);
        if (r.equal) {
            ASSERT_TRUE(got.has_value()) << r.span;
            EXPECT_EQ(*got, *r.equal) << r.span << " vs " << r.literal;
        } else {
            ASSERT_FALSE(got.has_value()) << r.span;
            EXPECT_EQ(got.error(), VaultError::ProfileSchema);
        }
    }
}

TEST(CheckLen, CountsDecodedCharactersUpToTheMaximum) {
    struct Row {
        std::string_view span;
        std::size_t max;
        bool ok;
    };
    const Row rows[] = {
        {R"(\ud83d\ude00ab)", 3, true},  // a surrogate pair counts once
        {"abcd", 3, false},
        {"abc", 3, true},
        {"", 0, true},
        {"a", 0, false},
        {"\xC3\xB1\xC3\xB1", 2, true},  // characters, not bytes
        {R"(\n\n\n)", 3, true},
        {R"(ab\q)", 3, false},   // failure within the first max + 1
        {R"(abcd\q)", 3, false},  // one character too many
    };
    for (const Row& r : rows) {
        auto got = check_len(text_of(r.span), r.max);
        EXPECT_EQ(got.has_value(), r.ok) << r.span << " max " << r.max;
        if (!got) {
            EXPECT_EQ(got.error(), VaultError::ProfileSchema);
        }
    }
}

TEST(CheckDate, AcceptsRealCalendarDatesOnly) {
    for (std::string_view ok : {"2024-02-29", "2000-02-29", "0000-01-01", "9999-12-31", "2023-04-30",
                                R"(\u0032024-01-01)"}) {
        EXPECT_TRUE(check_date(text_of(ok)).has_value()) << ok;
    }
    for (std::string_view bad : {"2023-02-29", "1900-02-29", "2024-13-01", "2024-04-31", "2024-00-10",
                                 "2024-01-00", "2024-1-01", "2024-01-011", "2024/01/01", "20240101--",
                                 "２024-01-01", "2024-01-0\\", ""}) {
        auto got = check_date(text_of(bad));
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error(), VaultError::ProfileSchema);
    }
}

}  // namespace
}  // namespace vault_core::profile
