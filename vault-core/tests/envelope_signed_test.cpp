/*
 * Tests the signed and MAC'd record container and the typed records inside it. A container holds
 * magic, envelope version, type, a four-byte big-endian payload length, the payload and a trailer
 * whose length depends on the type. A payload holds a two-byte domain length, the domain, a
 * version byte and fixed-order fields. Builders such as grant() give fixed values, payload_of
 * encodes them, and envelope_of or encode_record wraps them for parse_record. Table tests fix the
 * order of checks in encode_record, parse_record and the decoders, and a python3-cryptography
 * script checks layout, Ed25519 signatures and HMAC tags in both directions.
 */
#include "vault-core/src/envelope/signed.hpp"

#include "vault-core/src/envelope/sealed.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace vault_core::envelope::signed_ {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Multiplier 11 here: id(5) starts with 55 and id(6) with 66, so the pair {id(5), id(6)} is
// strictly ascending.
Id id(std::uint8_t seed) {
    Id a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed * 11 + i);
    return a;
}
// 32 bytes of seed * 7 + i * 3, truncated to 8 bits.
Bytes32 b32(std::uint8_t seed) {
    Bytes32 a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed * 7 + i * 3);
    return a;
}

// Fixed ids, cp_version 7 and a cp_grant of 143 bytes of 0x44, the exact size the grant encoder
// requires of the nested envelope.
GrantRecord grant(const Id& grantee = id(4), Role role = Role::Viewer) {
    return GrantRecord{id(1), id(2), id(3), grantee, b32(1), b32(2), role, 7, 1700000000, Bytes(143, 0x44)};
}
// cc_device_wrap is 139 bytes of 0x55, the size of a type-5 envelope, which the encoder requires.
DeviceAuthorization device_auth() {
    return DeviceAuthorization{id(1), id(2), b32(1), id(3), b32(2), b32(3), 1700000000, 1700000600, Bytes(139, 0x55)};
}
DeviceRecovery device_recovery() {
    return DeviceRecovery{id(1), id(2), b32(1), id(3), b32(2), 4, 2, 1700000000, 1700000300};
}
DeviceSessionRebind rebind() {
    return DeviceSessionRebind{id(1), id(2), b32(1), id(3), id(4), b32(2), 4, 1700000000, 1700000300};
}
PublicKeys public_keys() { return PublicKeys{id(1), 3, b32(1), b32(2), 1600000000}; }
IdentityRotation identity_rotation() {
    return IdentityRotation{id(1), 3, 4, b32(1), b32(2), b32(3), b32(4), RotationReason::Compromise, 1700000000};
}
// Revoked ids pass through unchanged; the encoder requires them strictly ascending.
CpRotation cp_rotation(std::vector<Id> revoked = {}) {
    return CpRotation{id(1), id(2), id(3), 5, 6, RotationMode::Reinforced, std::move(revoked), b32(9), 1700000000};
}
// The optional persona id adds 16 bytes when present, giving a body of 133 against 117.
InvitationProof invitation(bool with_persona) {
    return InvitationProof{id(1), id(2), with_persona ? std::optional<Id>(id(3)) : std::nullopt, id(4), b32(1),
                           b32(2), 9};
}
ConsentRecord consent() { return ConsentRecord{id(1), id(2), id(3), id(4), Role::Manager, 513, 1700000000}; }

template <typename R>
Bytes payload_of(const R& r) {
    // On an encode error this records a failure yet returns an empty payload, so the calling test
    // keeps running and its later checks fail visibly.
    auto p = r.encode();
    if (!p) ADD_FAILURE() << p.error();
    return p.value_or(Bytes{});
}

// Only whether a decode succeeded and its error.
template <typename R>
Status st(const Result<R>& r) {
    // Keeps only the error, so decoders of different record types fit one
    // std::function<Status(const Bytes&)> table.
    if (!r) return fail(r.error());
    return {};
}

Bytes changed(Bytes b, const std::function<void(Bytes&)>& change) {
    change(b);
    return b;
}

Bytes envelope_of(std::uint8_t type, const Bytes& payload, std::size_t trailer_len) {
    // encode_record and parse_record take this trailer of 0xEE bytes, so the container judges only
    // the trailer's length, not its contents.
    return encode_record(type, payload, Bytes(trailer_len, 0xEE)).value();
}

// Every record: its payload size, its envelope size, and a decode that
// gives back the same value.
TEST(SignedRecord, SizesAndRoundTrips) {
    struct Row {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        std::size_t body;
        std::size_t envelope;
        std::function<bool(const Bytes&)> round_trips;
    };
    // Builds a predicate that decodes with the value's own type and compares, so rows of different
    // record types share one function signature.
    auto same = [](auto value) {
        return [value](const Bytes& p) {
            auto d = decltype(value)::decode(p);
            return d.has_value() && *d == value;
        };
    };
    const std::vector<Row> rows = {
        {"grant", 16, payload_of(grant()), 288, 378, same(grant())},
        {"device authorization", 11, payload_of(device_auth()), 303, 399, same(device_auth())},
        {"device recovery", 18, payload_of(device_recovery()), 136, 236, same(device_recovery())},
        {"device session rebind", 19, payload_of(rebind()), 148, 254, same(rebind())},
        {"public keys", 15, payload_of(public_keys()), 92, 188, same(public_keys())},
        {"identity rotation", 12, payload_of(identity_rotation()), 161, 327, same(identity_rotation())},
        {"consent", 13, payload_of(consent()), 75, 167, same(consent())},
        {"invitation without persona", 10, payload_of(invitation(false)), 117, 182, same(invitation(false))},
        {"invitation with persona", 10, payload_of(invitation(true)), 133, 198, same(invitation(true))},
        {"cp rotation, none revoked", 14, payload_of(cp_rotation()), 99, 10 + 121 + 64, same(cp_rotation())},
        {"cp rotation, two revoked", 14, payload_of(cp_rotation({id(5), id(6)})), 131, 10 + 153 + 64,
         same(cp_rotation({id(5), id(6)}))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // domain_of and trailer_bytes are dereferenced unchecked, so every type in the table must
        // have both.
        const std::string_view domain = *domain_of(row.type);
        EXPECT_EQ(row.payload.size(), 2 + domain.size() + 1 + row.body);
        const Bytes env = envelope_of(row.type, row.payload, *trailer_bytes(row.type));
        EXPECT_EQ(env.size(), row.envelope);
        EXPECT_TRUE(row.round_trips(row.payload));
        // parse_record splits payload from trailer by the length field and reports the type it
        // read.
        auto parsed = parse_record(env, row.type);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), row.payload);
        EXPECT_EQ(parsed->trailer.size(), *trailer_bytes(row.type));
        EXPECT_EQ(parsed->type, row.type);
    }
    // An empty revoked list is its count alone.
    const Bytes p = payload_of(cp_rotation());
    // 22 header bytes and 57 body bytes: the 56 bytes before the mode byte plus the mode byte
    // itself; an empty list is a count of 0 0 with nothing after it.
    const std::size_t at = 2 + 19 + 1 + 57;
    EXPECT_EQ(p[at], 0);
    EXPECT_EQ(p[at + 1], 0);
}

// The rows show the order of checks. The type must be a signed-record type first, even with a bad
// trailer. Next the trailer must have that type's length or the call fails with Arg, even before a
// bad domain. Only then is the payload header read for domain, truncation and version.
TEST(SignedRecord, EncodeRecordChecksInOrder) {
    const Bytes grant_payload = payload_of(grant());
    const Bytes recovery_payload = payload_of(device_recovery());
    const Bytes sig(64, 1);
    struct Row {
        const char* name;
        std::uint8_t type;
        Bytes payload;
        Bytes trailer;
        VaultError expected;
    };
    const std::vector<Row> rows = {
        {"type 17", 17, grant_payload, sig, VaultError::EnvType},
        {"type 4", 4, grant_payload, sig, VaultError::EnvType},
        {"type 0 with a bad trailer", 0, grant_payload, Bytes(3), VaultError::EnvType},
        {"63-byte trailer", 16, grant_payload, Bytes(63), VaultError::Arg},
        {"64-byte trailer on a MAC type", 10, payload_of(invitation(false)), sig, VaultError::Arg},
        {"64-byte trailer on a rotation", 12, payload_of(identity_rotation()), sig, VaultError::Arg},
        {"bad trailer before a bad domain", 19, recovery_payload, Bytes(1), VaultError::Arg},
        {"recovery payload under type 19", 19, recovery_payload, sig, VaultError::CanonDomain},
        {"empty payload", 16, Bytes{}, sig, VaultError::CanonTruncated},
        {"domain without version", 16, Bytes(grant_payload.begin(), grant_payload.begin() + 15), sig,
         VaultError::CanonTruncated},
        {"version 2", 16, changed(grant_payload, [](Bytes& b) { b[15] = 2; }), sig, VaultError::CanonVersion},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = encode_record(row.type, row.payload, row.trailer);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.expected);
    }
    // The fields after the header are not inspected.
    EXPECT_TRUE(encode_record(16, Bytes(grant_payload.begin(), grant_payload.begin() + 16), sig).has_value());
}

// n is 2^32, one byte over what the four-byte length field can hold, so the call must refuse with
// Arg; MAP_NORESERVE keeps the kernel from reserving swap for the range.
TEST(SignedRecord, EncodeRecordRefusesPayloadOf4GiB) {
    // Address space only: untouched anonymous pages cost no memory.
    const std::size_t n = std::size_t{1} << 32;
    void* region = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) GTEST_SKIP() << "no room for a 4 GiB mapping";
    const Bytes head = payload_of(device_recovery());
    // Copying the 26-byte recovery header (2 + 23 + 1) makes the payload begin like a real one, so
    // its size is the only thing wrong; the rest stays zero.
    std::memcpy(region, head.data(), 26);
    auto r = encode_record(18, std::span(static_cast<const std::uint8_t*>(region), n), Bytes(64));
    // Unmapped before the assertions, so a failing ASSERT cannot leave the 4 GiB range mapped.
    munmap(region, n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VaultError::Arg);
}

// Overwrites the big-endian payload length at bytes 6 to 9 and leaves the real payload and trailer
// in place.
void set_length(Bytes& b, std::uint32_t p) {
    b[6] = static_cast<std::uint8_t>(p >> 24);
    b[7] = static_cast<std::uint8_t>(p >> 16);
    b[8] = static_cast<std::uint8_t>(p >> 8);
    b[9] = static_cast<std::uint8_t>(p);
}

// The rows show the order of checks. The requested type is checked first, then a ten-byte minimum,
// the magic, the envelope version (ahead of the type byte) and the type byte. Next, 10 + length +
// trailer must equal the envelope size exactly. Only then are the payload's domain and version
// checked.
TEST(SignedRecord, ParseRecordChecksInOrder) {
    const Bytes good = envelope_of(18, payload_of(device_recovery()), 64);
    // Type byte 17; the row also asks for type 17, which is refused as a requested type before the
    // bytes are read.
    const Bytes local_state = changed(good, [](Bytes& b) { b[5] = 17; });
    // A type-19 container around a recovery payload: lengths right, domain wrong.
    Bytes foreign = good;
    // Type 19 has the same 64-byte trailer as type 18 (254 = 10 + 180 + 64), so the lengths still
    // agree and the mismatch first shows in the payload domain.
    foreign[5] = 19;
    struct Row {
        const char* name;
        Bytes envelope;
        std::uint8_t expected_type;
        VaultError expected;
    };
    // The true recovery length is 162 (236 - 10 - 64), so 161 and 300 miss it. Adding the 74 bytes
    // of header and trailer to 0xFFFFFFFF or 0xFFFFFFFC in 32 bits would wrap, and both values
    // must still fail. The payload version byte sits at 10 + 25 because the domain is 23 bytes.
    const std::vector<Row> rows = {
        {"expected type 17", local_state, 17, VaultError::EnvType},
        {"expected type 4", good, 4, VaultError::EnvType},
        {"expected type 21 on 9 bytes", Bytes(9), 21, VaultError::EnvType},
        {"9 bytes", Bytes(good.begin(), good.begin() + 9), 18, VaultError::EnvLength},
        {"9 bytes with a wrong magic", Bytes(9, 'x'), 18, VaultError::EnvLength},
        {"wrong magic", changed(good, [](Bytes& b) { b[2] = 'K'; }), 18, VaultError::EnvMagic},
        {"version 0 before the type", changed(good, [](Bytes& b) { b[4] = 0; b[5] = 30; }), 18,
         VaultError::EnvVersion},
        {"version 2 before the type", changed(good, [](Bytes& b) { b[4] = 2; b[5] = 30; }), 18,
         VaultError::EnvVersionFuture},
        {"type byte 0", changed(good, [](Bytes& b) { b[5] = 0; }), 18, VaultError::EnvType},
        {"other signed type", changed(good, [](Bytes& b) { b[5] = 19; }), 18, VaultError::EnvType},
        {"one extra byte", changed(good, [](Bytes& b) { b.push_back(0); }), 18, VaultError::EnvLength},
        {"one byte short", changed(good, [](Bytes& b) { b.pop_back(); }), 18, VaultError::EnvLength},
        {"length past the end", changed(good, [](Bytes& b) { set_length(b, 300); }), 18, VaultError::EnvLength},
        {"length 2^32 - 1", changed(good, [](Bytes& b) { set_length(b, 0xFFFFFFFF); }), 18, VaultError::EnvLength},
        {"length 2^32 - 4", changed(good, [](Bytes& b) { set_length(b, 0xFFFFFFFC); }), 18, VaultError::EnvLength},
        {"length one short of the payload", changed(good, [](Bytes& b) { set_length(b, 161); }), 18,
         VaultError::EnvLength},
        {"length zero", changed(good, [](Bytes& b) { set_length(b, 0); }), 18, VaultError::EnvLength},
        {"payload of another type", foreign, 19, VaultError::CanonDomain},
        {"payload version 2", changed(good, [](Bytes& b) { b[10 + 25] = 2; }), 18, VaultError::CanonVersion},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = parse_record(row.envelope, row.expected_type);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.expected);
    }
    // A payload that is only a header parses: the container does not read fields.
    const Bytes head = payload_of(device_recovery());
    // 26 bytes is the recovery header alone.
    EXPECT_TRUE(parse_record(envelope_of(18, Bytes(head.begin(), head.begin() + 26), 64), 18).has_value());
}

// Any cut of a payload runs out of bytes before its end check.
TEST(SignedRecord, EveryTruncatedPayloadIsTruncated) {
    // Each cut from zero up to one byte short of the full payload must fail with CanonTruncated,
    // never with a domain, length or enum error read from the partial bytes.
    const std::vector<std::pair<const char*, std::function<Status(const Bytes&)>>> decoders = {
        {"grant", [](const Bytes& p) { return st(GrantRecord::decode(p)); }},
        {"device auth",
         [](const Bytes& p) { return st(DeviceAuthorization::decode(p)); }},
        {"cp rotation", [](const Bytes& p) { return st(CpRotation::decode(p)); }},
        {"invitation",
         [](const Bytes& p) { return st(InvitationProof::decode(p)); }},
        {"consent", [](const Bytes& p) { return st(ConsentRecord::decode(p)); }},
    };
    const std::vector<Bytes> payloads = {payload_of(grant()), payload_of(device_auth()),
                                         payload_of(cp_rotation({id(5), id(6)})), payload_of(invitation(true)),
                                         payload_of(consent())};
    for (std::size_t i = 0; i < decoders.size(); ++i) {
        SCOPED_TRACE(decoders[i].first);
        // The whole payload decodes, so each failure below comes from the cut alone.
        ASSERT_TRUE(decoders[i].second(payloads[i]).has_value());
        for (std::size_t cut = 0; cut < payloads[i].size(); ++cut) {
            auto r = decoders[i].second(Bytes(payloads[i].begin(), payloads[i].begin() + cut));
            ASSERT_FALSE(r.has_value()) << cut;
            EXPECT_EQ(r.error(), VaultError::CanonTruncated) << cut;
        }
    }
}

// Each row spoils one field of a valid payload and expects the error of the first bad field met
// left to right. The grant rows also show an out-of-range role winning over a trailing byte. When
// the declared cp_grant length is 142 but 143 bytes follow, the leftover byte is reported before
// the nested-envelope size.
TEST(SignedRecord, DecodeChecksInByteOrder) {
    const Bytes g = payload_of(grant());
    // Role follows four 16-byte ids and two 32-byte values: 16 + 64 + 64 = 144.
    const std::size_t role_at = 16 + 128;  // header of "tk1/sig/grant" is 16 bytes
    // Past the role byte, the four-byte cp_version and the eight-byte timestamp: 144 + 1 + 4 + 8 =
    // 157.
    const std::size_t wrap_len_at = 16 + 141;
    // Sets only the low byte of the big-endian length, which is enough for 142 and 143.
    auto wrap_len = [&](Bytes& b, std::uint8_t n) { b[wrap_len_at + 3] = n; };
    const Bytes ir = payload_of(identity_rotation());
    // Header 2 + 25 + 1, then 152 bytes of fields before the reason byte.
    const std::size_t reason_at = 2 + 25 + 1 + 152;
    const Bytes cr = payload_of(cp_rotation({id(5), id(6)}));
    // Mode byte; the two-byte count follows it, so the first revoked id starts three bytes later.
    const std::size_t mode_at = 2 + 19 + 1 + 56;
    const std::size_t first_revoked_at = mode_at + 3;
    const Bytes inv = payload_of(invitation(false));
    // Option tag after the invitation id and family id; the script writes 1 before a present
    // persona, and 2 is refused as CanonOpt.
    const std::size_t tag_at = 2 + 20 + 1 + 32;
    const Bytes da = payload_of(device_auth());
    // Four-byte length of cc_device_wrap, after 160 bytes of fields.
    const std::size_t cc_len_at = 2 + 19 + 1 + 160;

    struct Row {
        const char* name;
        std::function<Status()> decode;
        VaultError expected;
    };
    auto as_grant = [](Bytes p) {
        // Captures the payload by value, so the closure keeps its bytes after the table's
        // temporaries are gone.
        return [p] { return st(GrantRecord::decode(p)); };
    };
    const std::vector<Row> rows = {
        {"public-keys payload as a grant", as_grant(payload_of(public_keys())), VaultError::CanonDomain},
        {"grant version 2", as_grant(changed(g, [](Bytes& b) { b[15] = 2; })), VaultError::CanonVersion},
        {"grant role 4", as_grant(changed(g, [&](Bytes& b) { b[role_at] = 4; })), VaultError::CanonEnum},
        {"grant role 0", as_grant(changed(g, [&](Bytes& b) { b[role_at] = 0; })), VaultError::CanonEnum},
        {"grant role 4 and a trailing byte", as_grant(changed(g, [&](Bytes& b) { b[role_at] = 4; b.push_back(0); })),
         VaultError::CanonEnum},
        {"142-byte cp_grant, nothing after", as_grant(changed(g, [&](Bytes& b) { wrap_len(b, 142); b.pop_back(); })),
         VaultError::EnvLength},
        {"143-byte cp_grant and one byte more", as_grant(changed(g, [](Bytes& b) { b.push_back(0); })),
         VaultError::CanonTrailing},
        {"142-byte cp_grant and one byte more", as_grant(changed(g, [&](Bytes& b) { wrap_len(b, 142); })),
         VaultError::CanonTrailing},
        {"cp_grant length 2^32 - 1", as_grant(changed(g, [&](Bytes& b) {
             // An all-ones length asks for more bytes than remain, which counts as truncation
             // rather than a nested-size error.
             for (int i = 0; i < 4; ++i) b[wrap_len_at + i] = 0xFF;
         })),
         VaultError::CanonTruncated},
        {"device auth 138-byte wrap",
         [&] {
             // Length 138 with the last byte dropped keeps the payload self-consistent, so only
             // the nested envelope's size, which must be 139, is wrong.
             Bytes p = changed(da, [&](Bytes& b) { b[cc_len_at + 3] = 138; b.pop_back(); });
             return st(DeviceAuthorization::decode(p));
         },
         VaultError::EnvLength},
        {"identity rotation reason 0",
         [&] {
             return st(IdentityRotation::decode(changed(ir, [&](Bytes& b) { b[reason_at] = 0; })));
         },
         VaultError::CanonEnum},
        {"identity rotation reason 3",
         [&] {
             return st(IdentityRotation::decode(changed(ir, [&](Bytes& b) { b[reason_at] = 3; })));
         },
         VaultError::CanonEnum},
        {"cp rotation mode 3",
         [&] {
             return st(CpRotation::decode(changed(cr, [&](Bytes& b) { b[mode_at] = 3; })));
         },
         VaultError::CanonEnum},
        {"cp rotation revoked ids equal",
         [&] {
             return st(CpRotation::decode(changed(cr, [&](Bytes& b) {
                 // Copies the second revoked id over the first, making a duplicate.
                 std::copy_n(b.begin() + first_revoked_at + 16, 16, b.begin() + first_revoked_at);
             })));
         },
         VaultError::CanonOrder},
        {"cp rotation revoked ids descending",
         [&] {
             // id(5) starts with 55; 0xFF makes the first id larger than id(6).
             return st(CpRotation::decode(changed(cr, [&](Bytes& b) { b[first_revoked_at] = 0xFF; })));
         },
         VaultError::CanonOrder},
        {"invitation tag 2",
         [&] {
             return st(InvitationProof::decode(changed(inv, [&](Bytes& b) { b[tag_at] = 2; })));
         },
         VaultError::CanonOpt},
        {"invitation trailing byte",
         [&] {
             return st(InvitationProof::decode(changed(inv, [](Bytes& b) { b.push_back(1); })));
         },
         VaultError::CanonTrailing},
        {"consent role 0",
         [&] {
             // Role byte after four ids: 2 + 15 + 1 + 64.
             return st(ConsentRecord::decode(changed(payload_of(consent()), [](Bytes& b) { b[2 + 15 + 1 + 64] = 0; })));
         },
         VaultError::CanonEnum},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = row.decode();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.expected);
    }
}

// Encoders enforce what decoders do: cp_grant must be exactly 143 bytes, cc_device_wrap exactly
// 139, and revoked ids strictly ascending, so a duplicate or reversed pair fails with CanonOrder.
TEST(SignedRecord, EncodersCheckNestedEnvelopesAndRevokedOrder) {
    GrantRecord g = grant();
    g.cp_grant.pop_back();
    EXPECT_EQ(g.encode().error(), VaultError::EnvLength);
    g.cp_grant.resize(144);
    EXPECT_EQ(g.encode().error(), VaultError::EnvLength);
    DeviceAuthorization d = device_auth();
    d.cc_device_wrap.resize(140);
    EXPECT_EQ(d.encode().error(), VaultError::EnvLength);

    EXPECT_EQ(cp_rotation({id(5), id(5)}).encode().error(), VaultError::CanonOrder);
    EXPECT_EQ(cp_rotation({id(6), id(5)}).encode().error(), VaultError::CanonOrder);
    std::vector<Id> many(65536);
    for (std::size_t i = 0; i < many.size(); ++i) {
        // Numbers ids 0 to 65535 big-endian in their last two bytes, so the list is strictly
        // ascending and only its count can fail.
        many[i][14] = static_cast<std::uint8_t>(i >> 8);
        many[i][15] = static_cast<std::uint8_t>(i);
    }
    // 65536 ids do not fit the two-byte count, so encode refuses with Arg.
    EXPECT_EQ(cp_rotation(many).encode().error(), VaultError::Arg);
    many.pop_back();
    auto most = cp_rotation(many).encode();
    ASSERT_TRUE(most.has_value());
    // 22 header bytes, the 99-byte body with no ids, and 16 bytes for each of the 65535 ids.
    EXPECT_EQ(most->size(), 22 + 99 + 16 * 65535);
}

// Signatures must be exactly 64 bytes and tags 32. A short, long or altered one fails with the
// same error as a wrong key: SigInvalid for signatures, InvProof for MACs.
TEST(SignedRecord, SignaturesAndMacs) {
    const SignKeyPair signer = SignKeyPair::generate();
    const SignKeyPair other = SignKeyPair::generate();
    const Bytes msg = payload_of(grant());
    const auto sig = sign_message(msg, signer);
    EXPECT_TRUE(verify_signature(msg, sig, signer.public_key()).has_value());
    EXPECT_EQ(verify_signature(msg, sig, other.public_key()).error(), VaultError::SigInvalid);
    EXPECT_EQ(verify_signature(changed(msg, [](Bytes& b) { b[40] ^= 1; }), sig, signer.public_key()).error(),
              VaultError::SigInvalid);
    EXPECT_EQ(verify_signature(msg, std::span(sig).first(63), signer.public_key()).error(), VaultError::SigInvalid);
    Bytes long_sig(sig.begin(), sig.end());
    long_sig.push_back(0);
    EXPECT_EQ(verify_signature(msg, long_sig, signer.public_key()).error(), VaultError::SigInvalid);

    const Key32 key = Key32::random();
    const Bytes proof = payload_of(invitation(true));
    const auto tag = mac_message(proof, key);
    EXPECT_TRUE(verify_mac(proof, tag, key).has_value());
    EXPECT_EQ(verify_mac(proof, tag, Key32::random()).error(), VaultError::InvProof);
    EXPECT_EQ(verify_mac(changed(proof, [](Bytes& b) { b.back() ^= 1; }), tag, key).error(), VaultError::InvProof);
    EXPECT_EQ(verify_mac(proof, std::span(tag).first(31), key).error(), VaultError::InvProof);
    EXPECT_EQ(verify_mac(proof, Bytes{}, key).error(), VaultError::InvProof);
}

// grant_set_hash, given only payloads, must equal grant_set_hash_of given each grantee explicitly.
// Grants must come in strictly ascending order, so a descending pair or the same grant twice fails
// with CanonOrder. A payload that fails to decode passes its decode error through.
TEST(GrantSetHash, DecodesEachRecordForItsGrantee) {
    const Id persona = id(2);
    const Bytes a = payload_of(grant(id(4)));
    const Bytes b = payload_of(grant(id(8), Role::Manager));
    // Only the first byte of each signature is set, which is enough to tell them apart.
    const std::array<std::uint8_t, 64> sig_a{1}, sig_b{2};
    const std::vector<hashes::GrantSetGrant> grants = {{a, sig_a}, {b, sig_b}};
    const std::vector<hashes::GrantSetEntry> entries = {{id(4), a, sig_a}, {id(8), b, sig_b}};
    EXPECT_EQ(hashes::grant_set_hash(persona, 6, grants).value(), hashes::grant_set_hash_of(persona, 6, entries).value());

    const std::vector<hashes::GrantSetGrant> descending = {{b, sig_b}, {a, sig_a}};
    EXPECT_EQ(hashes::grant_set_hash(persona, 6, descending).error(), VaultError::CanonOrder);
    const std::vector<hashes::GrantSetGrant> twice = {{a, sig_a}, {a, sig_b}};
    EXPECT_EQ(hashes::grant_set_hash(persona, 6, twice).error(), VaultError::CanonOrder);
    // Role byte 4 at offset 144 is out of range, the CanonEnum case from DecodeChecksInByteOrder.
    const Bytes bad = changed(a, [](Bytes& p) { p[16 + 128] = 4; });
    const std::vector<hashes::GrantSetGrant> broken = {{bad, sig_a}};
    EXPECT_EQ(hashes::grant_set_hash(persona, 6, broken).error(), VaultError::CanonEnum);
    // An empty set still hashes.
    EXPECT_TRUE(hashes::grant_set_hash(persona, 6, {}).has_value());
}

// python3-cryptography verifies the grant's Ed25519 signature and hmac the
// invitation proof's MAC over payloads laid out by hand from the byte
// tables; it signs a public-keys record that the project parses and checks.
constexpr const char* kInterop = R"PY(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives import serialization
v = {}
for line in sys.stdin.read().split():
    k, x = line.split('=')
    v[k] = bytes.fromhex(x)
def hdr(domain):
    d = domain.encode('ascii')
    return len(d).to_bytes(2, 'big') + d + b'\x01'
def u32(n): return n.to_bytes(4, 'big')
def u64(n): return n.to_bytes(8, 'big')
def parse(env, etype, t):
    assert env[:6] == b'TKLT\x01' + bytes([etype])
    p = int.from_bytes(env[6:10], 'big')
    assert len(env) == 10 + p + t
    return env[10:10 + p], env[10 + p:]

payload, sig = parse(v['grant_env'], 16, 64)
want = (hdr('tk1/sig/grant') + v['family'] + v['persona'] + v['granter'] + v['grantee'] + v['ik'] + v['sk']
        + b'\x02' + u32(7) + u64(1700000000) + u32(143) + v['cp_grant'])
assert len(want) == 304 and payload == want, payload.hex()
Ed25519PublicKey.from_public_bytes(v['signer_pk']).verify(sig, want)

payload, tag = parse(v['proof_env'], 10, 32)
want = (hdr('tk1/mac/invite-proof') + v['invitation'] + v['family'] + b'\x01' + v['persona'] + v['grantee']
        + v['ik'] + v['sk'] + u32(9))
assert payload == want, payload.hex()
assert hmac.compare_digest(tag, hmac.new(v['mac_key'], want, hashlib.sha512).digest()[:32])

sk = Ed25519PrivateKey.generate()
pk = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
pk_payload = hdr('tk1/sig/public-keys') + v['grantee'] + u32(5) + v['ik'] + pk + u64(1650000000)
env = b'TKLT\x01\x0f' + u32(len(pk_payload)) + pk_payload + sk.sign(pk_payload)
print('pk_env=' + env.hex())
print('pk=' + pk.hex())
)PY";

// Builds a real grant whose cp_grant is sealed to the grantee under a context matching the grant's
// persona, grantee, cp_version and role, and signs it. It also builds and MACs an invitation proof
// with a persona, then sends every field as hex. The script rebuilds both payloads by hand, checks
// the 304-byte grant, the Ed25519 signature and the HMAC-SHA512 tag cut to 32 bytes. It then signs
// a public-keys record with a key of its own.
TEST(SignedRecord, InteropWithPythonCryptography) {
    const SignKeyPair signer = SignKeyPair::generate();
    const BoxKeyPair grantee_box = BoxKeyPair::generate();
    // The grantee's box public key fills the ik field, the value the script receives as ik.
    GrantRecord g{id(1), id(2), id(3), id(4), grantee_box.public_key(), b32(2), Role::Manager, 7, 1700000000, {}};
    g.cp_grant = *envelope::sealed::seal_cp_grant(grantee_box.public_key(), {g.persona_id, g.grantee_user_id, 7, Role::Manager},
                                         Key32::random());
    const Bytes gp = payload_of(g);
    // The signature over the payload becomes the 64-byte trailer of type 16.
    const Bytes grant_env = *encode_record(16, gp, sign_message(gp, signer));

    const Key32 mac_key = Key32::random();
    InvitationProof proof{id(5), id(1), id(2), id(4), grantee_box.public_key(), b32(2), 9};
    const Bytes pp = payload_of(proof);
    // The 32-byte MAC tag becomes the trailer of type 10.
    const Bytes proof_env = *encode_record(10, pp, mac_message(pp, mac_key));

    std::ostringstream in;
    in << "grant_env=" << to_hex(grant_env) << "\nproof_env=" << to_hex(proof_env)
       << "\nsigner_pk=" << to_hex(signer.public_key()) << "\nmac_key=" << to_hex(mac_key.span())
       << "\nfamily=" << to_hex(id(1)) << "\npersona=" << to_hex(id(2)) << "\ngranter=" << to_hex(id(3))
       << "\ngrantee=" << to_hex(id(4)) << "\ninvitation=" << to_hex(id(5))
       << "\nik=" << to_hex(grantee_box.public_key()) << "\nsk=" << to_hex(b32(2))
       << "\ncp_grant=" << to_hex(g.cp_grant) << "\n";
    const auto out = vault_test::parse_lines(vault_test::run_python(kInterop, in.str()));
    ASSERT_TRUE(out.contains("pk_env"));

    const Bytes env = from_hex(out.at("pk_env"));
    const Bytes pk = from_hex(out.at("pk"));
    // The script wrote type byte 0x0f, which must equal PublicKeys::kType for this parse to
    // succeed.
    auto parsed = parse_record(env, PublicKeys::kType);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Verifies with the key the script printed, since the record was signed by a key generated in
    // the script.
    EXPECT_TRUE(verify_signature(parsed->payload, parsed->trailer, std::span<const std::uint8_t, 32>(pk.data(), 32))
                    .has_value());
    auto keys = PublicKeys::decode(parsed->payload);
    ASSERT_TRUE(keys.has_value()) << keys.error();
    EXPECT_EQ(keys->user_id, id(4));
    EXPECT_EQ(keys->bundle_version, 5u);
    EXPECT_EQ(keys->keys_created_at, 1650000000u);
    // The script placed its signing public key in the record's second 32-byte key field, which
    // decodes as sk_pub.
    EXPECT_TRUE(std::equal(pk.begin(), pk.end(), keys->sk_pub.begin()));
}

}  // namespace
}  // namespace vault_core::envelope::signed_
