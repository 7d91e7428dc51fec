// The local-state lists this device keeps under K_local: peer pins (kind 1),
// pending invitations (5), watermarks (6) and pending persona creations (8).
// The first byte picks the list; the rest is its payload, which the target
// seals under the fixed key so that the list's own reader is what gets
// fuzzed. A list that reads back must write exactly the same payload.

#include "vault-core/fuzz/support/keys.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/src/identity/pins.hpp"
#include "vault-core/src/invitation.hpp"
#include "vault-core/src/pending_personas.hpp"
#include "vault-core/src/watermarks.hpp"

namespace {

using namespace vault_core;
using vault_fuzz::Bytes;
using vault_fuzz::kDeviceId;
using vault_fuzz::kOtherId;
using vault_fuzz::kUserId;

// These are the selector values for the four lists. ListCount is both the modulus and the size of
// kKinds.
enum List : std::uint8_t { Pins, Invites, Marks, Personas, ListCount };

// Maps each list to its local-state kind number; the invitation kind is written as 5.
constexpr std::uint8_t kKinds[ListCount] = {TofuPins::kLocalStateKind, 5, Watermarks::kLocalStateKind,
                                            pending_personas::kLocalStateKind};

// Seals `list`'s payload as its store would and opens the result again.
template <typename L>
Bytes payload_of(const L& list, std::uint8_t kind) {
    const auto key = vault_fuzz::fixed_key();
    auto env = vault_fuzz::must(list.seal(key, kUserId, kDeviceId));
    return vault_fuzz::open_local_state(env, kind);
}

// Prefixes a payload with its list selector.
Bytes seed(List list, const Bytes& payload) {
    Bytes out{list};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The fill byte varies the last byte of the persona id, the grant's trailing bytes, the signature
// and the entry's byte length (47 + fill), so two entries differ.
pending_personas::PendingPersonaEntry persona_entry(std::uint8_t fill) {
    vault_core::Id persona = kOtherId;
    persona[15] = fill;
    GrantRecord grant{kOtherId, persona, kUserId, kUserId, {}, {}, Role::Owner, 1, 1700000000, Bytes(143, fill)};
    grant.grantee_ik_pub.fill(1);
    grant.grantee_sk_pub.fill(2);
    GrantCreated created{grant, {}};
    created.sig.fill(fill);
    return {persona, kOtherId, kUserId, 1, 1, 1, Bytes(47 + fill, 0xEE), created};
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    const auto key = vault_fuzz::fixed_key();

    // Three pins with user ids starting 0x00, 0x10 and 0x20, versions 1 to 3, sources 1 to 3, and
    // the flag set only on the second.
    TofuPins pins;
    for (std::uint8_t i = 0; i < 3; ++i) {
        Pin p{kUserId, {}, 1u + i, {}, 1700000000u + i, static_cast<PinSource>(1 + i), i == 1};
        p.user_id[0] = static_cast<std::uint8_t>(0x10 * i);
        p.fingerprint.fill(i);
        p.sk_pub.fill(static_cast<std::uint8_t>(0x40 + i));
        pins.put(p);
    }
    out.push_back(seed(Pins, payload_of(pins, kKinds[Pins])));

    invitation::PendingInvites invites;
    for (std::uint8_t i = 0; i < 2; ++i) {
        vault_core::Id id = kOtherId;
        id[0] = i;
        const std::optional<vault_core::Id> persona =
            i == 0 ? std::optional<vault_core::Id>(kDeviceId) : std::nullopt;
        // A refused insert stops seed building, because the seed would no longer hold both
        // invitations.
        if (!invites.insert({id, kUserId, vault_fuzz::fixed_key(i), 1700086400, Role::Viewer, persona})) {
            vault_fuzz::check_failed("invite insert", __FILE__, __LINE__);
        }
    }
    auto invites_env = vault_fuzz::must(invites.seal(key, kUserId, kDeviceId));
    // The invitation list is sealed directly and then opened to its payload, as payload_of does
    // for the other lists.
    out.push_back(seed(Invites, vault_fuzz::open_local_state(invites_env, kKinds[Invites])));

    Watermarks marks;
    const WatermarkObject persona{WatermarkKind::Persona, kOtherId};
    const WatermarkObject document{WatermarkKind::Document, kDeviceId};
    const WatermarkObject user{WatermarkKind::User, kUserId};
    // Each value passes check before it is applied. One header counter is at the uint32 maximum to
    // seed the upper edge.
    for (auto [object, counter, value] : {std::tuple{persona, Counter::CpVersion, 3u},
                                          std::tuple{persona, Counter::ProfileVersion, 9u},
                                          std::tuple{document, Counter::HeaderVersion, 4294967295u},
                                          std::tuple{user, Counter::CrVersion, 2u}}) {
        auto update = vault_fuzz::must(marks.check(object, counter, value));
        marks.apply(*update);
    }
    out.push_back(seed(Marks, payload_of(marks, kKinds[Marks])));

    auto personas = pending_personas::PendingPersonaGrants().with(persona_entry(1)).with(persona_entry(2));
    // Persona creations are seeded as their bare encoding, since the target reads them without an
    // envelope.
    out.push_back(seed(Personas, vault_fuzz::must(personas.encode())));

    // Every seed reads back, so the fuzzer starts from accepted lists.
    FUZZ_CHECK(TofuPins::decode(std::span(out[0]).subspan(1)).has_value());
    FUZZ_CHECK(invitation::PendingInvites::open(invites_env, key, kUserId, kDeviceId).has_value());
    FUZZ_CHECK(pending_personas::PendingPersonaGrants::decode(std::span(out[3]).subspan(1), kUserId).has_value());
    return out;
}

// Requires equal bytes and equal length.
void check_same(const Bytes& again, std::span<const std::uint8_t> payload) {
    FUZZ_CHECK(std::equal(again.begin(), again.end(), payload.begin(), payload.end()));
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = vault_fuzz::fixed_key();
    vault_fuzz::Input in(data, size);
    const auto list = static_cast<List>(in.byte() % ListCount);
    const auto payload = in.rest();

    // Persona lists never get sealed; they return after their own decode and encode check.
    if (list == Personas) {
        // The list's own reader takes the payload; `open` adds only the
        // envelope, which the AEAD target covers.
        auto read = pending_personas::PendingPersonaGrants::decode(payload, kUserId);
        if (!read) return 0;
        // An accepted persona list is never empty.
        FUZZ_CHECK(!read->empty());
        check_same(vault_fuzz::must(read->encode()), payload);
        return 0;
    }
    if (list == Pins) {
        // Pins are also decoded directly, before sealing, so the bare decoder and the opener can
        // be compared below.
        auto direct = TofuPins::decode(payload);
        if (direct) check_same(vault_fuzz::must(direct->encode()), payload);
    }

    // Any payload refused by seal_local_state is dropped.
    const auto env = vault_fuzz::seal_local_state(payload, kKinds[list]);
    if (!env) return 0;
    switch (list) {
        case Pins: {
            auto read = TofuPins::open(key, *env, kUserId, kDeviceId);
            // Opening must accept exactly when the bare decode accepts, so open adds nothing
            // beyond the envelope.
            FUZZ_CHECK(read.has_value() == TofuPins::decode(payload).has_value());
            if (read) check_same(payload_of(*read, kKinds[list]), payload);
            break;
        }
        case Invites: {
            auto read = invitation::PendingInvites::open(*env, key, kUserId, kDeviceId);
            if (!read) break;
            // The list is resealed and its payload extracted again for the byte comparison.
            auto again = vault_fuzz::must(read->seal(key, kUserId, kDeviceId));
            check_same(vault_fuzz::open_local_state(again, kKinds[list]), payload);
            break;
        }
        case Marks: {
            auto read = Watermarks::open(key, *env, kUserId, kDeviceId);
            if (read) check_same(payload_of(*read, kKinds[list]), payload);
            break;
        }
        default:
            break;
    }
    return 0;
}
