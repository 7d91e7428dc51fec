/*
 * Checks the key derivations against an independent Python computation and against their own input
 * rules. The first test sends fixed inputs to a script through stdin as name=hex lines. It reads
 * the script's name=hex output into a map and compares each derived key with its entry. The other
 * tests check that input keys of the wrong length are refused and that changing only the label
 * changes the key.
 */
#include "vault-core/src/derive.hpp"

#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace vault_core::derive {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Hex of a Key32's bytes, the same form the script prints.
std::string hex_of(const Key32& k) { return to_hex(k.span()); }

// HKDF written out from RFC 5869 with hmac (one output block), the subkey
// derivation as libsodium defines it (keyed BLAKE2b, subkey id as the
// little-endian salt, context as personalisation), and the token hash over
// its 64 hand-placed bytes.
constexpr const char* kIndependent = R"PY(
import sys, hashlib, hmac
v = {}
for line in sys.stdin.read().split():
    k, x = line.split('=')
    v[k] = bytes.fromhex(x)
def hkdf(salt, ikm, info):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b'\x01', hashlib.sha256).digest()
salt, ikm = v['salt'], v['ikm']
print('invite_token=' + hkdf(salt, ikm, b'tk1/kdf/invite-token').hex())
print('invite_mac=' + hkdf(salt, ikm, b'tk1/kdf/invite-mac').hex())
print('k_rec=' + hkdf(v['user'], ikm, b'tk1/kdf/recwrap').hex())
print('k_exp=' + hkdf(salt, ikm, b'tk1/kdf/export').hex())
k_local = hashlib.blake2b(b'', digest_size=32, key=v['cc'],
                          salt=(1).to_bytes(8, 'little') + bytes(8), person=b'tklocal1' + bytes(8))
print('k_local=' + k_local.hexdigest())
print('token_hash=' + hashlib.sha256(b'tk1/invite-token' + v['id'] + v['token']).hexdigest())
)PY";

TEST(KeyDerivation, MatchesIndependentImplementations) {
    const Bytes salt = from_hex("000102030405060708090a0b0c0d0e0f");
    const Bytes user = from_hex("f0e0d0c0b0a090807060504030201000");
    const Bytes ikm = from_hex("8899aabbccddeeff0011223344556677");
    const Bytes cc = from_hex("4f1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9");
    const Bytes id = from_hex("11111111222222223333333344444444");
    const Bytes token = from_hex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
    // Each value goes out as name=hex on its own line; the script splits on whitespace and then on
    // '=', so the order of the lines does not matter.
    std::string input = "salt=" + to_hex(salt) + "\nuser=" + to_hex(user) + "\nikm=" + to_hex(ikm) +
                        "\ncc=" + to_hex(cc) + "\nid=" + to_hex(id) + "\ntoken=" + to_hex(token) + "\n";
    std::map<std::string, std::string> want;
    std::istringstream out(vault_test::run_python(kIndependent, input));
    // Lines without '=' are skipped, and a name that appears twice keeps its last value.
    for (std::string line; std::getline(out, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) want[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Exactly six names must come back, one per derivation; otherwise the lookups below would
    // silently read empty strings.
    ASSERT_EQ(want.size(), 6u);

    // Salt, user id and invite id go in as fixed 16-byte spans, the sizes these derive functions
    // take.
    const std::span<const std::uint8_t, 16> s(salt.data(), 16), u(user.data(), 16), i(id.data(), 16);
    EXPECT_EQ(hex_of(invite_token(s, ikm).value()), want["invite_token"]);
    EXPECT_EQ(hex_of(invite_mac_key(s, ikm).value()), want["invite_mac"]);
    // k_rec is salted with the user id, matching the script's use of v['user'] where the other
    // HKDF keys use v['salt'].
    EXPECT_EQ(hex_of(k_rec(u, ikm).value()), want["k_rec"]);
    EXPECT_EQ(hex_of(k_exp(s, ikm).value()), want["k_exp"]);
    const Key32 cc_key = Key32::from_slice(cc).value();
    EXPECT_EQ(hex_of(k_local(cc_key)), want["k_local"]);
    // k_local is called a second time to show that the same CC always gives the same key.
    EXPECT_EQ(hex_of(k_local(cc_key)), want["k_local"]);
    EXPECT_EQ(to_hex(invite_token_hash(i, Key32::from_slice(token).value())), want["token_hash"]);
}

TEST(KeyDerivation, InputKeyMustBeSixteenBytes) {
    const std::array<std::uint8_t, 16> salt{};
    // Every ikm length other than 16 fails with Internal, both from hkdf directly and from k_rec.
    for (std::size_t len : {0u, 15u, 17u, 32u}) {
        const Bytes ikm(len, 0x42);
        auto k = hkdf(salt, ikm, kLabelRecWrap);
        ASSERT_FALSE(k.has_value()) << len;
        EXPECT_EQ(k.error(), VaultError::Internal) << len;
        EXPECT_EQ(k_rec(salt, ikm).error(), VaultError::Internal) << len;
    }
}

TEST(KeyDerivation, SameInputsSameKeyAndLabelSeparates) {
    const std::array<std::uint8_t, 16> salt{1};
    const Bytes ikm(16, 0x42);
    const Key32 a = hkdf(salt, ikm, "tk1/kdf/x").value();
    EXPECT_TRUE(a.ct_eq(hkdf(salt, ikm, "tk1/kdf/x").value().span()));
    // Salt and ikm stay fixed while the label's last character changes, and that alone must give a
    // different key.
    EXPECT_FALSE(a.ct_eq(hkdf(salt, ikm, "tk1/kdf/y").value().span()));
}

}  // namespace
}  // namespace vault_core::derive
