/*
 * Tests the type-4 and type-5 sealed envelopes. Each is a six-byte header (four magic bytes,
 * envelope version, type) followed by a NaCl sealed box whose plaintext is a domain header, the
 * context ids and a 32-byte key. Good envelopes come from seal_cp_grant and seal_cc_device.
 * Hostile ones come from editing those bytes with changed, or from sealing a hand-laid plaintext
 * with seal_raw built from header_bytes, cp_plain and cc_plain. The table rows fix which error
 * each open reports, so the order of the checks is part of what is tested, and a PyNaCl script
 * checks the byte layout in both directions.
 */
#include "vault-core/src/envelope/sealed.hpp"

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace vault_core::envelope::sealed {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Fills every byte with seed * 13 + i, truncated to 8 bits, so each seed gives a distinct,
// repeatable id; seed 1 gives 13, 14, 15 and so on.
Id id(std::uint8_t seed) {
    Id a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed * 13 + i);
    return a;
}

// Persona id(1), grantee id(2), cp_version 3, Manager; the PyNaCl script expects cp_version as
// four big-endian bytes and Manager as role byte 2.
const CpGrantContext kGrant{id(1), id(2), 3, Role::Manager};
// User id(3) and device id(4), the context bound into every type-5 envelope in these tests.
const CcDeviceContext kDevice{id(3), id(4)};

// A type-4 or type-5 envelope around a plaintext laid out by hand, to reach
// the checks that only a faulty or hostile sealer could trigger.
Bytes seal_raw(std::uint8_t type, const BoxKeyPair& to, const Bytes& plain) {
    // The box goes straight to assemble for its header, skipping the sealers' own layout; the
    // dereference assumes box_seal succeeds.
    return assemble(type, *crypto::primitives::box_seal(to.public_key(), plain));
}

Bytes header_bytes(std::string_view domain, std::uint8_t version) {
    // Two-byte big-endian domain length, then the domain, then the message version: a 17-byte
    // domain gives 0x00 0x11, the 17 bytes and the version, 20 bytes in all.
    Bytes b{static_cast<std::uint8_t>(domain.size() >> 8), static_cast<std::uint8_t>(domain.size())};
    b.insert(b.end(), domain.begin(), domain.end());
    b.push_back(version);
    return b;
}

// Same order the script checks: header, persona, grantee, cp_version 3 as four big-endian bytes,
// one role byte, then 32 bytes of 0x42 in the key's place; with the real domain that is 20 + 16 +
// 16 + 4 + 1 + 32 = 89 bytes. Taking role as a raw byte lets out-of-range roles be sealed.
Bytes cp_plain(std::string_view domain, std::uint8_t version, std::uint8_t role) {
    Bytes b = header_bytes(domain, version);
    b.insert(b.end(), kGrant.persona_id.begin(), kGrant.persona_id.end());
    b.insert(b.end(), kGrant.grantee_user_id.begin(), kGrant.grantee_user_id.end());
    b.insert(b.end(), {0, 0, 0, 3, role});
    b.resize(b.size() + 32, 0x42);
    return b;
}

// Header, user id, device id and 32 bytes of 0x24; with the 18-byte real domain that is 21 + 16 +
// 16 + 32 = 85 bytes, the length the script asserts.
Bytes cc_plain(std::string_view domain, std::uint8_t version) {
    Bytes b = header_bytes(domain, version);
    b.insert(b.end(), kDevice.user_id.begin(), kDevice.user_id.end());
    b.insert(b.end(), kDevice.device_id.begin(), kDevice.device_id.end());
    b.resize(b.size() + 32, 0x24);
    return b;
}

// Takes the bytes by value, so each row edits its own copy and the good envelope stays intact for
// the rows after it.
Bytes changed(Bytes b, const std::function<void(Bytes&)>& change) {
    change(b);
    return b;
}

// Both sizes are fixed: 6 header bytes, 48 bytes of sealed-box overhead and the plaintext, so 6 +
// 48 + 89 = 143 for a grant and 6 + 48 + 85 = 139 for a device key.
TEST(SealedEnvelope, FixedSizesAndRoundTrip) {
    const BoxKeyPair grantee = BoxKeyPair::generate();
    const Key32 cp = Key32::random();
    const Bytes a = *seal_cp_grant(grantee.public_key(), kGrant, cp);
    const Bytes b = *seal_cp_grant(grantee.public_key(), kGrant, cp);
    EXPECT_EQ(a.size(), 143u);
    EXPECT_EQ(b.size(), 143u);
    EXPECT_NE(a, b);  // fresh ephemeral key each time
    // Magic, envelope version 1, type 4.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 6), (Bytes{'T', 'K', 'L', 'T', 1, 4}));
    for (const Bytes* env : {&a, &b}) {
        auto opened = open_cp_grant(*env, grantee, kGrant);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // The opened key must equal the sealed one, compared through ct_eq.
        EXPECT_TRUE(opened->ct_eq(cp.span()));
    }

    const BoxKeyPair device = BoxKeyPair::generate();
    const Key32 cc = Key32::random();
    const Bytes c = *seal_cc_device(device.public_key(), kDevice, cc);
    EXPECT_EQ(c.size(), 139u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 6), (Bytes{'T', 'K', 'L', 'T', 1, 5}));
    auto opened = open_cc_device(c, device, kDevice);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->ct_eq(cc.span()));

    // check_header accepts real envelopes under their own types; the refusals are covered by
    // CheckHeaderTakesOnlySealedTypes.
    EXPECT_TRUE(check_header(a, 4).has_value());
    EXPECT_TRUE(check_header(c, 5).has_value());
}

// Several rows break two things at once so the reported error shows which check runs first: a
// length far too short beats a bad magic, version beats type, type beats an exact-size mismatch,
// and then come box authentication and the grant context.
TEST(SealedEnvelope, CpGrantChecksInOrder) {
    const BoxKeyPair grantee = BoxKeyPair::generate();
    const BoxKeyPair stranger = BoxKeyPair::generate();
    const Bytes good = *seal_cp_grant(grantee.public_key(), kGrant, Key32::random());
    // A genuine device envelope sealed to the same key pair, so only its type and size differ from
    // what open_cp_grant wants.
    const Bytes cc = *seal_cc_device(grantee.public_key(), kDevice, Key32::random());
    // Copies kGrant and applies one edit, giving the context the opener expects rather than the
    // one that was sealed.
    auto with_context = [](std::function<void(CpGrantContext&)> change) {
        CpGrantContext c = kGrant;
        change(c);
        return c;
    };
    struct Row {
        const char* name;
        Bytes envelope;
        const BoxKeyPair* opener;
        CpGrantContext expected_context;
        VaultError expected;
    };
    // The last four rows show that for type 4, a bad role byte, domain or message version inside
    // the opened plaintext is reported as GrantContext, not as a canonical-encoding error. Each
    // replacement domain has the real one's length, so the envelope stays at 143 bytes and passes
    // the size check.
    const std::vector<Row> rows = {
        {"53 bytes with a wrong magic", changed(good, [](Bytes& b) { b.resize(53); b[0] = 0; }), &grantee, kGrant,
         VaultError::EnvLength},
        {"142 bytes", changed(good, [](Bytes& b) { b.pop_back(); }), &grantee, kGrant, VaultError::EnvLength},
        {"144 bytes", changed(good, [](Bytes& b) { b.push_back(0); }), &grantee, kGrant, VaultError::EnvLength},
        {"wrong magic", changed(good, [](Bytes& b) { b[1] = 'x'; }), &grantee, kGrant, VaultError::EnvMagic},
        {"version 0", changed(good, [](Bytes& b) { b[4] = 0; b[5] = 9; }), &grantee, kGrant,
         VaultError::EnvVersion},
        {"version 2", changed(good, [](Bytes& b) { b[4] = 2; b[5] = 9; }), &grantee, kGrant,
         VaultError::EnvVersionFuture},
        {"a type-5 envelope (type before size)", cc, &grantee, kGrant, VaultError::EnvType},
        {"type 4 header at 142 bytes after a wrong type", changed(good, [](Bytes& b) { b[5] = 3; b.pop_back(); }),
         &grantee, kGrant, VaultError::EnvType},
        {"another recipient", good, &stranger, kGrant, VaultError::AeadAuth},
        {"changed box byte", changed(good, [](Bytes& b) { b[80] ^= 4; }), &grantee, kGrant, VaultError::AeadAuth},
        {"other cp_version", good, &grantee, with_context([](auto& c) { c.cp_version = 4; }),
         VaultError::GrantContext},
        {"viewer instead of manager", good, &grantee, with_context([](auto& c) { c.role = Role::Viewer; }),
         VaultError::GrantContext},
        {"other persona", good, &grantee, with_context([](auto& c) { c.persona_id[0] ^= 1; }),
         VaultError::GrantContext},
        {"other grantee", good, &grantee, with_context([](auto& c) { c.grantee_user_id[15] ^= 1; }),
         VaultError::GrantContext},
        {"role byte 0", seal_raw(4, grantee, cp_plain(kDomainCpGrant, 1, 0)), &grantee, kGrant,
         VaultError::GrantContext},
        {"role byte 4", seal_raw(4, grantee, cp_plain(kDomainCpGrant, 1, 4)), &grantee, kGrant,
         VaultError::GrantContext},
        {"other domain", seal_raw(4, grantee, cp_plain("tk1/seal/cp-grans", 1, 2)), &grantee, kGrant,
         VaultError::GrantContext},
        {"message version 2", seal_raw(4, grantee, cp_plain(kDomainCpGrant, 2, 2)), &grantee, kGrant,
         VaultError::GrantContext},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row is opened with its own key pair and expected context, so recipient and context
        // rows reuse the unchanged good envelope.
        auto r = open_cp_grant(row.envelope, *row.opener, row.expected_context);
        // ASSERT_FALSE ends the test before error() would be read from a result that holds a
        // value.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.expected);
    }
    // The hand-built plaintext itself is well formed.
    EXPECT_TRUE(open_cp_grant(seal_raw(4, grantee, cp_plain(kDomainCpGrant, 1, 2)), grantee, kGrant).has_value());
}

// Unlike the grant, the device open reports plaintext faults by kind: CanonDomain, CanonVersion
// and CanonTruncated, with a wrong user or device as DevauthContext.
TEST(SealedEnvelope, CcDeviceChecksInOrder) {
    const BoxKeyPair device = BoxKeyPair::generate();
    const BoxKeyPair stranger = BoxKeyPair::generate();
    const Bytes good = *seal_cc_device(device.public_key(), kDevice, Key32::random());
    // A type-4 envelope to the same device key, refused by type.
    const Bytes cp = *seal_cp_grant(device.public_key(), kGrant, Key32::random());
    Bytes long_domain = cc_plain(kDomainCcDevice, 1);
    // The high length byte turns the declared domain length into 0xFF00 + 18 = 65298 bytes, far
    // past the 85-byte plaintext.
    long_domain[0] = 0xFF;  // a domain length running past the end
    struct Row {
        const char* name;
        Bytes envelope;
        const BoxKeyPair* opener;
        CcDeviceContext expected_context;
        VaultError expected;
    };
    const std::vector<Row> rows = {
        {"53 bytes", changed(good, [](Bytes& b) { b.resize(53); }), &device, kDevice, VaultError::EnvLength},
        {"138 bytes", changed(good, [](Bytes& b) { b.pop_back(); }), &device, kDevice, VaultError::EnvLength},
        {"wrong magic", changed(good, [](Bytes& b) { b[0] = 'X'; }), &device, kDevice, VaultError::EnvMagic},
        {"a type-4 envelope", cp, &device, kDevice, VaultError::EnvType},
        {"another recipient", good, &stranger, kDevice, VaultError::AeadAuth},
        {"other device", good, &device, CcDeviceContext{kDevice.user_id, id(9)}, VaultError::DevauthContext},
        {"other user", good, &device, CcDeviceContext{id(9), kDevice.device_id}, VaultError::DevauthContext},
        {"other domain", seal_raw(5, device, cc_plain("tk1/seal/cc-devicx", 1)), &device, kDevice,
         VaultError::CanonDomain},
        {"message version 2", seal_raw(5, device, cc_plain(kDomainCcDevice, 2)), &device, kDevice,
         VaultError::CanonVersion},
        {"domain length past the end", seal_raw(5, device, long_domain), &device, kDevice,
         VaultError::CanonTruncated},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = open_cc_device(row.envelope, *row.opener, row.expected_context);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.expected);
    }
    // The hand-built device plaintext opens, so each failing row fails only for its one change.
    EXPECT_TRUE(open_cc_device(seal_raw(5, device, cc_plain(kDomainCcDevice, 1)), device, kDevice).has_value());
}

TEST(SealedEnvelope, CheckHeaderTakesOnlySealedTypes) {
    const BoxKeyPair kp = BoxKeyPair::generate();
    const Bytes good = *seal_cp_grant(kp.public_key(), kGrant, Key32::random());
    // Only types 4 and 5 are taken; every type listed is refused even though the bytes are a good
    // type-4 envelope.
    for (std::uint8_t t : {0, 3, 6, 11, 16}) EXPECT_EQ(check_header(good, t).error(), VaultError::EnvType);
    // The expected type is checked before anything about the bytes.
    EXPECT_EQ(check_header(Bytes{}, 6).error(), VaultError::EnvType);
    // With an allowed type, empty input fails on its length instead.
    EXPECT_EQ(check_header(Bytes{}, 4).error(), VaultError::EnvLength);
    // A good type-4 envelope checked as type 5 fails on type, not on its 143-byte size.
    EXPECT_EQ(check_header(good, 5).error(), VaultError::EnvType);
}

// PyNaCl's sealed box opens the grant and checks its plaintext against the
// layout built by hand; it seals a device plaintext that the project opens.
constexpr const char* kInterop = R"PY(
import sys
from nacl.public import PrivateKey, PublicKey, SealedBox
v = {}
for line in sys.stdin.read().split():
    k, x = line.split('=')
    v[k] = bytes.fromhex(x)
def hdr(domain):
    d = domain.encode('ascii')
    return len(d).to_bytes(2, 'big') + d + b'\x01'
env = v['grant']
assert len(env) == 143 and env[:6] == b'TKLT\x01\x04'
plain = SealedBox(PrivateKey(v['grantee_sk'])).decrypt(env[6:])
expected = hdr('tk1/seal/cp-grant') + v['persona'] + v['grantee'] + (3).to_bytes(4, 'big') + b'\x02' + v['cp']
assert len(expected) == 89
assert plain == expected, plain.hex()
cc_plain = hdr('tk1/seal/cc-device') + v['user'] + v['device'] + v['cc']
assert len(cc_plain) == 85
box = SealedBox(PublicKey(v['device_pk'])).encrypt(cc_plain)
print('cc_env=' + (b'TKLT\x01\x05' + box).hex())
)PY";

// Hands the grant envelope, the grantee's secret key and every context field to the script, which
// decrypts the grant and compares it byte for byte with its own layout, then seals a device
// plaintext that must open here under the matching key pair.
TEST(SealedEnvelope, InteropWithPyNaCl) {
    const BoxKeyPair grantee = BoxKeyPair::generate();
    const BoxKeyPair device = BoxKeyPair::generate();
    const Key32 cp = Key32::random();
    const Key32 cc = Key32::random();
    // The script splits its input on whitespace and each token at '=', so every value must be
    // plain hex with no spaces.
    std::ostringstream in;
    in << "grant=" << to_hex(*seal_cp_grant(grantee.public_key(), kGrant, cp))
       << "\ngrantee_sk=" << to_hex(grantee.secret_key().span()) << "\npersona=" << to_hex(kGrant.persona_id)
       << "\ngrantee=" << to_hex(kGrant.grantee_user_id) << "\ncp=" << to_hex(cp.span())
       << "\nuser=" << to_hex(kDevice.user_id) << "\ndevice=" << to_hex(kDevice.device_id)
       << "\ncc=" << to_hex(cc.span()) << "\ndevice_pk=" << to_hex(device.public_key()) << "\n";
    const auto out = vault_test::parse_lines(vault_test::run_python(kInterop, in.str()));
    // Without a cc_env line the script never reached its last print, so one of its asserts failed
    // first.
    ASSERT_TRUE(out.contains("cc_env"));
    auto opened = open_cc_device(from_hex(out.at("cc_env")), device, kDevice);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->ct_eq(cc.span()));
}

}  // namespace
}  // namespace vault_core::envelope::sealed
