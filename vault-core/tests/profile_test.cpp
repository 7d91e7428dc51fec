/*
 * Tests the profile checker. validate turns JSON bytes into a ProfileKind or refuses with
 * ProfileSchema, check_avatar checks a base64 JPEG text, and open decrypts a profile envelope and
 * then validates what it holds. Table cases go through run_cases, which expects either a kind or a
 * ProfileSchema refusal. The tables cover syntax, value forms, text lengths, relationships,
 * missing or repeated keys, the total size limit and the avatar format. Inputs are hand-written
 * JSON, base64 from libsodium rather than from the checker, and synthetic JPEG-framed bytes. The
 * open tests vary each field bound in Aad::Profile to see which error each mismatch gives.
 */
#include "vault-core/src/profile/profile.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace vault_core::profile {
namespace {

using vault_test::Bytes;
using vault_test::bytes_of;

// Text-taking wrappers so tables can write JSON and base64 as string literals.
Result<ProfileKind> validate_text(std::string_view s) { return validate(bytes_of(s)); }
Status avatar_text(std::string_view s) { return check_avatar(bytes_of(s)); }

// The smallest complete profile with `extra` members added at the end.
std::string prof(std::string_view extra = "") {
    // `extra` is pasted before the closing brace, so it must begin with a comma;
    // prof(",\"notes\":null") adds one member.
    return R"({"schema_version":1,"kind":"self","display_name":"Ana")" + std::string(extra) + "}";
}

// Plain concatenation; repeat("ab", 3) is "ababab", and n = 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Standard padded base64 by libsodium, independent of the checker.
std::string b64(const Bytes& bytes) {
    // The encoded length includes a terminating NUL; for 4 input bytes it is 2 groups of 4
    // characters plus 1, that is 9.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A JPEG-shaped byte string of `n` >= 4 bytes: FF D8 FF, filler, FF D9.
Bytes jpeg(std::size_t n) {
    // The filler is i*31 truncated to a byte. For n = 4 the loop does not run and the markers
    // overlap at index 2, giving FF D8 FF D9. n must be at least 4 or the writes go out of range.
    Bytes b(n, 0x00);
    for (std::size_t i = 3; i + 2 < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31);
    b[0] = 0xFF;
    b[1] = 0xD8;
    b[2] = 0xFF;
    b[n - 2] = 0xFF;
    b[n - 1] = 0xD9;
    return b;
}

// One table row: a label, the raw JSON text, and the kind it must yield.
struct Case {
    const char* name;
    std::string text;
    std::optional<ProfileKind> expect;  // none: refused with "E_PROFILE_SCHEMA"
};

// SCOPED_TRACE names the failing row. ASSERT_* returns from this helper, so the first hard failure
// also skips the rest of the table.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = validate_text(c.text);
        if (c.expect) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expect);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), VaultError::ProfileSchema);
        }
    }
}

// Short names so tables read as Self or Refused.
constexpr auto Self = ProfileKind::SelfProfile;
const std::nullopt_t Refused = std::nullopt;

// The enum's ordinal equals its row index (0 to 3). kind_text is the JSON spelling, kind_name is
// the type-style name, and operator<< prints kind_name.
TEST(ProfileKind, TextsNamesAndOrder) {
    struct Row {
        ProfileKind kind;
        std::string_view text;
        std::string_view name;
    };
    const Row rows[] = {
        {ProfileKind::SelfProfile, "self", "SelfProfile"},
        {ProfileKind::Dependent, "dependent", "Dependent"},
        {ProfileKind::ManagedAdult, "managed_adult", "ManagedAdult"},
        {ProfileKind::Connected, "connected", "Connected"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(static_cast<std::size_t>(r.kind), i);
        EXPECT_EQ(kind_text(r.kind), r.text);
        EXPECT_EQ(kind_name(r.kind), r.name);
        std::ostringstream os;
        os << r.kind;
        EXPECT_EQ(os.str(), r.name);
        // The profile's "kind" text decides the result.
        auto got = validate_text(R"({"schema_version":1,"display_name":"","kind":")" + std::string(r.text) + "\"}");
        ASSERT_TRUE(got.has_value()) << r.text;
        EXPECT_EQ(*got, r.kind);
    }
}

// Escapes are decoded before keys and values are compared, and whitespace is allowed only between
// tokens. Refused cases include a byte order mark, stray or missing punctuation, trailing text,
// truncation at every point, raw control characters (even after a backslash), lone surrogates,
// invalid UTF-8, and keys that are unknown or differ in case or spacing.
TEST(ProfileValidate, Structure) {
    run_cases({
        {"smallest", prof(), Self},
        {"empty display name", R"({"schema_version":1,"kind":"self","display_name":""})", Self},
        {"members in any order", R"({"display_name":"A","kind":"connected","schema_version":1})",
         ProfileKind::Connected},
        {"whitespace everywhere", " \t\r\n{ \"schema_version\" :\t1 ,\n\"kind\"\r: \"self\" , \"display_name\":\"\" }\n ",
         Self},
        {"every optional member null",
         prof(R"(,"surnames":null,"birth_date":null,"avatar_jpeg_b64":null,"family_display_name":null,)"
              R"("notes":null,"relationship":null,"relationship_other":null)"),
         Self},
        {"every optional member set",
         prof(R"(,"surnames":"Ruiz","birth_date":"2019-06-01","avatar_jpeg_b64":"/9j/2Q==",)"
              R"("family_display_name":"Anita","notes":"alergia","relationship":"other","relationship_other":"tutora")"),
         Self},
        {"escaped key", R"({"schema_version":1,"\u006bind":"self","display_name":""})", Self},
        {"escaped value", R"({"schema_version":1,"kind":"s\u0065lf","display_name":"\"\\\/"})", Self},

        {"empty text", "", Refused},
        {"whitespace only", "  \n", Refused},
        {"empty object", "{}", Refused},
        {"empty object with space", "{ }", Refused},
        {"array", "[]", Refused},
        {"string", "\"self\"", Refused},
        {"byte order mark", "\xEF\xBB\xBF" + prof(), Refused},
        {"comma before brace", prof(","), Refused},
        {"two commas", prof(",,\"notes\":null"), Refused},
        {"missing colon", R"({"schema_version" 1,"kind":"self","display_name":""})", Refused},
        {"missing comma", R"({"schema_version":1 "kind":"self","display_name":""})", Refused},
        {"unquoted key", R"({schema_version:1,"kind":"self","display_name":""})", Refused},
        {"text after object", prof() + "x", Refused},
        {"second object", prof() + prof(), Refused},
        {"ends after value", R"({"schema_version":1,"kind":"self","display_name":"")", Refused},
        {"ends inside string", R"({"schema_version":1,"kind":"self","display_name":"abc)", Refused},
        {"ends after backslash", R"({"schema_version":1,"kind":"self","display_name":"abc\)", Refused},
        {"ends after key", R"({"schema_version")", Refused},
        {"raw tab in string", prof(",\"notes\":\"a\tb\""), Refused},
        {"escaped raw tab in string", prof(",\"notes\":\"a\\\tb\""), Refused},
        {"bad escape", prof(R"(,"notes":"\x")"), Refused},
        {"lone surrogate escape", prof(R"(,"notes":"\ud800")"), Refused},
        {"not UTF-8", prof(",\"notes\":\"\xC3\x28\""), Refused},
        {"unknown key", prof(R"(,"nickname":null)"), Refused},
        {"key in other case", prof(R"(,"Notes":null)"), Refused},
        {"key with trailing space", prof(R"(,"notes ":null)"), Refused},
    });
}

// schema_version must be exactly the token 1: no string, sign, leading zero, fraction or exponent.
// 18446744073709551617 is 2^64 + 1, which would read as 1 if parsed modulo 2^64. birth_date must
// name a real calendar day (2024 is a leap year, 2023 is not) with no time part, and it too is
// compared after escapes are decoded.
TEST(ProfileValidate, ValueForms) {
    run_cases({
        {"schema_version as string", R"({"schema_version":"1","kind":"self","display_name":""})", Refused},
        {"schema_version 2", R"({"schema_version":2,"kind":"self","display_name":""})", Refused},
        {"schema_version 0", R"({"schema_version":0,"kind":"self","display_name":""})", Refused},
        {"schema_version 01", R"({"schema_version":01,"kind":"self","display_name":""})", Refused},
        {"schema_version 1.0", R"({"schema_version":1.0,"kind":"self","display_name":""})", Refused},
        {"schema_version 1e0", R"({"schema_version":1e0,"kind":"self","display_name":""})", Refused},
        {"schema_version -1", R"({"schema_version":-1,"kind":"self","display_name":""})", Refused},
        {"schema_version null", R"({"schema_version":null,"kind":"self","display_name":""})", Refused},
        {"schema_version of 19 digits",
         R"({"schema_version":1000000000000000001,"kind":"self","display_name":""})", Refused},
        {"schema_version wrapping to 1 in 64 bits",
         R"({"schema_version":18446744073709551617,"kind":"self","display_name":""})", Refused},
        {"schema_version of 18 digits",
         R"({"schema_version":100000000000000001,"kind":"self","display_name":""})", Refused},
        {"kind with capital", R"({"schema_version":1,"kind":"Self","display_name":""})", Refused},
        {"kind unknown", R"({"schema_version":1,"kind":"child","display_name":""})", Refused},
        {"kind with trailing space", R"({"schema_version":1,"kind":"self ","display_name":""})", Refused},
        {"kind null", R"({"schema_version":1,"kind":null,"display_name":""})", Refused},
        {"kind number", R"({"schema_version":1,"kind":1,"display_name":""})", Refused},
        {"display_name null", R"({"schema_version":1,"kind":"self","display_name":null})", Refused},
        {"display_name number", R"({"schema_version":1,"kind":"self","display_name":5})", Refused},
        {"true under a valid key", prof(R"(,"notes":true)"), Refused},
        {"false under a valid key", prof(R"(,"notes":false)"), Refused},
        {"array under a valid key", prof(R"(,"notes":[])"), Refused},
        {"object under a valid key", prof(R"(,"notes":{})"), Refused},
        {"nested object under unknown key", prof(R"(,"x":{"a":1})"), Refused},
        {"number where text or null", prof(R"(,"surnames":7)"), Refused},
        {"null spelled short", prof(R"(,"notes":nul)"), Refused},
        {"null followed by a letter", prof(R"(,"notes":nullx)"), Refused},
        {"birth_date valid", prof(R"(,"birth_date":"2024-02-29")"), Self},
        {"birth_date not a day", prof(R"(,"birth_date":"2024-02-30")"), Refused},
        {"birth_date not a leap year", prof(R"(,"birth_date":"2023-02-29")"), Refused},
        {"birth_date with time", prof(R"(,"birth_date":"2024-02-01T00:00:00Z")"), Refused},
        {"birth_date escaped", prof(R"(,"birth_date":"2024\u002d02-01")"), Self},
        {"birth_date empty", prof(R"(,"birth_date":"")"), Refused},
        {"avatar not base64", prof(R"(,"avatar_jpeg_b64":"not an image")"), Refused},
    });
}

TEST(ProfileValidate, TextLengthsCountDecodedCharacters) {
    struct Limit {
        const char* key;
        std::size_t max;
    };
    const Limit limits[] = {
        {"display_name", 100}, {"surnames", 100}, {"family_display_name", 100}, {"notes", 2000},
    };
    for (const Limit& l : limits) {
        for (std::string_view unit : {"a", "\xC3\xB1", "\\u00f1", "\\ud83d\\ude00"}) {
            SCOPED_TRACE(std::string(l.key) + " " + std::string(unit));
            const std::string head = R"({"schema_version":1,"kind":"self",)";
            // display_name is required, so when another key is under test an empty display_name is
            // added to keep the profile otherwise valid.
            const std::string other = std::string_view(l.key) == "display_name" ? "" : R"(,"display_name":"")";
            auto with = [&](std::size_t n) {
                return head + "\"" + l.key + "\":\"" + repeat(unit, n) + "\"" + other + "}";
            };
            // Long escapes of the longest text would pass the size limit.
            if (with(l.max + 1).size() > max_profile_bytes) continue;
            EXPECT_TRUE(validate_text(with(l.max)).has_value());
            EXPECT_EQ(validate_text(with(l.max + 1)).error(), VaultError::ProfileSchema);
        }
    }
}

// Every listed relationship is accepted as written in lowercase. relationship_other needs
// relationship "other" in either member order, holds 1 to 40 characters, and may always be null.
TEST(ProfileValidate, Relationships) {
    for (std::string_view r : {"son", "daughter", "wife", "husband", "partner", "mother", "father", "grandfather",
                               "grandmother", "brother", "sister", "grandson", "granddaughter", "other"}) {
        EXPECT_TRUE(validate_text(prof(",\"relationship\":\"" + std::string(r) + "\"")).has_value()) << r;
    }
    // Exactly the 40-character limit; one more character must be refused.
    const std::string forty = repeat("x", 40);
    run_cases({
        {"unknown relationship", prof(R"(,"relationship":"cousin")"), Refused},
        {"relationship with capital", prof(R"(,"relationship":"Mother")"), Refused},
        {"relationship number", prof(R"(,"relationship":3)"), Refused},
        {"other text with other", prof(R"(,"relationship":"other","relationship_other":"tutora")"), Self},
        {"other text before other", prof(R"(,"relationship_other":"tutora","relationship":"other")"), Self},
        {"other text of 40", prof(R"(,"relationship":"other","relationship_other":")" + forty + "\""), Self},
        {"other text of 41", prof(R"(,"relationship":"other","relationship_other":")" + forty + "x\""), Refused},
        {"other text with mother", prof(R"(,"relationship":"mother","relationship_other":"tutora")"), Refused},
        {"other text with null relationship", prof(R"(,"relationship":null,"relationship_other":"tutora")"),
         Refused},
        {"other text alone", prof(R"(,"relationship_other":"tutora")"), Refused},
        {"other text before mother", prof(R"(,"relationship_other":"tutora","relationship":"mother")"), Refused},
        {"empty other text", prof(R"(,"relationship":"other","relationship_other":"")"), Refused},
        {"null other text with mother", prof(R"(,"relationship":"mother","relationship_other":null)"), Self},
        {"null other text alone", prof(R"(,"relationship_other":null)"), Self},
        {"other text number", prof(R"(,"relationship":"other","relationship_other":4)"), Refused},
    });
}

// All three required keys must be present. Any key may appear only once, even when a later copy is
// spelled with escapes or changes null to text, or text to null.
TEST(ProfileValidate, RequiredAndRepeatedKeys) {
    run_cases({
        {"no schema_version", R"({"kind":"self","display_name":""})", Refused},
        {"no kind", R"({"schema_version":1,"display_name":""})", Refused},
        {"no display_name", R"({"schema_version":1,"kind":"self"})", Refused},
        {"only optional members", R"({"notes":null})", Refused},
        {"same key twice", prof(R"(,"notes":null,"notes":null)"), Refused},
        {"required key twice", prof(R"(,"kind":"self")"), Refused},
        {"kind twice with different values", prof(R"(,"kind":"dependent")"), Refused},
        {"same key once escaped", prof(R"(,"notes":"a","n\u006ftes":"b")"), Refused},
        {"other text null then set",
         prof(R"(,"relationship":"other","relationship_other":null,"relationship_other":"x")"), Refused},
        {"other text set then null",
         prof(R"(,"relationship":"other","relationship_other":"x","relationship_other":null)"), Refused},
    });
}

// The limit counts raw bytes, whitespace included: padding the base profile with spaces to exactly
// max_profile_bytes passes, and one more space fails.
TEST(ProfileValidate, SizeLimit) {
    const std::string base = prof();
    const std::string at_limit = base + std::string(max_profile_bytes - base.size(), ' ');
    EXPECT_EQ(validate_text(at_limit), Self);
    EXPECT_EQ(validate_text(at_limit + " ").error(), VaultError::ProfileSchema);

    // A valid profile that is large because of its avatar and notes.
    const std::string big = prof(",\"avatar_jpeg_b64\":\"" + b64(jpeg(max_avatar_bytes)) + "\",\"notes\":\"" +
                                 repeat("n", 2000) + "\"");
    // Guards the test itself: the largest avatar plus 2000 characters of notes must fit, or this
    // case would not test acceptance.
    ASSERT_LE(big.size(), max_profile_bytes);
    // The largest avatar together with the longest notes is still accepted.
    EXPECT_EQ(validate_text(big), Self);
}

// Lengths 4 to 7 cover every padding form: 4 and 7 bytes leave one byte over ("=="), 5 leaves two
// ("="), and 6 needs none. The other two lengths sit at the top of the size range.
TEST(ProfileAvatar, AcceptsJpegBase64AtItsBounds) {
    // Each padding form and both ends of the size range.
    for (std::size_t n : {std::size_t{4}, std::size_t{5}, std::size_t{6}, std::size_t{7}, max_avatar_bytes - 1,
                          max_avatar_bytes}) {
        const std::string text = b64(jpeg(n));
        EXPECT_TRUE(avatar_text(text).has_value()) << n << " bytes";
    }
    EXPECT_TRUE(avatar_text("/9j/2Q==").has_value());           // FF D8 FF D9
    EXPECT_TRUE(avatar_text(R"(\/9j\/2Q==)").has_value());      // escaped slashes
    EXPECT_TRUE(avatar_text(R"(\u002f9j/2Q\u003d=)").has_value());  // other escapes
    EXPECT_TRUE(avatar_text("/9j/2R==").has_value());           // leftover bits are not checked
}

// Every refusal here is ProfileSchema. The rows cover size (over the maximum, empty, fewer than 4
// bytes), JPEG start and end markers, and base64 form: partial groups, misplaced or excess
// padding, whitespace, the URL-safe alphabet, non-ASCII characters and bad escapes.
TEST(ProfileAvatar, Refusals) {
    // One byte over the maximum decoded size.
    const std::string over = b64(jpeg(max_avatar_bytes + 1));
    struct Row {
        const char* name;
        std::string text;
    };
    const Row rows[] = {
        {"8193 bytes", over},
        {"empty", ""},
        {"3 bytes", b64({0xFF, 0xD8, 0xFF})},
        {"no closing marker", "/9j/4A=="},  // FF D8 FF E0
        {"no opening marker", b64({0xFF, 0xD8, 0xFE, 0xFF, 0xD9})},
        {"closing marker not last", b64({0xFF, 0xD8, 0xFF, 0xD9, 0x00})},
        {"ends one short of a group", "/9j/2Q="},
        {"ends after one character of a group", b64(jpeg(6)) + "Q"},
        {"ends after two characters of a group", b64(jpeg(6)) + "QQ"},
        {"ends after three characters of a group", b64(jpeg(6)) + "QQQ"},
        {"padding in first place", "/9j/=AAA/9k="},
        {"padding in second place", "/9j/A=AA/9k="},
        {"third padding without fourth", "/9j/2Q=A"},
        {"group after padding", "/9j/2Q==/9j/"},
        {"padding group then more padding", "/9j/2Q======"},
        {"line break", "/9j/\n2Q=="},
        {"escaped line break", R"(/9j/\n2Q==)"},
        {"space", "/9j/ 2Q=="},
        {"url-safe alphabet", "_9j_2Q=="},
        {"non-ASCII letter", "/9j/2\xC3\xA9=="},
        {"escaped non-ASCII", R"(/9j/2\u00e9==)"},
        {"bad escape", R"(/9j/2Q=\=)"},
    };
    // Each row is checked on its own, and any acceptance stops the test.
    for (const Row& r : rows) {
        auto got = avatar_text(r.text);
        ASSERT_FALSE(got.has_value()) << r.name;
        EXPECT_EQ(got.error(), VaultError::ProfileSchema) << r.name;
    }
    // The same bounds inside a whole profile.
    EXPECT_EQ(validate_text(prof(",\"avatar_jpeg_b64\":\"" + over + "\"")).error(), VaultError::ProfileSchema);
    // A missing end marker is refused inside a whole profile as well.
    EXPECT_EQ(validate_text(prof(R"(,"avatar_jpeg_b64":"/9j/4A==")")).error(), VaultError::ProfileSchema);
    // The smallest valid avatar is accepted inside a whole profile.
    EXPECT_EQ(validate_text(prof(R"(,"avatar_jpeg_b64":"/9j/2Q==")")), Self);
}

// Byte i is seed + i truncated to a byte, so id(0x40) and id(0x41) differ in every byte.
Id id(std::uint8_t seed) {
    Id a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed + i);
    return a;
}

// A round trip returns both the kind and the exact plaintext. The debug text shows only the kind
// and the plaintext length.
TEST(ProfileOpen, RoundTripGivesPlaintextAndKind) {
    const Key32 cp = Key32::random();
    const Id persona = id(0x40);
    const std::string text = R"({"schema_version":1,"kind":"managed_adult","display_name":"Abuela Rosa"})";
    auto env = envelope::aead::seal(cp, bytes_of(text), Aad::Profile{persona, 3, 9});
    ASSERT_TRUE(env.has_value());

    // The arguments must match the sealing AAD exactly: persona, key version 3, profile version 9.
    auto opened = open(*env, cp, persona, 3, 9);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->kind, ProfileKind::ManagedAdult);
    EXPECT_TRUE(opened->plaintext.ct_eq(bytes_of(text)));
    EXPECT_EQ(opened->debug(), "OpenedProfile(kind=ManagedAdult, len=" + std::to_string(text.size()) + ")");
}

// Every AAD mismatch, a wrong key and a damaged tag give ProfileAead. A valid envelope with an
// invalid profile inside gives ProfileSchema. An envelope sealed under trip-part AAD gives
// EnvType. A bad magic gives EnvMagic and a truncated envelope gives EnvLength.
TEST(ProfileOpen, Refusals) {
    const Key32 cp = Key32::random();
    const Key32 other_cp = Key32::random();
    const Id persona = id(0x40);
    const Id other_persona = id(0x41);
    auto env = envelope::aead::seal(cp, bytes_of(prof()), Aad::Profile{persona, 3, 9});
    ASSERT_TRUE(env.has_value());

    // Decrypts correctly but lacks display_name, so only the schema check can refuse it.
    auto bad_json = envelope::aead::seal(cp, bytes_of(R"({"schema_version":1,"kind":"self"})"), Aad::Profile{persona, 3, 9});
    // Same key, plaintext and versions as a valid profile, but sealed under trip-part AAD.
    auto trip = envelope::aead::seal(cp, bytes_of(prof()), Aad::TripPart{persona, persona, 3, 9});
    ASSERT_TRUE(bad_json.has_value() && trip.has_value());
    Bytes bad_magic = *env;
    // Changing the first byte trips the magic check before any decryption.
    bad_magic[0] = 'X';
    Bytes flipped = *env;
    // Flipping one bit of the last byte is enough for authentication to fail.
    flipped.back() ^= 1;
    // A type 8 envelope one byte longer than the largest profile.
    Bytes oversized(max_profile_bytes + 1 + envelope::aead::kOverheadBytes, 0);
    // Keeps the real envelope's first six bytes so the refusal comes from the length alone;
    // ProfileSchema, not ProfileAead, shows the size is checked before decrypting.
    std::copy(env->begin(), env->begin() + 6, oversized.begin());

    struct Row {
        const char* name;
        Bytes envelope;
        const Key32* key;
        Id persona;
        std::uint32_t cp_version;
        std::uint32_t profile_version;
        VaultError expect;
    };
    const Row rows[] = {
        {"other profile_version", *env, &cp, persona, 3, 10, VaultError::ProfileAead},
        {"other cp_version", *env, &cp, persona, 4, 9, VaultError::ProfileAead},
        {"other persona", *env, &cp, other_persona, 3, 9, VaultError::ProfileAead},
        {"other key", *env, &other_cp, persona, 3, 9, VaultError::ProfileAead},
        {"flipped tag", flipped, &cp, persona, 3, 9, VaultError::ProfileAead},
        {"invalid profile inside", *bad_json, &cp, persona, 3, 9, VaultError::ProfileSchema},
        {"trip part envelope", *trip, &cp, persona, 3, 9, VaultError::EnvType},
        {"bad magic", bad_magic, &cp, persona, 3, 9, VaultError::EnvMagic},
        {"too short", Bytes(env->begin(), env->begin() + 45), &cp, persona, 3, 9, VaultError::EnvLength},
        {"too long", oversized, &cp, persona, 3, 9, VaultError::ProfileSchema},
    };
    for (const Row& r : rows) {
        // Each row calls open with its own key, persona and versions and must get exactly its
        // expected error.
        auto got = open(r.envelope, *r.key, r.persona, r.cp_version, r.profile_version);
        ASSERT_FALSE(got.has_value()) << r.name;
        EXPECT_EQ(got.error(), r.expect) << r.name;
    }
}

}  // namespace
}  // namespace vault_core::profile
