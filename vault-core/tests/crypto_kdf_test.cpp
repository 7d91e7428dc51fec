/*
 * Checks the key-derivation layer against outside references. The general OpenSSL HKDF-SHA256
 * extract and expand in crypto::ffi are checked against RFC 5869 vectors. The fixed-size kdf
 * wrappers for a 16-byte salt and key are checked against python3-cryptography, and
 * kdf_derive_from_key against keyed BLAKE2b from hashlib. Each Python reference reads its cases
 * from stdin as text and prints one hex result per case, which the test reads back in case order
 * with operator>>.
 */
#include "vault-core/src/crypto/kdf.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vault-core/src/crypto/ffi.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace vault_core {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::run_python;
using vault_test::to_hex;

// The range is half-open: range(0x00, 0x0d) yields the 13 bytes 00 through 0c.
Bytes range(int from, int to) {
    Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

// RFC 5869 appendix A.1 to A.3 (SHA-256), intermediate PRK included, through
// the general OpenSSL layer the fixed-size wrappers sit on.
TEST(Hkdf, Rfc5869Vectors) {
    struct Vector {
        const char* name;
        Bytes ikm, salt, info;
        std::size_t length;
        const char *prk, *okm;
    };
    // A.3 passes empty salt and info spans.
    const std::vector<Vector> vectors = {
        {"A.1", Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"A.3", Bytes(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        // The PRK is checked on its own, so a failure shows whether extract or expand went wrong.
        std::array<std::uint8_t, 32> prk{};
        crypto::ffi::openssl_hkdf_sha256_extract(prk, v.salt, v.ikm);
        EXPECT_EQ(to_hex(prk), v.prk);
        Bytes okm(v.length);
        // Expand returns a status because its output length is bounded; 42 and 82 bytes are within
        // that bound.
        ASSERT_TRUE(crypto::ffi::openssl_hkdf_sha256_expand(okm, v.info, prk).has_value());
        EXPECT_EQ(to_hex(okm), v.okm);
    }
}

// The vault's shape (16-byte salt and input key, a text label, 32 bytes out)
// against python3-cryptography's HKDF.
TEST(Hkdf, FixedSizeWrappersMatchPythonCryptography) {
    struct Case {
        Bytes salt, ikm;
        std::string label;
    };
    // The first two cases share salt and key and differ only in label, and the last case has an
    // empty label.
    const std::vector<Case> cases = {
        {from_hex("00112233445566778899aabbccddeeff"), from_hex("0f0e0d0c0b0a09080706050403020100"), "tk1/kdf/recwrap"},
        {from_hex("00112233445566778899aabbccddeeff"), from_hex("0f0e0d0c0b0a09080706050403020100"), "tk1/kdf/export"},
        {Bytes(16, 0), Bytes(16, 0xff), "tk1/kdf/invite-token"},
        {Bytes(16, 0x42), Bytes(16, 0x42), ""},
    };
    std::string input;
    // Each line ends in '|', which the script drops with line[:-1]. split(" ", 2) then keeps
    // everything after the second space as the label.
    for (const auto& c : cases) input += to_hex(c.salt) + " " + to_hex(c.ikm) + " " + c.label + "|\n";
    const std::string out = run_python(R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
for line in sys.stdin.read().splitlines():
    salt, ikm, label = line[:-1].split(" ", 2)
    okm = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes.fromhex(salt), info=label.encode()).derive(bytes.fromhex(ikm))
    print(okm.hex())
)",
                                       input);
    std::istringstream lines(out);
    std::set<std::string> distinct;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string expected;
        // Results arrive in case order, one hex token per line.
        lines >> expected;
        std::array<std::uint8_t, 32> prk{};
        std::array<std::uint8_t, 32> okm{};
        // The spans are fixed at 16 elements, the size the wrappers take.
        crypto::kdf::hkdf_sha256_extract(prk, std::span<const std::uint8_t, 16>(c.salt.data(), 16),
                                 std::span<const std::uint8_t, 16>(c.ikm.data(), 16));
        crypto::kdf::hkdf_sha256_expand(okm, c.label, prk);
        EXPECT_EQ(to_hex(okm), expected);
        distinct.insert(to_hex(okm));
    }
    // All four outputs must differ; the first two show that the label alone changes the derived
    // key.
    EXPECT_EQ(distinct.size(), cases.size());
}

// crypto_kdf_derive_from_key is keyed BLAKE2b with the subkey id (little
// endian) as salt and the context as personalisation; hashlib is the reference.
TEST(SubkeyDerivation, MatchesKeyedBlake2b) {
    // Bytes 0x20 through 0x3f form the 32-byte master key.
    const Key32 master = *Key32::from_slice(range(0x20, 0x40));
    struct Case {
        std::uint64_t id;
        const char* context;
    };
    // The last id has a different value in every byte, so a wrong byte order in the salt would
    // show.
    const std::vector<Case> cases = {{1, "tklocal1"}, {2, "tklocal1"}, {1, "otherctx"}, {0x0102030405060708ULL, "tklocal1"}};
    std::string input = to_hex(master.span());
    // After the hex key come tokens of the form "id:context", which the script splits on
    // whitespace.
    for (const auto& c : cases) input += " " + std::to_string(c.id) + ":" + c.context;
    // The salt is the id as 8 little-endian bytes padded with 8 zeros, and the personalisation is
    // the 8-byte context padded the same way, so both are 16 bytes.
    const std::string out = run_python(R"(
import sys, hashlib
key, *items = sys.stdin.read().split()
for item in items:
    i, ctx = item.split(":")
    h = hashlib.blake2b(b"", digest_size=32, key=bytes.fromhex(key),
                        salt=int(i).to_bytes(8, "little") + bytes(8), person=ctx.encode() + bytes(8))
    print(h.hexdigest())
)",
                                       input);
    std::istringstream lines(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.context);
        std::string expected;
        lines >> expected;
        std::array<std::uint8_t, 32> subkey{};
        // The span takes exactly 8 characters of the context and leaves out the terminating NUL;
        // every context here is 8 characters long.
        crypto::kdf::kdf_derive_from_key(subkey, c.id, std::span<const char, 8>(c.context, 8), master);
        EXPECT_EQ(to_hex(subkey), expected);
    }
}

}  // namespace
}  // namespace vault_core
