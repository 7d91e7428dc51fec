/*
 * Tests TofuPins, a list of pinned identity keys that is kept sorted by user id with at most one
 * pin per user. observe_peer and observe_self compare a seen key set with the pin and follow a
 * rotation chain from the pinned version. oob_verify, pin_invited and pin_self replace a pin on
 * other evidence, and allows_grant_to answers from the current pin. The list encodes to a
 * domain-headed layout, which is checked against rows packed by hand. It seals under local-state
 * associated data bound to owner and device, and a Python script checks the encoding and the
 * envelope against hashlib and PyNaCl.
 */
#include "vault-core/src/identity/pins.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace vault_core {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::rotation;
using vault_test::TestIdentity;
using vault_test::to_hex;
using Kind = ObserveOutcome::Kind;

constexpr auto kRoutine = RotationReason::Routine;
constexpr auto kCompromise = RotationReason::Compromise;
// kEarlier stamps pins set up before a test; kNow is passed to each observation, so a pin that
// moved shows kNow.
constexpr std::uint64_t kEarlier = 5;
constexpr std::uint64_t kNow = 9000;

const vault_test::Id kPeer = make_id(0x50);
const vault_test::Id kOwner = make_id(0x20);
const vault_test::Id kDevice = make_id(0x66);

// Builds the pin that records these keys: user id, fingerprint, bundle version and signing key,
// stamped with time at, source and verified flag.
Pin pin_of(const VerifiedIdentity& keys, PinSource source, bool verified, std::uint64_t at = kEarlier) {
    return Pin{keys.user_id, keys.fingerprint, keys.bundle_version, keys.sk_pub, at, source, verified};
}

// Adds the pins through put, so the result follows put's ordering and replacement rules.
TofuPins with(std::initializer_list<Pin> pins) {
    TofuPins out;
    for (const Pin& p : pins) out.put(p);
    return out;
}

// Versions 1 to 4 of the peer, rotations between them, and keys that look
// like version 1 but are not.
struct Peer {
    std::vector<TestIdentity> v;
    // Another version-1 key set under the peer's user id; the rotation records below start from
    // v[0], not from it.
    TestIdentity fork1 = make_identity(kPeer, 1);
    RotationRecord r12, r23, r34;

    // Each rotation's reason is a parameter. The last argument to rotation is the time that a
    // Compromised outcome reports: 100, 200 or 300.
    Peer(RotationReason first = kRoutine, RotationReason second = kRoutine, RotationReason third = kRoutine) {
        // v[i - 1] holds version i.
        for (std::uint32_t i = 1; i <= 4; ++i) v.push_back(make_identity(kPeer, i));
        r12 = rotation(v[0], v[1], first, 100);
        r23 = rotation(v[1], v[2], second, 200);
        r34 = rotation(v[2], v[3], third, 300);
    }
};

// What an observation should answer: an outcome or an error.
using Want = std::variant<ObserveOutcome, VaultError>;

TEST(TofuPins, ObservePeerOutcomes) {
    struct Case {
        const char* name;
        Peer peer;
        std::function<TofuPins(const Peer&)> start;
        int observed;  // version 1..4
        std::function<std::vector<RotationRecord>(const Peer&)> chain;
        Want want;
    };
    // pinned(n) starts from a single pin of version n, by default a Tofu pin without the verified
    // mark.
    const auto pinned = [](int version, PinSource source = PinSource::Tofu, bool verified = false) {
        return [=](const Peer& p) { return with({pin_of(p.v[version - 1].verified, source, verified)}); };
    };
    const auto none = [](const Peer&) { return std::vector<RotationRecord>{}; };
    const auto chain12 = [](const Peer& p) { return std::vector{p.r12}; };
    const auto chain123 = [](const Peer& p) { return std::vector{p.r12, p.r23}; };
    const auto chain1234 = [](const Peer& p) { return std::vector{p.r12, p.r23, p.r34}; };
    const auto chain234 = [](const Peer& p) { return std::vector{p.r23, p.r34}; };
    const ObserveOutcome new_pin{Kind::NewPin}, unchanged{Kind::Unchanged}, rotated{Kind::Rotated};
    // A Compromised outcome carries the time of the compromising rotation.
    const auto compromised = [](std::uint64_t at) { return ObserveOutcome{Kind::Compromised, at}; };

    // Without a pin, any keys become a new pin. Equal keys are Unchanged and the chain is not
    // read. Otherwise the chain must start at the pinned keys (fingerprint and signing key both),
    // verify, and end at the seen keys, or the result is PeerKeyChanged. The first Compromise
    // rotation from the pinned version on decides the outcome; one that lies before the pinned
    // version is ignored.
    Case cases[] = {
        {"first sight", Peer(), [](const Peer&) { return TofuPins(); }, 1, none, new_pin},
        {"first sight ignores the chain", Peer(), [](const Peer&) { return TofuPins(); }, 2, chain12, new_pin},
        {"same keys", Peer(), pinned(1), 1, none, unchanged},
        {"same keys, chain not looked at", Peer(), pinned(2), 2, [](const Peer& p) {
             RotationRecord broken = p.r12;
             // A broken old-key signature, which would fail if read; equal keys end the check
             // first.
             broken.sig_old[0] ^= 1;
             return std::vector{broken};
         }, unchanged},
        {"new keys without a chain", Peer(), pinned(1), 2, none, VaultError::PeerKeyChanged},
        {"one routine rotation", Peer(), pinned(1), 2, chain12, rotated},
        {"two routine rotations", Peer(), pinned(1), 3, chain123, rotated},
        {"chain longer than needed", Peer(), pinned(3), 4, chain1234, rotated},
        {"compromise after the pinned version", Peer(kRoutine, kCompromise), pinned(1), 3, chain123,
         compromised(200)},
        {"first compromise decides", Peer(kRoutine, kCompromise, kCompromise), pinned(1), 4, chain1234,
         compromised(200)},
        {"compromise at the pinned version", Peer(kCompromise), pinned(1), 2, chain12, compromised(100)},
        {"compromise before the pinned version", Peer(kCompromise), pinned(2), 3, chain123, rotated},
        {"chain from a later version", Peer(), pinned(1), 4, chain234, VaultError::PeerKeyChanged},
        {"pinned keys are not the chain's", Peer(),
         [](const Peer& p) { return with({pin_of(p.fork1.verified, PinSource::Tofu, false)}); }, 2, chain12,
         VaultError::PeerKeyChanged},
        // Same signing key, other X25519 key: only the fingerprint shows it.
        {"pinned fingerprint of other keys", Peer(),
         [](const Peer& p) {
             Pin pin = pin_of(p.v[0].verified, PinSource::Tofu, false);
             pin.fingerprint = hashes::fingerprint(kPeer, p.fork1.ik.public_key(), p.v[0].sk.public_key());
             return with({pin});
         },
         2, chain12, VaultError::PeerKeyChanged},
        {"pinned signing key of other keys", Peer(),
         [](const Peer& p) {
             Pin pin = pin_of(p.v[0].verified, PinSource::Tofu, false);
             // Here only the signing key differs from the chain's start.
             pin.sk_pub = p.fork1.sk.public_key();
             return with({pin});
         },
         2, chain12, VaultError::PeerKeyChanged},
        {"chain that does not verify", Peer(), pinned(1), 2,
         [](const Peer& p) {
             RotationRecord broken = p.r12;
             broken.sig_new[0] ^= 1;
             return std::vector{broken};
         },
         VaultError::PeerKeyChanged},
        {"chain that ends elsewhere", Peer(), pinned(1), 3, chain12, VaultError::PeerKeyChanged},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Peer& p = c.peer;
        // A pin of another user, which no observation may touch.
        const auto bystander = make_identity(make_id(0x10), 1);
        TofuPins pins = c.start(p);
        // The bystander is added after the case's own pins, as a verified out-of-band pin.
        pins.put(pin_of(bystander.verified, PinSource::Oob, true));
        // A copy taken before observing, used to check both a moved pin and an unchanged encoding.
        const TofuPins before = pins;
        const VerifiedIdentity& keys = p.v[c.observed - 1].verified;
        const auto chain = c.chain(p);

        const auto got = pins.observe_peer(keys, chain, kNow);
        const auto after = pins.get(kPeer);
        if (const auto* e = std::get_if<VaultError>(&c.want)) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *e);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, std::get<ObserveOutcome>(c.want));
        }
        // Only NewPin and Rotated change the list. The peer's pin then holds the seen keys at
        // kNow, with source Tofu or Rotation, and keeps the earlier verified mark. The count grows
        // only on NewPin.
        const bool moved = got && (got->kind == Kind::NewPin || got->kind == Kind::Rotated);
        if (moved) {
            const PinSource source = got->kind == Kind::NewPin ? PinSource::Tofu : PinSource::Rotation;
            const bool kept = before.get(kPeer).has_value() && before.get(kPeer)->verified;
            EXPECT_EQ(after, pin_of(keys, source, kept, kNow));
            EXPECT_EQ(pins.pins().size(), before.pins().size() + (got->kind == Kind::NewPin ? 1 : 0));
        } else {
            // Unchanged, Compromised and every error leave the encoded list byte for byte as it
            // was.
            EXPECT_EQ(to_hex(pins.encode().value()), to_hex(before.encode().value()));
        }
        EXPECT_EQ(pins.get(bystander.user_id), before.get(bystander.user_id));
    }
}

// A rotation turns an Oob pin into a Rotation pin but carries its verified flag over, whether it
// was set or not.
TEST(TofuPins, RotationKeepsTheVerifiedMark) {
    const Peer p;
    for (const bool verified : {false, true}) {
        TofuPins pins = with({pin_of(p.v[0].verified, PinSource::Oob, verified)});
        const std::vector chain{p.r12, p.r23};
        EXPECT_EQ(pins.observe_peer(p.v[2].verified, chain, kNow).value(), ObserveOutcome{Kind::Rotated});
        EXPECT_EQ(pins.get(kPeer), pin_of(p.v[2].verified, PinSource::Rotation, verified, kNow));
    }
}

// observe_self returns whether the own pin moved. Compromise rotations are followed like routine
// ones, and a missing own pin or a chain that does not lead from it fails with SelfKeyChanged.
TEST(TofuPins, ObserveSelf) {
    const Peer me(kRoutine, kCompromise);  // the own user, rotated through a compromise
    const auto stranger = make_identity(make_id(0x10), 1);
    struct Case {
        const char* name;
        TofuPins start;
        int observed;
        std::vector<RotationRecord> chain;
        std::variant<bool, VaultError> want;
    };
    // This copy fails verification on the second link only.
    RotationRecord broken = me.r23;
    broken.sig_old[3] ^= 1;
    const Case cases[] = {
        {"no pins at all", TofuPins(), 1, {}, VaultError::SelfKeyChanged},
        {"no own pin", with({pin_of(stranger.verified, PinSource::Tofu, false)}), 1, {},
         VaultError::SelfKeyChanged},
        {"unchanged", with({pin_of(me.v[0].verified, PinSource::Invitation, false)}), 1, {}, false},
        {"through a compromise", with({pin_of(me.v[0].verified, PinSource::Invitation, true)}), 3,
         {me.r12, me.r23}, true},
        {"new keys without a chain", with({pin_of(me.v[0].verified, PinSource::Invitation, false)}), 2, {},
         VaultError::SelfKeyChanged},
        {"chain that does not verify", with({pin_of(me.v[0].verified, PinSource::Invitation, false)}), 3,
         {me.r12, broken}, VaultError::SelfKeyChanged},
        {"chain that skips the pinned version", with({pin_of(me.v[0].verified, PinSource::Invitation, false)}), 4,
         {me.r23, me.r34}, VaultError::SelfKeyChanged},
        {"pinned keys are not the chain's", with({pin_of(me.fork1.verified, PinSource::Invitation, false)}), 2,
         {me.r12}, VaultError::SelfKeyChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TofuPins pins = c.start;
        const auto got = pins.observe_self(me.v[c.observed - 1].verified, c.chain, kNow);
        if (const auto* e = std::get_if<VaultError>(&c.want)) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *e);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, std::get<bool>(c.want));
        }
        // When the own pin moved, it holds the seen keys with source Rotation and the old verified
        // flag; otherwise the encoding must be unchanged.
        if (got && *got) {
            const bool kept = c.start.get(kPeer)->verified;
            EXPECT_EQ(pins.get(kPeer), pin_of(me.v[c.observed - 1].verified, PinSource::Rotation, kept, kNow));
        } else {
            EXPECT_EQ(to_hex(pins.encode().value()), to_hex(c.start.encode().value()));
        }
    }
}

// The display text of the first 25 fingerprint bytes, as a person would read it out.
std::string display_of(const VerifiedIdentity& keys) {
    return hashes::fingerprint_display(std::span<const std::uint8_t, 25>(keys.fingerprint.data(), 25));
}

TEST(TofuPins, CompromisedPeerNeedsAnOutOfBandCheck) {
    const Peer p(kRoutine, kCompromise);
    TofuPins pins;
    // First sight of v1 at time 10 creates an unverified Tofu pin.
    ASSERT_EQ(pins.observe_peer(p.v[0].verified, {}, 10).value(), ObserveOutcome{Kind::NewPin});
    // Grants are allowed only to the keys exactly as pinned, verified or not; another version or
    // an unpinned user is refused.
    EXPECT_TRUE(pins.allows_grant_to(p.v[0].verified));
    EXPECT_FALSE(pins.allows_grant_to(p.v[1].verified));
    EXPECT_FALSE(pins.allows_grant_to(make_identity(make_id(0x51), 1).verified));

    const std::vector chain{p.r12, p.r23};
    EXPECT_EQ(pins.observe_peer(p.v[2].verified, chain, 20).value(), (ObserveOutcome{Kind::Compromised, 200}));
    // After Compromised the pin stays as first set at time 10, and grants to the new keys are
    // refused.
    EXPECT_EQ(pins.get(kPeer), pin_of(p.v[0].verified, PinSource::Tofu, false, 10));
    EXPECT_FALSE(pins.allows_grant_to(p.v[2].verified));

    // Text that reads but names other bytes changes nothing.
    EXPECT_EQ(pins.oob_verify(p.v[2].verified, display_of(p.v[0].verified), 30).error(), VaultError::OobMismatch);
    // Text that does not parse fails with Arg, which is distinct from parsed text that names other
    // bytes.
    EXPECT_EQ(pins.oob_verify(p.v[2].verified, "not a fingerprint", 30).error(), VaultError::Arg);
    EXPECT_EQ(pins.get(kPeer), pin_of(p.v[0].verified, PinSource::Tofu, false, 10));

    std::string typed = display_of(p.v[2].verified);
    for (char& ch : typed) ch = static_cast<char>(std::tolower(ch));
    // Lowercase with leading spaces is accepted, as parse_visual allows; the pin becomes the new
    // keys with source Oob, verified, at time 40.
    ASSERT_TRUE(pins.oob_verify(p.v[2].verified, "  " + typed, 40).has_value());
    EXPECT_EQ(pins.get(kPeer), pin_of(p.v[2].verified, PinSource::Oob, true, 40));
    EXPECT_TRUE(pins.allows_grant_to(p.v[2].verified));
    // The old keys lose grant access once the pin moves.
    EXPECT_FALSE(pins.allows_grant_to(p.v[0].verified));

    // Later rotations keep the mark.
    const std::vector later{p.r34};
    EXPECT_EQ(pins.observe_peer(p.v[3].verified, later, 50).value(), ObserveOutcome{Kind::Rotated});
    EXPECT_EQ(pins.get(kPeer), pin_of(p.v[3].verified, PinSource::Rotation, true, 50));
    EXPECT_TRUE(pins.allows_grant_to(p.v[3].verified));
}

// pin_invited needs evidence that names the same user, version, fingerprint and both public keys.
// Any mismatch fails with InvProof and leaves the existing pin alone.
TEST(TofuPins, PinInvitedNeedsEvidenceOfTheSameKeys) {
    const auto invitee = make_identity(kPeer, 2);
    const auto earlier = make_identity(kPeer, 1);
    const VerifiedIdentity& k = invitee.verified;
    const invitation::InvitationEvidence evidence{
        .invitee_user_id = k.user_id,
        .ik_pub = k.ik_pub,
        .sk_pub = k.sk_pub,
        .fingerprint = k.fingerprint,
        .bundle_version = k.bundle_version,
        .invitation_id = make_id(0x90),
        .family_id = make_id(0x91),
        .role = Role::Viewer,
        .persona_id = std::nullopt,
    };
    using Edit = std::function<void(invitation::InvitationEvidence&)>;
    const struct {
        const char* name;
        Edit edit;
    } mismatches[] = {
        {"other user", [](auto& e) { e.invitee_user_id = make_id(0x51); }},
        {"other version", [](auto& e) { e.bundle_version = 3; }},
        {"other fingerprint", [](auto& e) { e.fingerprint[31] ^= 1; }},
        {"other identity key", [](auto& e) { e.ik_pub[0] ^= 1; }},
        {"other signing key", [](auto& e) { e.sk_pub[0] ^= 1; }},
        {"earlier keys", [&](auto& e) {
             e.ik_pub = earlier.verified.ik_pub;
             e.sk_pub = earlier.verified.sk_pub;
             e.fingerprint = earlier.verified.fingerprint;
             e.bundle_version = 1;
         }},
    };
    // An older verified out-of-band pin that a refused invitation must not touch.
    const Pin old = pin_of(earlier.verified, PinSource::Oob, true);
    for (const auto& c : mismatches) {
        SCOPED_TRACE(c.name);
        TofuPins pins = with({old});
        auto e = evidence;
        c.edit(e);
        EXPECT_EQ(pins.pin_invited(k, e, kNow).error(), VaultError::InvProof);
        EXPECT_EQ(pins.get(kPeer), old);
    }
    TofuPins pins = with({old});
    ASSERT_TRUE(pins.pin_invited(k, evidence, kNow).has_value());
    // Accepted evidence replaces the pin with source Invitation and the verified flag cleared,
    // even though the old pin was verified.
    EXPECT_EQ(pins.get(kPeer), pin_of(k, PinSource::Invitation, false, kNow));
    EXPECT_TRUE(pins.allows_grant_to(k));
    // With no earlier pin, the same evidence creates one.
    TofuPins fresh;
    ASSERT_TRUE(fresh.pin_invited(k, evidence, kNow).has_value());
    EXPECT_EQ(fresh.get(kPeer), pin_of(k, PinSource::Invitation, false, kNow));
}

TEST(TofuPins, OwnIdentityIsPinnedAsInvited) {
    const auto me = make_identity(kOwner, 3);
    // Same user and version but other keys, pinned as verified out of band.
    const auto other = make_identity(kOwner, 3);
    TofuPins pins = with({pin_of(other.verified, PinSource::Oob, true)});
    // pin_self overwrites that pin with the own keys as an unverified Invitation pin at time 77,
    // leaving still one pin.
    pins.pin_self(me.verified, 77);
    EXPECT_EQ(pins.get(kOwner), pin_of(me.verified, PinSource::Invitation, false, 77));
    EXPECT_EQ(pins.pins().size(), 1u);
}

// Puts b, c and a in that order. The list comes out sorted by user id, and the second put for b
// replaces the first.
TEST(TofuPins, PutKeepsOnePinPerUserInOrder) {
    const auto a = make_identity(make_id(0x01), 1);
    const auto b = make_identity(make_id(0x80), 1);
    const auto c = make_identity(make_id(0xFF), 1);
    TofuPins pins;
    for (const auto* id : {&b, &c, &a}) pins.put(pin_of(id->verified, PinSource::Tofu, false));
    pins.put(pin_of(b.verified, PinSource::Oob, true, 99));
    ASSERT_EQ(pins.pins().size(), 3u);
    EXPECT_EQ(pins.pins()[0].user_id, a.user_id);
    EXPECT_EQ(pins.pins()[1], pin_of(b.verified, PinSource::Oob, true, 99));
    EXPECT_EQ(pins.pins()[2].user_id, c.user_id);
    EXPECT_EQ(pins.get(make_id(0x02)), std::nullopt);
    EXPECT_EQ(TofuPins().get(a.user_id), std::nullopt);
}

// One 94-byte pin laid out by hand.
Bytes row(const Pin& p) {
    // The row is a 16-byte user id, 32-byte fingerprint, four-byte big-endian bundle version,
    // 32-byte signing key, eight-byte big-endian pinned_at, a source byte and a verified byte: 16
    // + 32 + 4 + 32 + 8 + 1 + 1 = 94. The source therefore sits at offset 92 and the flag at 93.
    std::ostringstream hex;
    hex << to_hex(p.user_id) << to_hex(p.fingerprint);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(p.bundle_version));
    hex << buf << to_hex(p.sk_pub);
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(p.pinned_at));
    hex << buf;
    std::snprintf(buf, sizeof buf, "%02x%02x", static_cast<unsigned>(p.source), p.verified ? 1u : 0u);
    hex << buf;
    return from_hex(hex.str());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// 0x0013 is 19, the length of the domain that follows, then the version byte 01.
const Bytes kHeader = from_hex("0013" + to_hex(vault_test::bytes_of("tk1/local/tofu-pins")) + "01");

// Gives each multi-byte field bytes that differ from one another, so a byte-order or offset slip
// shows in the hex; first keeps each sample's user, fingerprint, version and time distinct.
Pin sample_pin(std::uint8_t first, PinSource source, bool verified) {
    Pin p{};
    p.user_id = make_id(first);
    for (std::size_t i = 0; i < 32; ++i) {
        p.fingerprint[i] = static_cast<std::uint8_t>(first + i);
        p.sk_pub[i] = static_cast<std::uint8_t>(0xC0 ^ i);
    }
    p.bundle_version = 0x01020300u + first;
    p.pinned_at = 0x1122334455667700ull + first;
    p.source = source;
    p.verified = verified;
    return p;
}

TEST(TofuPins, EncodedLayout) {
    const Pin a = sample_pin(0x01, PinSource::Rotation, true);
    const Pin b = sample_pin(0x02, PinSource::Oob, false);
    // The hand-built row must be exactly kPinBytes long, so the two layouts agree on size before
    // bytes are compared.
    ASSERT_EQ(row(a).size(), TofuPins::kPinBytes);
    const TofuPins pins = with({b, a});
    // Pins put in b, a order encode as the header, a two-byte count, then the rows sorted by user
    // id; an empty list is the header plus count 0000.
    EXPECT_EQ(to_hex(pins.encode().value()), to_hex(concat({kHeader, from_hex("0002"), row(a), row(b)})));
    EXPECT_EQ(to_hex(TofuPins().encode().value()), to_hex(concat({kHeader, from_hex("0000")})));
}

TEST(TofuPins, DecodeRefusesMalformedPayloads) {
    const Pin a = sample_pin(0x01, PinSource::Tofu, false);
    const Pin b = sample_pin(0x02, PinSource::Invitation, true);
    const Bytes row_a = row(a);
    const auto edited = [](Pin p, std::size_t offset, std::uint8_t value) {
        Bytes r = row(p);
        r[offset] = value;
        return r;
    };
    struct Case {
        const char* name;
        Bytes payload;
        std::optional<VaultError> want;
    };
    // decode accepts only canonical bytes: strictly ascending user ids, source 1 to 4, verified 0
    // or 1, exactly count rows and nothing after them. A count of 0xffff followed by no rows fails
    // as truncated.
    const Case cases[] = {
        {"two pins", concat({kHeader, from_hex("0002"), row(a), row(b)}), std::nullopt},
        {"every source", concat({kHeader, from_hex("0004"), row(sample_pin(1, PinSource::Tofu, false)),
                                 row(sample_pin(2, PinSource::Invitation, false)),
                                 row(sample_pin(3, PinSource::Rotation, true)),
                                 row(sample_pin(4, PinSource::Oob, true))}),
         std::nullopt},
        {"no pins", concat({kHeader, from_hex("0000")}), std::nullopt},
        {"descending", concat({kHeader, from_hex("0002"), row(b), row(a)}), VaultError::CanonOrder},
        {"same user twice", concat({kHeader, from_hex("0002"), row(a), row(a)}), VaultError::CanonOrder},
        {"source 0", concat({kHeader, from_hex("0001"), edited(a, 92, 0)}), VaultError::CanonEnum},
        {"source 5", concat({kHeader, from_hex("0001"), edited(a, 92, 5)}), VaultError::CanonEnum},
        {"verified 2", concat({kHeader, from_hex("0001"), edited(a, 93, 2)}), VaultError::CanonBool},
        {"forged count", concat({kHeader, from_hex("ffff")}), VaultError::CanonTruncated},
        {"pin cut short", concat({kHeader, from_hex("0001"), Bytes(row_a.begin(), row_a.end() - 1)}),
         VaultError::CanonTruncated},
        {"count cut short", concat({kHeader, from_hex("00")}), VaultError::CanonTruncated},
        {"byte after the pins", concat({kHeader, from_hex("0001"), row(a), from_hex("00")}),
         VaultError::CanonTrailing},
        {"count below the pins", concat({kHeader, from_hex("0001"), row(a), row(b)}), VaultError::CanonTrailing},
        {"no version byte", Bytes(kHeader.begin(), kHeader.end() - 1), VaultError::CanonTruncated},
        {"version 2", concat({Bytes(kHeader.begin(), kHeader.end() - 1), from_hex("020000")}),
         VaultError::CanonVersion},
        {"another domain",
         concat({from_hex("0013"), vault_test::bytes_of("tk1/local/tofu-pinz"), from_hex("010000")}),
         VaultError::CanonDomain},
        {"empty", {}, VaultError::CanonTruncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = TofuPins::decode(c.payload);
        if (c.want) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.want);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            // Accepted input must encode back to exactly the same bytes.
            EXPECT_EQ(to_hex(got->encode().value()), to_hex(c.payload));
        }
    }
}

TEST(TofuPins, MorePinsThanTheCountHoldsDoNotEncode) {
    TofuPins pins;
    Pin p = sample_pin(0, PinSource::Tofu, false);
    // Adds 65536 distinct user ids, one more than a two-byte count can hold; both encode and seal
    // refuse with Arg.
    for (std::uint32_t i = 0; i < 65536; ++i) {
        p.user_id[0] = static_cast<std::uint8_t>(i >> 8);
        p.user_id[1] = static_cast<std::uint8_t>(i);
        pins.put(p);
    }
    EXPECT_EQ(pins.encode().error(), VaultError::Arg);
    EXPECT_EQ(pins.seal(Key32::random(), kOwner, kDevice).error(), VaultError::Arg);
}

TEST(TofuPins, SealedForOneUserDeviceAndKind) {
    const Key32 k = derive::k_local(Key32::random());
    const TofuPins pins = with({sample_pin(0x01, PinSource::Tofu, false), sample_pin(0x09, PinSource::Oob, true)});
    const Bytes envelope = pins.seal(k, kOwner, kDevice).value();
    const Bytes payload = pins.encode().value();
    // The envelope adds 46 bytes: the 6-byte header and 24-byte nonce that the Python script reads
    // off the front, plus the 16-byte Poly1305 tag.
    EXPECT_EQ(envelope.size(), payload.size() + 46);

    const TofuPins back = TofuPins::open(k, envelope, kOwner, kDevice).value();
    EXPECT_EQ(std::vector(back.pins().begin(), back.pins().end()), std::vector(pins.pins().begin(), pins.pins().end()));

    struct Case {
        const char* name;
        Bytes envelope;
        vault_test::Id user;
        vault_test::Id device;
        bool other_key;
        VaultError want;
    };
    Bytes flipped = envelope;
    // Byte 50 lies past the 30 bytes of header and nonce, inside the ciphertext.
    flipped[50] ^= 0x80;
    // A mismatch of key, user, device or local-state kind fails as AeadAuth. Forty bytes is below
    // the 46-byte minimum, so that case fails on length. A payload correctly sealed under the
    // pins' kind 1 but lacking the list header fails as CanonDomain.
    const Case cases[] = {
        {"other key", envelope, kOwner, kDevice, true, VaultError::AeadAuth},
        {"other user", envelope, make_id(0x21), kDevice, false, VaultError::AeadAuth},
        {"other device", envelope, kOwner, make_id(0x67), false, VaultError::AeadAuth},
        {"watermarks kind", envelope::aead::seal(k, payload, Aad::LocalState{kOwner, kDevice, 6}).value(), kOwner, kDevice,
         false, VaultError::AeadAuth},
        {"pending invitations kind", envelope::aead::seal(k, payload, Aad::LocalState{kOwner, kDevice, 5}).value(), kOwner,
         kDevice, false, VaultError::AeadAuth},
        {"changed ciphertext", flipped, kOwner, kDevice, false, VaultError::AeadAuth},
        {"cut short", Bytes(envelope.begin(), envelope.begin() + 40), kOwner, kDevice, false, VaultError::EnvLength},
        {"opens, but holds another list",
         envelope::aead::seal(k, from_hex("0000"), Aad::LocalState{kOwner, kDevice, 1}).value(), kOwner, kDevice, false,
         VaultError::CanonDomain},
    };
    const Key32 other = Key32::random();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = TofuPins::open(c.other_key ? other : k, c.envelope, c.user, c.device);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
    }
}

// K_local from hashlib's keyed BLAKE2b (libsodium's subkey derivation), the
// associated data and the 94-byte pins packed by hand from the byte tables
// and sorted by Python, and PyNaCl's cipher. Python also seals the list it
// built, for the project to open.
constexpr const char* kInterop = R"PY(
import sys, os, struct, hashlib
from nacl.bindings import (crypto_aead_xchacha20poly1305_ietf_decrypt as dec,
                           crypto_aead_xchacha20poly1305_ietf_encrypt as enc)
SOURCES = {'Tofu': 1, 'Invitation': 2, 'Rotation': 3, 'Oob': 4}
v, pins = {}, []
for line in sys.stdin.read().split():
    k, x = line.split('=')
    if k == 'pin':
        user, fp, version, sk, at, source, verified = x.split(',')
        row = (bytes.fromhex(user) + bytes.fromhex(fp) + struct.pack('>I', int(version)) + bytes.fromhex(sk) +
               struct.pack('>QBB', int(at), SOURCES[source], int(verified)))
        assert len(row) == 94
        pins.append(row)
    else:
        v[k] = bytes.fromhex(x)
k_local = hashlib.blake2b(b'', digest_size=32, key=v['cc'],
                          salt=(1).to_bytes(8, 'little') + bytes(8), person=b'tklocal1' + bytes(8)).digest()
d = b'tk1/aad/local-state'
ad = struct.pack('>H', len(d)) + d + bytes([1, 1, 17]) + v['user'] + v['dev'] + bytes([1])
env = v['env']
assert env[:6] == b'TKLT\x01\x11'
print('payload=' + dec(env[30:], ad, env[6:30], k_local).hex())
domain = b'tk1/local/tofu-pins'
mine = struct.pack('>H', len(domain)) + domain + b'\x01' + struct.pack('>H', len(pins)) + b''.join(sorted(pins))
print('expected=' + mine.hex())
nonce = os.urandom(24)
print('py_env=' + (b'TKLT\x01\x11' + nonce + enc(mine, ad, nonce, k_local)).hex())
)PY";

// The project's sealed envelope goes to Python, which decrypts it and compares it with its own
// encoding. Python's envelope, made with a random nonce, must then open in the project to the same
// four pins.
TEST(TofuPins, InteropWithPyNaClAndHashlib) {
    // A fixed CC, so both sides derive the same K_local.
    const Bytes cc = from_hex("a0b1c2d3e4f5061728394a5b6c7d8e9f00112233445566778899aabbccddeeff");
    const Key32 k_local = derive::k_local(Key32::from_slice(cc).value());
    // Indexed by source value; sources run from 1, so index 0 is unused.
    const char* names[] = {"", "Tofu", "Invitation", "Rotation", "Oob"};
    // Given out of order.
    const Pin given[] = {
        sample_pin(0xE0, PinSource::Oob, true),
        sample_pin(0x03, PinSource::Tofu, false),
        sample_pin(0x7F, PinSource::Rotation, true),
        sample_pin(0x80, PinSource::Invitation, false),
    };
    TofuPins pins;
    std::ostringstream in;
    in << "cc=" << to_hex(cc) << "\nuser=" << to_hex(kOwner) << "\ndev=" << to_hex(kDevice) << "\n";
    for (const Pin& p : given) {
        pins.put(p);
        in << "pin=" << to_hex(p.user_id) << "," << to_hex(p.fingerprint) << "," << p.bundle_version << ","
           << to_hex(p.sk_pub) << "," << p.pinned_at << "," << names[static_cast<int>(p.source)] << ","
           << (p.verified ? 1 : 0) << "\n";
    }
    in << "env=" << to_hex(pins.seal(k_local, kOwner, kDevice).value()) << "\n";

    const auto out = vault_test::parse_lines(vault_test::run_python(kInterop, in.str()));
    // Checks that the script printed the decrypted payload before comparing it.
    ASSERT_EQ(out.count("payload"), 1u);
    // The project's encoding must equal Python's. Python sorts the rows by their raw bytes, which
    // start with the user id, and that gives the same order as sorting by user.
    EXPECT_EQ(out.at("payload"), out.at("expected"));

    const auto theirs = TofuPins::open(k_local, from_hex(out.at("py_env")), kOwner, kDevice);
    ASSERT_TRUE(theirs.has_value()) << theirs.error();
    // Each pin must come back unchanged, and no extra pin may appear.
    for (const Pin& p : given) EXPECT_EQ(theirs->get(p.user_id), p);
    EXPECT_EQ(theirs->pins().size(), 4u);
}

}  // namespace
}  // namespace vault_core
