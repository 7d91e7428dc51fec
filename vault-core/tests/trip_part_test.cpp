/*
 * Tests sealing, updating, re-encrypting and opening encrypted trip parts through a core session
 * that holds persona keys of two roles. Each stored row carries a DEK wrapped under the persona
 * key and the part text sealed under that DEK. The part id, persona id and versions are bound into
 * each envelope's associated data. The fixture builds rows either through seal_trip_part or by
 * hand with arbitrary versions and text, so tests can change one field and check how every
 * operation reacts. The changes cover stale keys, missing grants, schema failures and version
 * limits, and every operation that reads a row is expected to report the same first error.
 */
#include "vault-core/src/trip/part.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/document/blobs.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace vault_core::trip {
namespace {

using vault_test::Bytes;
using vault_test::bytes_of;
using vault_test::make_id;

// Largest 32-bit version; a row already holding it cannot be given a next version without
// overflow, and the last test expects that to be refused.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// A valid trip part whose only traveler is `persona`.
std::string part_json(const Id& persona, const std::string& name = "Verano en Lisboa") {
    // Builds the JSON by concatenation, so `name` is inserted raw and must not contain characters
    // that need escaping; the travelers list holds only `persona`, written in the id text form the
    // schema reads.
    return R"({"schema_version":1,"trip_id":"0f0e0d0c-0b0a-4908-8706-050403020100","name":")" + name +
           R"(","countries":["PT"],"scope":"international","depart_on":"2024-07-01","return_on":"2024-07-15",)"
           R"("travelers":[")" + document::blob_id_text(persona) +
           R"("],"checks":["passport"],"passport_valid_months":6,)"
           R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-02T10:00:00Z"})";
}

// Copies decrypted bytes into a string so they compare directly with the JSON that was sealed.
std::string str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Flips the lowest bit of the last byte, so the envelope keeps its length and header but no longer
// authenticates.
Bytes tampered(Bytes b) {
    b.back() ^= 0x01;
    return b;
}

// Each test gets a fresh session with one identity and two personas given with the same second id:
// owner as Manager at key version 3 and viewer as Viewer at the default version.
class TripParts : public testing::Test {
protected:
    vault_test::TestIdentity me = vault_test::make_identity(make_id(0x01), 1);
    CoreSession session = vault_test::open_session(me);
    // Owner's persona key is at version 3, so rows it seals, by hand or not, carry cp_version 3.
    vault_test::TestPersona owner = vault_test::give_persona(session, make_id(0x20), make_id(0x30), Role::Manager, 3);
    vault_test::TestPersona viewer = vault_test::give_persona(session, make_id(0x21), make_id(0x30), Role::Viewer);
    // One part id shared by every row in a test; changing it in a row changes what both envelopes'
    // associated data must match.
    Id part = make_id(0x60);

    // Rebuilds the stored row from a sealing result, taking versions and both ciphertexts from `s`
    // and the ids from the fixture and `p`.
    TripPartRow row_of(const vault_test::TestPersona& p, const SealedTripPart& s) const {
        return TripPartRow{part, p.persona_id, s.cp_version, s.dek_version, s.part_version, s.dek_wrap, s.part_ct};
    }

    // A stored part sealed by hand: any versions, any text.
    TripPartRow by_hand(const vault_test::TestPersona& p, std::uint32_t dek_version, std::uint32_t part_version,
                        const std::string& json) const {
        // A fresh random DEK on each call, so two hand-made rows never share a key.
        const Key32 dek = Key32::random();
        // The row takes the persona's current key version; both ciphertext fields are filled in
        // the next steps.
        TripPartRow row{part, p.persona_id, p.cp_version, dek_version, part_version, {}, {}};
        // Wraps the DEK under the persona key, binding part, persona, key version and DEK version,
        // the same fields the reading operations are expected to check.
        row.dek_wrap =
            envelope::aead::seal(p.cp, dek.span(), Aad::DekWrap{part, p.persona_id, p.cp_version, dek_version}).value();
        // Seals the text under the DEK, binding part, persona, DEK version and part version; the
        // persona key version is not in this associated data, so it is bound only through the
        // wrap.
        row.part_ct =
            envelope::aead::seal(dek, bytes_of(json), Aad::TripPart{part, p.persona_id, dek_version, part_version}).value();
        return row;
    }

    // Opens a row that is expected to open, recording the error otherwise and returning an empty
    // string so the caller's comparison fails visibly.
    std::string opened(const TripPartRow& row) {
        auto json = open_trip_part(session, row);
        EXPECT_TRUE(json.has_value()) << json.error();
        return json ? str(json->span()) : std::string();
    }
};

// Walks one part through its lifecycle: a first seal at versions (3, 1, 1), an update to (3, 1, 2)
// that keeps the wrap, and a re-encryption to (3, 2, 3) with a new wrap.
TEST_F(TripParts, SealUpdateReencryptAndOpen) {
    const std::string first = part_json(owner.persona_id);
    auto sealed = seal_trip_part(session, owner.persona_id, part, bytes_of(first));
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_EQ(sealed->cp_version, 3u);
    EXPECT_EQ(sealed->dek_version, 1u);
    EXPECT_EQ(sealed->part_version, 1u);
    EXPECT_EQ(sealed->dek_wrap.size(), 78u);
    // The part ciphertext is the plaintext length plus a fixed 46 bytes of envelope overhead, so
    // the text is not padded.
    EXPECT_EQ(sealed->part_ct.size(), first.size() + 46);
    const TripPartRow v1 = row_of(owner, *sealed);
    EXPECT_EQ(opened(v1), first);
    // The DEK is wrapped under the persona key with the part's id.
    auto dek = unwrap_dek(session.cps(), v1);
    ASSERT_TRUE(dek.has_value());
    // Opens the wrap directly with the owner's key and associated data naming key version 3 and
    // DEK version 1, showing unwrap_dek used exactly those fields.
    auto raw = envelope::aead::open(v1.dek_wrap, owner.cp, Aad::DekWrap{part, owner.persona_id, 3, 1});
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(dek->ct_eq(raw->span()));

    const std::string second = part_json(owner.persona_id, "Otoño en Oporto");
    // An update reuses the DEK: the wrap stays byte-equal and only part_version advances.
    auto updated = update_trip_part(session, v1, bytes_of(second));
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(updated->dek_wrap, v1.dek_wrap);
    EXPECT_EQ(updated->dek_version, 1u);
    EXPECT_EQ(updated->part_version, 2u);
    const TripPartRow v2 = row_of(owner, *updated);
    EXPECT_EQ(opened(v2), second);
    // The new ciphertext presented under the old part version must fail at the text, since the
    // part version is in the text's associated data while the wrap still opens.
    TripPartRow as_v1 = v2;
    as_v1.part_version = 1;
    EXPECT_EQ(open_trip_part(session, as_v1).error(), VaultError::AeadAuth);

    // Re-encryption makes a new DEK, so the wrap changes, dek_version rises from 1 to 2 and
    // part_version from 2 to 3, while the persona key version stays 3.
    auto moved = reencrypt_trip_part(session, v2);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_NE(moved->dek_wrap, v2.dek_wrap);
    EXPECT_EQ(moved->cp_version, 3u);
    EXPECT_EQ(moved->dek_version, 2u);
    EXPECT_EQ(moved->part_version, 3u);
    const TripPartRow v3 = row_of(owner, *moved);
    EXPECT_EQ(opened(v3), second);
    // The new text is under the new key only.
    TripPartRow old_wrap = v3;
    // The old wrap names DEK version 1 in its associated data but the row now says 2, so the wrap
    // fails before the text is tried.
    old_wrap.dek_wrap = v2.dek_wrap;
    EXPECT_EQ(open_trip_part(session, old_wrap).error(), VaultError::DekWrapAuth);
}

// The viewer can open a part but each writing operation returns Perm; a persona with no grant in
// the session gives GrantMissing from every call, unwrap_dek on the session's keys included.
TEST_F(TripParts, RolesAndMissingKeys) {
    const std::string json = part_json(viewer.persona_id);
    // Built by hand because seal_trip_part refuses the viewer.
    const TripPartRow row = by_hand(viewer, 1, 1, json);
    EXPECT_EQ(opened(row), json);
    EXPECT_EQ(seal_trip_part(session, viewer.persona_id, part, bytes_of(json)).error(), VaultError::Perm);
    EXPECT_EQ(update_trip_part(session, row, bytes_of(json)).error(), VaultError::Perm);
    EXPECT_EQ(reencrypt_trip_part(session, row).error(), VaultError::Perm);
    // The role is judged before the text.
    EXPECT_EQ(seal_trip_part(session, viewer.persona_id, part, bytes_of("{")).error(), VaultError::Perm);

    const Id stranger = make_id(0x2F);
    // Only the persona id changes, so the row is otherwise well formed and its one fault is the
    // missing grant.
    TripPartRow missing = row;
    missing.persona_id = stranger;
    EXPECT_EQ(seal_trip_part(session, stranger, part, bytes_of(part_json(stranger))).error(), VaultError::GrantMissing);
    EXPECT_EQ(open_trip_part(session, missing).error(), VaultError::GrantMissing);
    EXPECT_EQ(update_trip_part(session, missing, bytes_of(json)).error(), VaultError::GrantMissing);
    EXPECT_EQ(reencrypt_trip_part(session, missing).error(), VaultError::GrantMissing);
    EXPECT_EQ(unwrap_dek(session.cps(), missing).error(), VaultError::GrantMissing);
}

// One change to a row and the error every reading operation must give for it.
struct RowCase {
    const char* name;
    void (*change)(TripPartRow&);
    VaultError error;
};

// Each case changes a valid hand-made row in one way, and open, update and re-encrypt must all
// give the same error: the key version is judged before decryption, and the wrap before the text,
// as the changed part id shows by failing at the wrap though both envelopes bind it.
TEST_F(TripParts, OpeningErrorsInOrder) {
    // The owner's key version is 3, so any other cp_version in a row is stale.
    const TripPartRow good = by_hand(owner, 1, 1, part_json(owner.persona_id));
    const RowCase cases[] = {
        {"older key version", [](TripPartRow& r) { r.cp_version = 2; }, VaultError::DekWrapVersion},
        // The key version decides before anything is decrypted.
        {"older key version and a broken wrap",
         [](TripPartRow& r) {
             r.cp_version = 2;
             r.dek_wrap = tampered(r.dek_wrap);
             r.part_ct = tampered(r.part_ct);
         },
         VaultError::DekWrapVersion},
        {"wrap changed", [](TripPartRow& r) { r.dek_wrap = tampered(r.dek_wrap); }, VaultError::DekWrapAuth},
        {"wrap of another part", [](TripPartRow& r) { r.trip_part_id[0] ^= 1; }, VaultError::DekWrapAuth},
        {"other dek version", [](TripPartRow& r) { r.dek_version = 2; }, VaultError::DekWrapAuth},
        {"wrap truncated", [](TripPartRow& r) { r.dek_wrap.resize(40); }, VaultError::EnvLength},
        {"part changed", [](TripPartRow& r) { r.part_ct = tampered(r.part_ct); }, VaultError::AeadAuth},
        {"other part version", [](TripPartRow& r) { r.part_version = 2; }, VaultError::AeadAuth},
    };
    // Each case starts from a fresh copy, so changes do not pile up across cases.
    for (const RowCase& c : cases) {
        TripPartRow row = good;
        c.change(row);
        EXPECT_EQ(open_trip_part(session, row).error(), c.error) << c.name;
        // Update is given a valid new text, so any error comes from checking the stored row.
        EXPECT_EQ(update_trip_part(session, row, bytes_of(part_json(owner.persona_id))).error(), c.error) << c.name;
        EXPECT_EQ(reencrypt_trip_part(session, row).error(), c.error) << c.name;
    }
}

// Validation runs on new text when sealing or updating and again on stored text whenever a row is
// read.
TEST_F(TripParts, TextsAreCheckedEveryTime) {
    // Sealing refuses a part the persona does not travel in.
    EXPECT_EQ(seal_trip_part(session, owner.persona_id, part, bytes_of(part_json(viewer.persona_id))).error(),
              VaultError::TripSchema);
    // Pads with trailing spaces, which keep the JSON valid, to one byte past the 16384-byte limit.
    std::string big = part_json(owner.persona_id);
    big.resize(16385, ' ');
    EXPECT_EQ(seal_trip_part(session, owner.persona_id, part, bytes_of(big)).error(), VaultError::TripTooLarge);
    // Exactly 16384 bytes is accepted and comes back unchanged, spaces included.
    big.pop_back();
    auto at_limit = seal_trip_part(session, owner.persona_id, part, bytes_of(big));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    EXPECT_EQ(opened(row_of(owner, *at_limit)), big);

    // A stored part that no longer passes cannot be opened, updated or re-encrypted.
    const TripPartRow stale = by_hand(owner, 1, 1, part_json(viewer.persona_id));
    EXPECT_EQ(open_trip_part(session, stale).error(), VaultError::TripSchema);
    // The error comes from the stored text even though the new text is valid.
    EXPECT_EQ(update_trip_part(session, stale, bytes_of(part_json(owner.persona_id))).error(), VaultError::TripSchema);
    EXPECT_EQ(reencrypt_trip_part(session, stale).error(), VaultError::TripSchema);

    const TripPartRow good = by_hand(owner, 1, 1, part_json(owner.persona_id));
    // A well-formed JSON object lacking the required members is refused on update.
    EXPECT_EQ(update_trip_part(session, good, bytes_of(R"({"schema_version":1})")).error(), VaultError::TripSchema);
}

// A version at the 32-bit maximum can still be read, but an operation that would raise it returns
// Arg rather than wrapping to 0.
TEST_F(TripParts, VersionsAtTheirMaximumCannotGrow) {
    const std::string json = part_json(owner.persona_id);
    const TripPartRow last_part = by_hand(owner, 1, kMax, json);
    EXPECT_EQ(opened(last_part), json);
    // Update raises part_version, and re-encryption raises it as well, so both refuse this row.
    EXPECT_EQ(update_trip_part(session, last_part, bytes_of(json)).error(), VaultError::Arg);
    EXPECT_EQ(reencrypt_trip_part(session, last_part).error(), VaultError::Arg);

    const TripPartRow last_dek = by_hand(owner, kMax, 1, json);
    // Re-encryption also raises dek_version, which is already at the maximum; update keeps the DEK
    // version and so still succeeds.
    EXPECT_EQ(reencrypt_trip_part(session, last_dek).error(), VaultError::Arg);
    EXPECT_TRUE(update_trip_part(session, last_dek, bytes_of(json)).has_value());
}

}  // namespace
}  // namespace vault_core::trip
