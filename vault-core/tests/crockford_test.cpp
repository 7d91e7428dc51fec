/*
 * Tests the Crockford base32 codec. value maps one symbol byte to its alphabet index, encode_into
 * writes a fixed number of symbols from the leading bits of a byte span, and decode_into fills a
 * byte span from symbols. Encoding is checked against Python's RFC 4648 encoder with its alphabet
 * swapped, and against known values. Decoding is checked by round trips and by a table of
 * refusals, each naming the 1-based position of the offending symbol. Both calls refuse when the
 * symbol count and byte count disagree on bits. A refused encode leaves its output untouched,
 * while decode zeroes its output first and leaves it zeroed on failure.
 */
#include "vault-core/src/crockford.hpp"

#include "vault-core/src/crypto/random.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vault_core::crockford {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Copies the symbol bytes into a string, so results compare against text and print readably when a
// check fails.
std::string as_text(std::span<const std::uint8_t> symbols) { return {symbols.begin(), symbols.end()}; }

TEST(Crockford, ValueKnowsExactlyTheAlphabet) {
    int accepted = 0;
    // Every byte value is probed, so an extra symbol or a wrong index is caught as well as a
    // missing one.
    for (int b = 0; b < 256; ++b) {
        const auto v = value(static_cast<std::uint8_t>(b));
        const auto at = kAlphabet.find(static_cast<char>(b));
        if (at == std::string_view::npos) {
            EXPECT_FALSE(v.has_value()) << "byte " << b;
        } else {
            ASSERT_TRUE(v.has_value()) << "byte " << b;
            EXPECT_EQ(*v, at);
            ++accepted;
        }
    }
    // The alphabet has 32 distinct symbols, one for each 5-bit value.
    EXPECT_EQ(accepted, 32);
    // The look-alikes and lower case are folded by callers, never here.
    for (char c : std::string_view("ILOUilouaz\xff")) EXPECT_FALSE(value(static_cast<std::uint8_t>(c))) << c;
}

// RFC 4648 base32 has the same bit order with another alphabet, so Python's
// encoder with the alphabet swapped is an independent reference.
TEST(Crockford, EncodeMatchesPythonBase32) {
    std::vector<Bytes> inputs = {from_hex(""), from_hex("00"), from_hex("ff"), from_hex("0000000000"),
                                 from_hex("ffffffffff"), from_hex("8421084210")};
    // Lengths 1 to 26 cover every remainder of bits against 5, several times over.
    for (std::size_t len = 1; len <= 26; ++len) {
        const auto r = crypto::random::bytes32();
        inputs.emplace_back(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(len));
    }
    std::string input;
    // The 'x' prefix keeps even the empty input a token that split() still yields, and the script
    // strips it again with line[1:].
    for (const auto& b : inputs) input += "x" + to_hex(b) + "\n";
    // b32encode pads to whole 8-symbol groups, so the script cuts its output to len*8/5 symbols,
    // the floor that encode_into produces; 2 bytes give 16 bits and so 3 symbols.
    const std::string script = R"PY(
import sys, base64
tr = str.maketrans('ABCDEFGHIJKLMNOPQRSTUVWXYZ234567', '0123456789ABCDEFGHJKMNPQRSTVWXYZ')
for line in sys.stdin.read().split():
    b = bytes.fromhex(line[1:])
    print(base64.b32encode(b).decode().rstrip('=').translate(tr)[:len(b) * 8 // 5] + '.')
)PY";
    std::istringstream out(vault_test::run_python(script, input));
    for (const auto& b : inputs) {
        std::string want;
        ASSERT_TRUE(std::getline(out, want));
        want.pop_back();  // the '.' that keeps empty lines
        // The symbol count is the floor of bits over 5: a 5-byte input gives 8 symbols and a
        // 26-byte input gives 41.
        std::vector<std::uint8_t> symbols(b.size() * 8 / 5, 0);
        ASSERT_TRUE(encode_into(b, symbols)) << to_hex(b);
        EXPECT_EQ(as_text(symbols), want) << to_hex(b);
    }
}

TEST(Crockford, EncodeKnownValuesAndLimits) {
    std::vector<std::uint8_t> out(8, '?');
    // 0x8421084210 is the bit pattern 10000 repeated eight times, and 16 is the index of G.
    ASSERT_TRUE(encode_into(from_hex("8421084210"), out));
    EXPECT_EQ(as_text(out), "GGGGGGGG");
    ASSERT_TRUE(encode_into(from_hex("ffffffffff"), out));
    EXPECT_EQ(as_text(out), "ZZZZZZZZ");
    // A shorter output takes only the leading bits.
    std::vector<std::uint8_t> two(2, '?');
    // 0x08 0x42 begins 00001 00001, so both symbols are index 1 and the remaining 6 bits are
    // dropped.
    ASSERT_TRUE(encode_into(from_hex("0842"), two));
    EXPECT_EQ(as_text(two), "11");

    // 9 symbols need 45 bits, 5 bytes hold 40: refused, output untouched.
    std::vector<std::uint8_t> nine(9, '?');
    EXPECT_EQ(encode_into(from_hex("ffffffffff"), nine), fail(VaultError::Internal));
    EXPECT_EQ(as_text(nine), "?????????");
    std::vector<std::uint8_t> one(1, '?');
    // Even one symbol needs 5 bits, which an empty input cannot supply, while zero symbols from
    // zero bytes succeed.
    EXPECT_EQ(encode_into({}, one), fail(VaultError::Internal));
    EXPECT_TRUE(encode_into({}, std::span<std::uint8_t>{}));
}

TEST(Crockford, DecodeRoundTripZeroesOutputFirst) {
    for (int i = 0; i < 50; ++i) {
        const auto r = crypto::random::bytes32();
        Bytes payload(r.begin(), r.begin() + 18);
        // 18 bytes are 144 bits and 28 symbols carry 140, so only the top 4 bits of the last byte
        // survive the round trip.
        payload[17] &= 0xF0;  // bits past the 28th symbol are not carried
        std::vector<std::uint8_t> symbols(28);
        ASSERT_TRUE(encode_into(payload, symbols));
        Bytes back(18, 0xA5);  // stale bytes must not leak into the result
        ASSERT_TRUE(decode_into(symbols, back));
        EXPECT_EQ(to_hex(back), to_hex(payload));
    }
    Bytes out(2, 0xFF);
    // Decoding no symbols into two bytes still yields zeros, which shows the output is cleared
    // even when nothing is decoded.
    ASSERT_TRUE(decode_into({}, out));
    EXPECT_EQ(to_hex(out), "0000");
}

TEST(Crockford, DecodeRefusals) {
    struct Case {
        const char* name;
        std::string symbols;
        std::size_t out_len;
        std::uint32_t position;
    };
    // Positions count from 1, and the first bad symbol is the one reported. With too many symbols,
    // the position is the first symbol whose bits overflow the output: 28 symbols need 140 bits
    // but 17 bytes hold only 136.
    const Case cases[] = {
        {"lower case", "00a0", 4, 3},
        {"look-alike I", "I000", 4, 1},
        {"letter U", "000U", 4, 4},
        {"hyphen", "00-0", 4, 3},
        {"non-ASCII byte", "0\xff", 4, 2},
        {"first of two bad symbols", "0U*0", 4, 2},
        // 2 symbols are 10 bits; a single byte holds 8.
        {"bits past one byte", "00", 1, 2},
        {"29th symbol into 18 bytes", std::string(29, '0'), 18, 29},
        {"28 symbols into 17 bytes", std::string(28, 'Z'), 17, 28},
        {"empty output", "0", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0x5A fill makes an untouched or half-written output visible, because the check below
        // expects all zeros.
        Bytes out(c.out_len, 0x5A);
        const auto bytes = vault_test::bytes_of(c.symbols);
        const auto r = decode_into(bytes, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), InvalidSymbol{c.position});
        // No partially decoded value is left behind.
        EXPECT_EQ(to_hex(out), std::string(2 * c.out_len, '0'));
    }
    // The exact fit: 28 symbols are 140 bits of 144.
    Bytes out(18);
    EXPECT_TRUE(decode_into(vault_test::bytes_of(std::string(28, 'Z')), out));
    // 140 set bits fill 17 bytes with ff and the top half of the 18th byte.
    EXPECT_EQ(to_hex(out), std::string(34, 'f') + "f0");
}

}  // namespace
}  // namespace vault_core::crockford
