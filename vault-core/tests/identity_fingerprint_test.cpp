/*
 * Tests parse_visual, which reads a typed 40-symbol fingerprint back into the 25 bytes that
 * fingerprint_display shows, and matches, which compares two such values. pack() builds the
 * expected bytes independently, and each parse result is compared with them in hex. The cases fix
 * which typing slips are forgiven and which texts are refused with Arg.
 */
#include "vault-core/src/identity/fingerprint.hpp"

#include "vault-core/src/hashes.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace vault_core::identity::fingerprint {
namespace {

using vault_test::to_hex;

// The symbol values 0..31, then 0..7: every symbol of the alphabet once.
constexpr std::string_view kAllSymbols = "01234 56789 ABCDE FGHJK MNPQR STVWX YZ012 34567";

// Packs 5-bit values most significant bit first, written out independently
// of the project's base-32 code.
Visual pack(std::string_view display) {
    // The display alphabet: 32 symbols with no I, L, O or U, so a symbol's index is its five-bit
    // value.
    const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    Visual out{};
    std::size_t bit = 0;
    for (char ch : display) {
        if (ch == ' ') continue;
        const auto value = alphabet.find(ch);
        // Writes five bits per symbol, most significant first, at a running bit position; 40
        // symbols fill 200 bits, the 25 bytes. For "01234 567" the bits 00000 00001 00010 00011
        // 00100 00101 00110 00111 give the bytes 00 44 32 14 C7.
        for (int i = 4; i >= 0; --i, ++bit) {
            if ((value >> i) & 1) out[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
    }
    return out;
}

std::string replace_all(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

std::string without(std::string text, char c) {
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
    return text;
}

TEST(Fingerprint, ParseVisualReadsWhatPeopleType) {
    const Visual bytes = pack(kAllSymbols);
    const std::string shown = hashes::fingerprint_display(bytes);
    // The display must reproduce the packed text exactly before it serves as the parse input.
    ASSERT_EQ(shown, kAllSymbols);
    std::string lower = shown;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return std::tolower(c); });
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"as displayed", shown, true},
        {"lower case", lower, true},
        {"no spaces", without(shown, ' '), true},
        {"dashes", replace_all(shown, ' ', '-'), true},
        {"underscores", replace_all(shown, ' ', '_'), true},
        {"separators anywhere", "0-1-2-3-4 5 6 7 8 9 -- ABCDEFGHJKMNPQRSTVWXYZ01234567", true},
        {"O typed for 0", replace_all(shown, '0', 'O'), true},
        {"o typed for 0", replace_all(shown, '0', 'o'), true},
        {"I typed for 1", replace_all(shown, '1', 'I'), true},
        {"i typed for 1", replace_all(shown, '1', 'i'), true},
        {"L typed for 1", replace_all(shown, '1', 'L'), true},
        {"l typed for 1", replace_all(shown, '1', 'l'), true},
        {"white space around", " \t\n" + shown + "\r\n ", true},
        {"Unicode white space around", "\u3000\u00a0" + shown + "\u2003", true},
        {"39 symbols", shown.substr(0, shown.size() - 1), false},
        {"41 symbols", shown + "0", false},
        {"41 symbols far past the end", shown + shown, false},
        {"a U", "U" + shown.substr(1), false},
        {"a u", "u" + shown.substr(1), false},
        {"an accented letter", "\u00c9" + shown.substr(1), false},
        {"a tab between groups", replace_all(shown, ' ', '\t'), false},
        {"a no-break space inside", shown.substr(0, 5) + "\u00a0" + shown.substr(6), false},
        {"other ASCII", "*" + shown.substr(1), false},
        {"ill-formed UTF-8 at the end", shown + "\xff", false},
        {"empty", "", false},
        {"only white space", " \t ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_visual(c.text);
        if (c.ok) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(to_hex(*got), to_hex(bytes));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), VaultError::Arg);
        }
    }
}

TEST(Fingerprint, DisplayedPrefixesReadBack) {
    for (std::uint8_t seed = 0; seed < 32; ++seed) {
        Id user{};
        user[0] = seed;
        // Only the first byte of ik and of sk is set; the other bytes stay zero.
        const std::array<std::uint8_t, 32> ik{seed}, sk{static_cast<std::uint8_t>(seed + 1)};
        const auto full = hashes::fingerprint(user, ik, sk);
        // The displayed part is the first 25 bytes of the 32-byte fingerprint.
        const std::span<const std::uint8_t, 25> prefix(full.data(), 25);
        const auto back = parse_visual(hashes::fingerprint_display(prefix)).value();
        EXPECT_TRUE(matches(back, prefix));
    }
}

TEST(Fingerprint, MatchesComparesAllBytes) {
    const Visual a = pack(kAllSymbols);
    // Flips the low bit of the first, a middle and the last byte; each flip alone must break the
    // match.
    for (std::size_t i : {0u, 12u, 24u}) {
        Visual b = a;
        b[i] ^= 0x01;
        EXPECT_FALSE(matches(a, b)) << i;
    }
    EXPECT_TRUE(matches(a, Visual(a)));
}

}  // namespace
}  // namespace vault_core::identity::fingerprint
