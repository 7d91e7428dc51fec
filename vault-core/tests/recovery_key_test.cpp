/*
 * Checks RecoveryKey, the 16-byte recovery secret shown to users as a 37-character code: "T1" and
 * then seven groups, each a hyphen and four Crockford symbols. An embedded Python script
 * recomputes the checksum, the code and both HKDF-derived keys from the byte layout, and the C++
 * results must match them exactly. Parsing is tested for round trips, for the typing variants it
 * accepts and for the order in which it reports refusals; any single-symbol change must fail the
 * checksum. A 32-byte key wrapped under K_rec must open only with the same code, user and
 * cr_version, and debug output must not reveal the secret.
 */
#include "vault-core/src/recovery/key.hpp"

#include "vault-core/src/crockford.hpp"
#include "vault-core/src/crypto/random.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vault_core::recovery {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Builds a RecoveryKey from raw bytes through from_secret and records a test failure if they are
// refused, so tests can start from known key material.
RecoveryKey key_of(const Bytes& bytes) {
    auto k = RecoveryKey::from_secret(SecretBytes::from_slice(bytes));
    if (!k) ADD_FAILURE() << "from_secret refused " << bytes.size() << " bytes";
    return std::move(*k);
}

// Gets the displayed code through visual() and then as_str(). Either failure is recorded and
// yields an empty string, so later comparisons fail instead of the test stopping here.
std::string code_of(const RecoveryKey& key) {
    auto v = key.visual();
    if (!v) {
        ADD_FAILURE() << "visual failed: " << v.error();
        return {};
    }
    auto s = v->as_str();
    if (!s) {
        ADD_FAILURE() << "as_str failed";
        return {};
    }
    return std::string(*s);
}

// The 28 symbols of a code, separators removed.
std::string symbols_of(const std::string& code) {
    std::string s;
    // Symbol k sits after the two-character prefix and one hyphen per group begun so far: k = 0 is
    // at 3 and k = 3 at 6. k = 4 skips the hyphen at 7 and lands at 8, and k = 27 is at 36.
    for (std::size_t k = 0; k < kCodeSymbols; ++k) s += code[k + k / 4 + 3];
    return s;
}

// Puts a string in place of each occurrence of one character. The string may be empty, which
// deletes the character, or several characters long, which doubles separators.
std::string replace_all(std::string s, char from, std::string_view to) {
    std::string out;
    for (char c : s) {
        if (c == from) {
            out += to;
        } else {
            out += c;
        }
    }
    return out;
}

// The symbols in groups of 7 after single spaces: separators need not stand
// where the code shows them.
std::string regrouped(const std::string& prefix, const std::string& symbols) {
    std::string out = prefix;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // Puts a space before every seventh symbol, so "T1" plus 28 symbols gives four groups of
        // 7, the first right after the prefix.
        if (i % 7 == 0) out += ' ';
        out += symbols[i];
    }
    return out;
}

// Every character followed by one of " ", "-", "_" in turn.
std::string interleaved(const std::string& code) {
    static constexpr std::string_view kSeparators = " -_";
    std::string out;
    std::size_t i = 0;
    for (char c : code) {
        // Drops the code's own hyphens so only the inserted separators remain; the prefix
        // characters get separators too, which splits T from 1.
        if (c == '-') continue;
        out += c;
        // Cycles through the separators: the first character gets a space, the second a hyphen,
        // the third an underscore, and then it starts again.
        out += kSeparators[i++ % 3];
    }
    return out;
}

// Turns a Result into its error, or into nullopt on success, so a success compares unequal to any
// expected VaultError in EXPECT_EQ.
template <typename T>
std::optional<VaultError> error_of(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error();
}

// Symbols 0-7 are "0" and 8-24 are "1": both look-alike digits occur.
const Bytes kFixedKey = from_hex("00000000000842108421084210842108");

// Checksum, code text and both derived keys computed from the byte layout:
// the canonical message written out by hand (2-byte length, domain, version
// 1, key), hashed with hashlib, and the code built with RFC 4648 base32 and
// the alphabet swapped (same bit order).
constexpr const char* kIndependent = R"PY(
import sys, hashlib, hmac, base64
tr = str.maketrans('ABCDEFGHIJKLMNOPQRSTUVWXYZ234567', '0123456789ABCDEFGHJKMNPQRSTVWXYZ')
dom = b'tk1/hash/cr-checksum'
user = bytes.fromhex('f0e0d0c0b0a090807060504030201000')
salt = bytes.fromhex('000102030405060708090a0b0c0d0e0f')
def hkdf(salt, ikm, info):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b'\x01', hashlib.sha256).digest()
for line in sys.stdin.read().split():
    key = bytes.fromhex(line)
    assert len(key) == 16
    msg = len(dom).to_bytes(2, 'big') + dom + b'\x01' + key
    assert len(msg) == 39
    h = hashlib.blake2b(msg, digest_size=32).digest()
    cs = (h[0] << 4) | (h[1] >> 4)
    payload = key + bytes([cs >> 4, (cs & 0xF) << 4])
    syms = base64.b32encode(payload).decode().rstrip('=').translate(tr)[:28]
    code = 'T1' + ''.join('-' + syms[i:i + 4] for i in range(0, 28, 4))
    print(cs, code, hkdf(user, key, b'tk1/kdf/recwrap').hex(), hkdf(salt, key, b'tk1/kdf/export').hex())
)PY";

// Sends every key to the script in a single run and reads back four whitespace-separated tokens
// per key, in print order: checksum, code, K_rec and K_exp. Three fixed keys and 20 random ones
// are checked.
TEST(RecoveryKey, ChecksumCodeAndKeysMatchIndependentComputation) {
    std::vector<Bytes> keys = {kFixedKey, Bytes(16, 0x00), Bytes(16, 0xFF)};
    for (int i = 0; i < 20; ++i) {
        const auto r = crypto::random::bytes32();
        // Only the first 16 of the 32 random bytes are used, because keys are 16 bytes long.
        keys.emplace_back(r.begin(), r.begin() + 16);
    }
    std::string input;
    for (const auto& k : keys) input += to_hex(k) + "\n";
    std::istringstream out(vault_test::run_python(kIndependent, input));

    // These must stay equal to user and salt in the script, where they are the HKDF salts for
    // K_rec and K_exp.
    const Bytes user = from_hex("f0e0d0c0b0a090807060504030201000");
    const Bytes salt = from_hex("000102030405060708090a0b0c0d0e0f");
    for (const auto& bytes : keys) {
        SCOPED_TRACE(to_hex(bytes));
        unsigned want_sum = 0;
        std::string want_code, want_rec, want_exp;
        // The ASSERT ends the test if the script printed fewer than four readable tokens for this
        // key, instead of comparing against stale values.
        ASSERT_TRUE(out >> want_sum >> want_code >> want_rec >> want_exp);

        // The free checksum12 works on raw bytes and the member works on a built key. Both must
        // equal the script's value, which is the first 12 bits of the BLAKE2b hash.
        const auto sum = key::checksum12(bytes);
        ASSERT_TRUE(sum);
        EXPECT_EQ(*sum, want_sum);
        const RecoveryKey key = key_of(bytes);
        EXPECT_EQ(key.checksum12(), sum);
        EXPECT_EQ(code_of(key), want_code);
        // k_rec and k_exp take fixed-extent 16-byte spans. The script derives each with a single
        // HMAC-SHA256 expansion block, giving 32 bytes.
        const auto rec = key.k_rec(std::span<const std::uint8_t, 16>(user.data(), 16));
        const auto exp = key.k_exp(std::span<const std::uint8_t, 16>(salt.data(), 16));
        ASSERT_TRUE(rec && exp);
        EXPECT_EQ(to_hex(rec->span()), want_rec);
        EXPECT_EQ(to_hex(exp->span()), want_exp);
    }
}

// For any length other than 16, checksum12 gives Internal, whereas from_secret below reports Arg
// for the same lengths.
TEST(RecoveryKey, ChecksumRefusesOtherKeyLengths) {
    for (std::size_t n : {0u, 15u, 17u, 32u}) {
        EXPECT_EQ(key::checksum12(Bytes(n, 1)), fail(VaultError::Internal)) << n;
    }
}

TEST(RecoveryKey, FromSecretTakesExactly16Bytes) {
    for (std::size_t n : {0u, 15u, 17u, 32u}) {
        // The secret is moved into from_secret but inspected afterwards, because the test requires
        // a refused secret to be left empty.
        auto secret = SecretBytes::random(n);
        EXPECT_EQ(error_of(RecoveryKey::from_secret(std::move(secret))), VaultError::Arg) << n;
        EXPECT_TRUE(secret.empty()) << "the refused secret is released";
    }
    const RecoveryKey key = key_of(kFixedKey);
    // ct_eq is compared here against raw bytes; later tests compare it against another key.
    EXPECT_TRUE(key.ct_eq(kFixedKey));
}

// Over 300 random keys, each code must have the full length, the "T1" prefix, hyphens at 2, 7, …,
// 32 and only alphabet symbols. Parsing each code must give back the same key.
TEST(RecoveryKey, GeneratedCodesFollowTheLayoutAndParseBack) {
    for (int i = 0; i < 300; ++i) {
        const RecoveryKey key = RecoveryKey::generate();
        const std::string code = code_of(key);
        ASSERT_EQ(code.size(), kCodeChars);
        EXPECT_EQ(code.substr(0, 2), "T1");
        for (std::size_t at : {2u, 7u, 12u, 17u, 22u, 27u, 32u}) EXPECT_EQ(code[at], '-') << code;
        for (char c : symbols_of(code)) EXPECT_TRUE(crockford::value(static_cast<std::uint8_t>(c))) << code;

        const auto parsed = RecoveryKey::parse(code);
        ASSERT_TRUE(parsed) << parsed.error().diagnostic();
        EXPECT_TRUE(parsed->ct_eq(key));
    }
}

TEST(RecoveryKey, ParseAcceptsTypingVariants) {
    const RecoveryKey key = key_of(kFixedKey);
    const std::string code = code_of(key);
    const std::string symbols = symbols_of(code);
    // The look-alike cases below only test something if the code contains both 0 and 1, which
    // kFixedKey ensures.
    ASSERT_NE(symbols.find('0'), std::string::npos);
    ASSERT_NE(symbols.find('1'), std::string::npos);
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // All of these must parse to the same key. Hyphen, space and underscore are skipped anywhere,
    // even repeated or inside the prefix, and outer white space, Unicode spaces included, is
    // trimmed. I, i, L and l read as 1, and O and o as 0, in the prefix as well.
    const Case cases[] = {
        {"as shown", code},
        {"lower case", lower(code)},
        {"no separators", replace_all(code, '-', "")},
        {"spaces for hyphens", replace_all(code, '-', " ")},
        {"underscores for hyphens", replace_all(code, '-', "_")},
        {"doubled separators", replace_all(code, '-', "- _")},
        {"regrouped by seven", regrouped("T1", symbols)},
        {"separator between every character", interleaved(code)},
        {"leading separators", "--_ " + code},
        {"surrounding newlines", "\n" + code + "\r\n"},
        {"surrounding tabs", "\t\t" + code + "\t"},
        // NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEXT LINE, LINE SEPARATOR, EM SPACE.
        {"surrounding Unicode white space", "\u00A0\u3000" + code + "\u0085\u2028\u2003"},
        {"I for 1", replace_all(code, '1', "I")},
        {"i for 1", replace_all(code, '1', "i")},
        {"L for 1", replace_all(code, '1', "L")},
        {"l for 1", replace_all(code, '1', "l")},
        {"O for 0", replace_all(code, '0', "O")},
        {"o for 0", replace_all(code, '0', "o")},
        {"prefix typed tl", "tl" + code.substr(2)},
        {"lower case, no separators, look-alikes", lower(replace_all(replace_all(replace_all(code, '-', ""), '1', "L"), '0', "o"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = RecoveryKey::parse(c.text);
        ASSERT_TRUE(parsed) << parsed.error().diagnostic();
        EXPECT_TRUE(parsed->ct_eq(key));
    }
}

// Each refusal is named by the first failing check, in the order prefix, version, symbol count,
// first invalid symbol and checksum. Several cases combine two faults to show which check comes
// first.
TEST(RecoveryKey, ParseRefusalsInTheirOrder) {
    const std::string code = code_of(key_of(kFixedKey));
    const std::string s = symbols_of(code);
    auto with_symbol = [&](std::size_t k, std::string_view replacement) {
        std::string t = code;
        // Uses the same index mapping as symbols_of. The replacement may be several bytes long, as
        // in the UTF-8 cases.
        t.replace(k + k / 4 + 3, 1, replacement);
        return t;
    };
    // The argument is ignored because the prefix error carries no position.
    auto prefix = [](std::uint32_t) { return VaultError::cr_format(CrFormatDetail::prefix()); };
    auto length = [](std::uint32_t got) { return VaultError::cr_format(CrFormatDetail::length(got)); };
    auto invalid = [](std::uint32_t pos) { return VaultError::cr_format(CrFormatDetail::invalid_char(pos)); };
    struct Case {
        const char* name;
        std::string text;
        VaultError want;
    };
    // invalid_char positions are 1-based symbol numbers with separators not counted, so symbol
    // index 13 reports 14. Any non-separator character inside the code counts toward the length. A
    // tab or one no-break space among 28 symbols therefore gives 29, and "T1U" plus 26 symbols
    // gives 27, a length error raised before U is examined.
    const Case cases[] = {
        {"empty", "", prefix(0)},
        {"white space only", " \t\n\u3000", prefix(0)},
        {"separators only", "-- __ -", prefix(0)},
        {"one character", "T", prefix(0)},
        {"one character after trimming", "  t-  ", prefix(0)},
        {"other letter", "X1" + s, prefix(0)},
        {"T and a letter", "TA" + s, prefix(0)},
        {"reversed", "1T" + s, prefix(0)},
        {"non-ASCII in the prefix", "T\u00B9" + s, prefix(0)},
        {"prefix wins over length", "X1" + s.substr(1), prefix(0)},
        {"version 2", "T2" + s, VaultError::CrVersion},
        {"version 0 typed with O", "TO" + s, VaultError::CrVersion},
        {"version 9, lower case", "t9-" + s, VaultError::CrVersion},
        {"version wins over length", "T0", VaultError::CrVersion},
        {"prefix alone", "T1", length(0)},
        {"27 symbols", "T1" + s.substr(1), length(27)},
        {"29 symbols", code + "0", length(29)},
        {"29 symbols with separators", code + "-0", length(29)},
        {"tab between groups", replace_all(code, '-', "").insert(10, "\t"), length(29)},
        {"no-break space between groups", code.substr(0, 12) + "\u00A0" + code.substr(12), length(29)},
        {"length wins over an invalid symbol", "T1U" + s.substr(2), length(27)},
        {"U as first symbol", with_symbol(0, "U"), invalid(1)},
        {"U as symbol 14", with_symbol(13, "U"), invalid(14)},
        {"period as last symbol", with_symbol(27, "."), invalid(28)},
        {"plus sign", with_symbol(5, "+"), invalid(6)},
        {"accented letter", with_symbol(8, "\u00C9"), invalid(9)},
        {"ill-formed UTF-8", with_symbol(20, "\xC3"), invalid(21)},
        {"separators are not counted", replace_all(with_symbol(9, "U"), '-', "--"), invalid(10)},
        {"first invalid symbol wins", with_symbol(26, "*").replace(4, 1, "U"), invalid(2)},
        {"invalid symbol wins over checksum", with_symbol(0, "Z").replace(37 - 1, 1, "!"), invalid(28)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = RecoveryKey::parse(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.want) << "got " << parsed.error().diagnostic() << ", want "
                                          << c.want.diagnostic();
    }
}

// Every other alphabet symbol is tried at each of the 28 positions. Because each replacement is a
// valid symbol, only the checksum can refuse it.
TEST(RecoveryKey, AnyChangedSymbolFailsTheChecksum) {
    // A fixed key, so the rare key change with an equal checksum cannot make
    // this flaky; for symbols 25-27 a change always alters the checksum bits.
    const std::string code = code_of(key_of(kFixedKey));
    for (std::size_t k = 0; k < kCodeSymbols; ++k) {
        const std::size_t at = k + k / 4 + 3;
        for (char c : crockford::kAlphabet) {
            if (c == code[at]) continue;
            std::string t = code;
            t[at] = c;
            EXPECT_EQ(error_of(RecoveryKey::parse(t)), VaultError::CrChecksum) << "symbol " << k << " = " << c;
        }
    }
    // A random single-symbol change on random keys, symbols 25-27 only.
    for (int i = 0; i < 100; ++i) {
        std::string t = code_of(RecoveryKey::generate());
        const auto r = crypto::random::bytes32();
        // The first random byte picks symbol 25, 26 or 27.
        const std::size_t k = 25 + r[0] % 3;
        const std::size_t at = k + k / 4 + 3;
        // Adds 1 to 31 to the symbol's value modulo 32, so the replacement always differs: value
        // 30 with r[1] % 31 == 5 gives (30 + 6) % 32 = 4.
        const char other = crockford::kAlphabet[(crockford::value(static_cast<std::uint8_t>(t[at])).value() +
                                                 1 + r[1] % 31) % 32];
        t[at] = other;
        EXPECT_EQ(error_of(RecoveryKey::parse(t)), VaultError::CrChecksum) << t;
    }
}

// K_rec binds the code to a user, and wrap_cc and unwrap_cc also bind the user and the cr_version
// passed to them.
TEST(RecoveryKey, WrapOfCcOpensOnlyForItsKeyUserAndVersion) {
    const RecoveryKey cr = RecoveryKey::generate();
    const auto user_bytes = crypto::random::uuid_v4();
    const auto other_user_bytes = crypto::random::uuid_v4();
    const std::span<const std::uint8_t, 16> user(user_bytes);
    const std::span<const std::uint8_t, 16> other_user(other_user_bytes);
    const Key32 cc = Key32::random();
    const auto k_rec = cr.k_rec(user);
    ASSERT_TRUE(k_rec);

    const auto wrap = key::wrap_cc(cc, *k_rec, user, 7);
    ASSERT_TRUE(wrap);
    // The whole wrap is 78 bytes; only its first 6 bytes are pinned here.
    ASSERT_EQ(wrap->size(), 78u);
    EXPECT_EQ(to_hex(std::span(*wrap).first(6)), "544b4c540106");  // "TKLT", version 1, type 6

    const auto back = key::unwrap_cc(*wrap, *k_rec, user, 7);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->ct_eq(cc.span()));

    // The same code typed again derives the same K_rec and opens the wrap.
    const auto retyped = RecoveryKey::parse(code_of(cr));
    ASSERT_TRUE(retyped);
    const auto k_rec_again = retyped->k_rec(user);
    ASSERT_TRUE(k_rec_again);
    EXPECT_TRUE(key::unwrap_cc(*wrap, *k_rec_again, user, 7));

    const auto other_code_k_rec = RecoveryKey::generate().k_rec(user);
    const auto same_code_other_user_k_rec = cr.k_rec(other_user);
    ASSERT_TRUE(other_code_k_rec && same_code_other_user_k_rec);
    Bytes tampered = *wrap;
    // Flips one bit beyond the 6-byte header. The test expects AeadAuth, so byte 40 must lie
    // within authenticated data.
    tampered[40] ^= 0x01;
    struct Case {
        const char* name;
        std::span<const std::uint8_t> wrap;
        const Key32& k_rec;
        std::span<const std::uint8_t, 16> user;
        std::uint32_t cr_version;
    };
    // Each mismatch gives the same AeadAuth error, whether it is in the key, the user, the version
    // or the ciphertext, so the error does not say which input was wrong.
    const Case cases[] = {
        {"another code", *wrap, *other_code_k_rec, user, 7},
        {"K_rec derived for another user", *wrap, *same_code_other_user_k_rec, user, 7},
        {"another user in the associated data", *wrap, *k_rec, other_user, 7},
        {"older version", *wrap, *k_rec, user, 6},
        {"newer version", *wrap, *k_rec, user, 8},
        {"altered ciphertext", tampered, *k_rec, user, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(key::unwrap_cc(c.wrap, c.k_rec, c.user, c.cr_version)), VaultError::AeadAuth);
    }
}

// Streaming a key or its visual form must print only the type names, never key bytes or code
// symbols.
TEST(RecoveryKey, DebugTextShowsNoSecret) {
    const RecoveryKey key = key_of(kFixedKey);
    const auto visual = key.visual();
    ASSERT_TRUE(visual);
    std::ostringstream os;
    os << key << ' ' << *visual;
    EXPECT_EQ(os.str(), "RecoveryKey CrVisual");
}

}  // namespace
}  // namespace vault_core::recovery
