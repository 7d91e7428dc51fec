/*
 * Checks the domain-separated hashes against messages that a separate Python script builds field
 * by field and hashes with 32-byte BLAKE2b. It then pins the edge rules of the pairing code, the
 * fingerprint display, the notification id and the grant-set hash. Each message starts with a
 * two-byte big-endian domain length, the ASCII domain and a version byte, followed by fixed-width
 * fields. The script reads name=hex lines on stdin and prints name=value lines, which the test
 * compares one by one. The grant-set cases also fix which refusal wins when two apply.
 */
#include "vault-core/src/hashes.hpp"

#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vault_core::hashes {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Builds repeatable test bytes: entry i is seed + 31 * i reduced mod 256, so seed 1 gives 1, 32,
// 63, 94 and so on, and different seeds give different arrays of the same size.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t seed) {
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed + i * 31);
    return a;
}

// The messages are laid out by hand from the published byte tables and
// hashed with hashlib, so a field out of place or a wrong domain fails.
constexpr const char* kIndependent = R"PY(
import sys, hashlib
v = {}
for line in sys.stdin.read().split():
    k, x = line.split('=')
    v[k] = bytes.fromhex(x)
def hdr(domain):
    d = domain.encode('ascii')
    return len(d).to_bytes(2, 'big') + d + b'\x01'
def b2(m):
    return hashlib.blake2b(m, digest_size=32).digest()
u, dev, pk, nn, na = v['user'], v['device'], v['pk'], v['nn'], v['na']
code_msg = hdr('tk1/hash/device-code') + u + dev + pk + nn + na
assert len(code_msg) == 151
h = b2(code_msg)
print('device_code=' + h.hex())
print('device_code_text=%06d' % (int.from_bytes(h[:4], 'big') % 1000000))
commit_msg = hdr('tk1/hash/device-commit') + u + dev + pk + nn
assert len(commit_msg) == 121
print('device_commit=' + b2(commit_msg).hex())
fp_msg = hdr('tk1/hash/fingerprint') + u + v['ik'] + v['sk']
assert len(fp_msg) == 103
fp = b2(fp_msg)
print('fingerprint=' + fp.hex())
n = int.from_bytes(fp[:25], 'big')
alphabet = '0123456789ABCDEFGHJKMNPQRSTVWXYZ'
syms = ''.join(alphabet[(n >> (200 - 5 * (k + 1))) & 31] for k in range(40))
print('fingerprint_display=' + ' '.join(syms[i:i + 5] for i in range(0, 40, 5)).replace(' ', '_'))
notif_msg = hdr('tk1/hash/notif-id') + v['doc'] + (86400).to_bytes(4, 'big')
assert len(notif_msg) == 40
nh = b2(notif_msg)
print('notif=' + nh.hex())
print('notif_text=' + nh[:16].hex())
gs = hdr('tk1/hash/grant-set') + v['persona'] + (7).to_bytes(4, 'big')
items = [(v['g1'], v['r1'] + v['s1']), (v['g2'], v['r2'] + v['s2'])]
gs += len(items).to_bytes(2, 'big')
for _, body in sorted(items):
    gs += len(body).to_bytes(4, 'big') + body
print('grant_set=' + b2(gs).hex())
empty = hdr('tk1/hash/grant-set') + v['persona'] + (7).to_bytes(4, 'big') + b'\x00\x00'
assert len(empty) == 43
print('grant_set_empty=' + b2(empty).hex())
)PY";

// The lengths the script asserts follow from the layout. The device-code message is 2 + 20 domain
// bytes + 1 + 16 + 16 + 32 + 32 + 32 = 151. The commit message drops the 32-byte na and has a
// 22-byte domain, which gives 121. The pairing text is the first four hash bytes read big-endian,
// taken mod 1000000 and zero-padded to six digits.
TEST(DomainHashes, MatchHandBuiltMessagesHashedIndependently) {
    const auto user = filled<16>(1), device = filled<16>(2), doc = filled<16>(3), persona = filled<16>(4);
    const auto pk = filled<32>(5), nn = filled<32>(6), na = filled<32>(7), ik = filled<32>(8), sk = filled<32>(9);
    auto g1 = filled<16>(10), g2 = filled<16>(11);
    // Fixing the first byte fixes the order whatever filled() puts after it, so the grants vector
    // built below is already ascending.
    g1[0] = 0x10;  // g1 sorts before g2
    g2[0] = 0x20;
    // r1 is six bytes and r2 one, so the length-prefixed bodies (record plus 64-byte signature)
    // are 70 and 65 bytes.
    const Bytes r1 = from_hex("0011" "deadbeef"), r2 = from_hex("aa");
    const auto s1 = filled<64>(12), s2 = filled<64>(13);

    std::string input;
    // Adds one name=hex line per input; the script splits stdin on white space and each pair on
    // '='.
    auto put = [&input](const char* name, std::span<const std::uint8_t> b) {
        input += std::string(name) + "=" + to_hex(b) + "\n";
    };
    put("user", user), put("device", device), put("doc", doc), put("persona", persona), put("pk", pk);
    put("nn", nn), put("na", na), put("ik", ik), put("sk", sk), put("g1", g1), put("g2", g2);
    put("r1", r1), put("r2", r2), put("s1", s1), put("s2", s2);
    // Stops here if the script printed nothing.
    auto want = vault_test::parse_lines(vault_test::run_python(kIndependent, input));
    ASSERT_FALSE(want.empty());

    const DeviceCode code = device_code(user, device, pk, nn, na);
    EXPECT_EQ(to_hex(code.hash), want["device_code"]);
    EXPECT_EQ(code.code, want["device_code_text"]);
    EXPECT_EQ(to_hex(device_commit(user, device, pk, nn)), want["device_commit"]);

    const Hash32 fp = fingerprint(user, ik, sk);
    EXPECT_EQ(to_hex(fp), want["fingerprint"]);
    // The script prints the grouping spaces as underscores; they are put back here before
    // comparing with the project's text.
    std::string display = want["fingerprint_display"];
    std::replace(display.begin(), display.end(), '_', ' ');
    // Only the first 25 of the 32 fingerprint bytes are shown: 200 bits, read as 40 five-bit
    // symbols.
    EXPECT_EQ(fingerprint_display(std::span<const std::uint8_t, 32>(fp).first<25>()), display);

    // The offset 86400 enters the message as four big-endian bytes after the 16-byte doc id, for 2
    // + 17 + 1 + 16 + 4 = 40 bytes.
    const NotifId notif = notif_id(doc, 86400);
    EXPECT_EQ(to_hex(notif.hash), want["notif"]);
    EXPECT_EQ(notif.id, want["notif_text"]);

    // Passed in grantee order; the records differ in length, so a swapped
    // length or a missing signature changes the hash.
    const std::vector<GrantSetEntry> grants = {{g1, r1, s1}, {g2, r2, s2}};
    EXPECT_EQ(to_hex(grant_set_hash_of(persona, 7, grants).value()), want["grant_set"]);
    // An empty list still hashes: persona, the four-byte value 7 and a zero two-byte count, 43
    // bytes in all.
    EXPECT_EQ(to_hex(grant_set_hash_of(persona, 7, {}).value()), want["grant_set_empty"]);
}

// Each row gives the first four hash bytes. For ffffffff, 4294967295 mod 1000000 = 967295.
// 000f4240 is exactly 1000000, which wraps to 000000.
TEST(DomainHashes, PairingCodeTable) {
    struct Case {
        std::string first_four_hex;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"00000000", "000000"}, {"ffffffff", "967295"}, {"00000001", "000001"},
        {"000f423f", "999999"}, {"000f4240", "000000"}, {"0001e240", "123456"},
    };
    for (const auto& c : cases) {
        Hash32 h{};
        const Bytes head = from_hex(c.first_four_hex);
        std::copy(head.begin(), head.end(), h.begin());
        std::fill(h.begin() + 4, h.end(), 0xFF);  // later bytes must not count
        EXPECT_EQ(pairing_code(h), c.code) << c.first_four_hex;
    }
}

// device_commit hashes under its own domain and without na, so its result must differ from the
// device code's hash for the same user, device, pk and nn.
TEST(DomainHashes, DeviceCommitIsSeparatedFromDeviceCode) {
    const auto user = filled<16>(1), device = filled<16>(2);
    const auto pk = filled<32>(5), nn = filled<32>(6), na = filled<32>(7);
    EXPECT_NE(device_commit(user, device, pk, nn), device_code(user, device, pk, nn, na).hash);
}

// Covers two fixed inputs (all zero, all 0xFF) and 40 seeded ones. Eight groups of five symbols
// with seven single spaces make 47 characters, with the spaces at indexes 5, 11, ..., 41, where (i
// + 1) % 6 == 0. Symbol value 0 prints as '0' and 31 as 'Z'.
TEST(DomainHashes, DisplayShapeAndAlphabet) {
    std::vector<std::array<std::uint8_t, 25>> inputs = {{}, {}};
    inputs[1].fill(0xFF);
    for (std::uint8_t seed = 0; seed < 40; ++seed) inputs.push_back(filled<25>(seed));
    for (const auto& in : inputs) {
        const std::string d = fingerprint_display(in);
        ASSERT_EQ(d.size(), 47u);
        for (std::size_t i = 0; i < d.size(); ++i) {
            const bool space_here = (i + 1) % 6 == 0;
            EXPECT_EQ(d[i] == ' ', space_here) << d << " at " << i;
            EXPECT_EQ(std::string_view("ILOU").find(d[i]), std::string_view::npos) << d;
        }
    }
    EXPECT_EQ(fingerprint_display(inputs[0]), "00000 00000 00000 00000 00000 00000 00000 00000");
    EXPECT_EQ(fingerprint_display(inputs[1]), "ZZZZZ ZZZZZ ZZZZZ ZZZZZ ZZZZZ ZZZZZ ZZZZZ ZZZZZ");
}

TEST(DomainHashes, NotifIdTextIsLowerHex) {
    // The offsets include 0 and the largest uint32; the id text must be the first 16 hash bytes in
    // hex.
    for (std::uint32_t offset : {0u, 1u, 3600u, 0xFFFFFFFFu}) {
        const NotifId n = notif_id(filled<16>(static_cast<std::uint8_t>(offset)), offset);
        EXPECT_EQ(n.id, to_hex(std::span<const std::uint8_t>(n.hash).first(16)));
    }
}

// A duplicate or a descending grantee fails with CanonOrder, so the order must be strictly
// ascending.
TEST(DomainHashes, GrantSetRefusals) {
    const auto persona = filled<16>(4);
    const auto sig = filled<64>(1);
    const Bytes rec = from_hex("01");
    Id a{}, b{};
    a[15] = 1;
    b[15] = 2;
    struct Case {
        const char* name;
        std::vector<GrantSetEntry> grants;
        VaultError expected;
    };
    const std::vector<Case> cases = {
        {"same grantee twice", {{a, rec, sig}, {a, rec, sig}}, VaultError::CanonOrder},
        {"descending grantees", {{b, rec, sig}, {a, rec, sig}}, VaultError::CanonOrder},
    };
    for (const auto& c : cases) {
        auto h = grant_set_hash_of(persona, 1, c.grants);
        ASSERT_FALSE(h.has_value()) << c.name;
        EXPECT_EQ(h.error(), c.expected) << c.name;
    }

    // A record whose length with the signature needs more than 32 bits;
    // inaccessible memory proves it is refused before being read.
    constexpr std::size_t kLen = (std::size_t{1} << 32) - 63;
    void* region = mmap(nullptr, kLen, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(region), kLen);
    const std::vector<GrantSetEntry> big = {{a, huge, sig}};
    EXPECT_EQ(grant_set_hash_of(persona, 1, big).error(), VaultError::Arg);
    // The order error still comes first.
    const std::vector<GrantSetEntry> big_unsorted = {{b, rec, sig}, {a, huge, sig}};
    // When both the order error and the oversized record apply, the expected error is CanonOrder,
    // not Arg.
    EXPECT_EQ(grant_set_hash_of(persona, 1, big_unsorted).error(), VaultError::CanonOrder);
    munmap(region, kLen);
}

}  // namespace
}  // namespace vault_core::hashes
