// Trip-part operations on the core object: real sessions over a real
// database, personas made and shared through the persona operations.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "vault-core/tests/support/sessions.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/persona_content.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/vault_device.hpp"

namespace vault_platform {
namespace {

using vault_test::error_of;
using vault_test::make_account;
using vault_test::make_id;
using vault_test::must;
using vault_test::TestAccount;
using vault_test::trip_part_json;
using vault_test::upper;
using vault_test::VaultDevice;

// Fixed time passed as "now" to persona operations, so results do not depend on the clock.
constexpr std::uint64_t kNow = 60'000;

// Errors from the core carry the fixed message "vault-core", so tests compare only the code.
PlatformError core_error(std::string_view code) { return PlatformError(code, "vault-core"); }

class TripParts : public ::testing::Test {
protected:
    // Members are initialised in declaration order: accounts and devices first, then the sessions
    // unlocked on them, then alice's persona, which needs her session.
    TestAccount alice = make_account(make_id(0xA1));
    TestAccount bob = make_account(make_id(0xB1));
    VaultDevice device{make_id(0xD1)};
    VaultDevice bob_device{make_id(0xD2)};
    Handle session = device.unlock(alice);
    Handle bob_session = bob_device.unlock(bob);
    // Creating the persona in an initialiser means every test starts with one committed persona.
    PersonaPrepared persona = create_persona();
    const std::string part_id = uuid::format(make_id(0x70));

    // Prepares and then commits the persona; the prepared operation is committed here, so none
    // stays pending.
    PersonaPrepared create_persona() {
        auto p = must(device.platform->persona_prepare_create(session, uuid::format(make_id(0xF1)),
                                                              vault_test::profile_json("self"), kNow));
        must(device.platform->prepared_commit(session, p.prepared));
        return p;
    }

    // Builds the row a host would store from a sealed part, using the fixture's part id and
    // persona id.
    TripPartRowIn row_of(const SealedTripPart& s) const {
        return TripPartRowIn{part_id,        persona.persona_id, s.cp_version, s.dek_version,
                             s.part_version, s.dek_wrap,         s.part_ct};
    }

    // Returns the plaintext as a copied string, which must() turns into a test failure on any
    // error.
    std::string open(Handle h, VaultDevice& d, const TripPartRowIn& row) {
        return std::string(must(d.platform->trip_part_open(h, row)).view());
    }
};

TEST_F(TripParts, SealUpdateAndReencryptKeepTheTextAndMoveTheirVersions) {
    const std::string first = trip_part_json(persona.persona_id);
    // The persona id is passed in upper case, so sealing accepts either case of hex.
    const auto sealed = must(device.platform->trip_part_seal(session, upper(persona.persona_id), part_id, first));
    EXPECT_EQ(sealed.cp_version, 1u);
    EXPECT_EQ(sealed.dek_version, 1u);
    EXPECT_EQ(sealed.part_version, 1u);
    // The DEK wrap has a fixed size of 78 bytes for this key version.
    EXPECT_EQ(sealed.dek_wrap.size(), 78u);
    EXPECT_EQ(open(session, device, row_of(sealed)), first);

    const std::string second = trip_part_json(persona.persona_id, "Oporto en otoño");
    // An edit keeps the DEK and raises only part_version, here from 1 to 2.
    const auto updated = must(device.platform->trip_part_update(session, row_of(sealed), second));
    EXPECT_EQ(updated.dek_wrap, sealed.dek_wrap) << "an edit keeps the DEK and its wrap byte for byte";
    EXPECT_EQ(updated.cp_version, 1u);
    EXPECT_EQ(updated.dek_version, 1u);
    EXPECT_EQ(updated.part_version, 2u);
    EXPECT_EQ(open(session, device, row_of(updated)), second);

    const auto again = must(device.platform->trip_part_update(session, row_of(updated), first));
    // again is part version 3; reencrypt makes a new DEK (dek_version 2, a different wrap) and
    // raises part_version to 4, while cp_version stays 1.
    const auto moved = must(device.platform->trip_part_reencrypt(session, row_of(again)));
    EXPECT_NE(moved.dek_wrap, again.dek_wrap);
    EXPECT_EQ(moved.cp_version, 1u);
    EXPECT_EQ(moved.dek_version, 2u);
    EXPECT_EQ(moved.part_version, 4u);
    EXPECT_EQ(open(session, device, row_of(moved)), first);

    // A row that claims versions its envelopes were not sealed for does
    // not open.
    TripPartRowIn claimed = row_of(updated);
    // The updated row was sealed as part version 2, so claiming version 1 must fail to open.
    claimed.part_version = 1;
    EXPECT_FALSE(device.platform->trip_part_open(session, claimed).has_value());
}

TEST_F(TripParts, TheSizeLimitIsSixteenKibibytesExactly) {
    std::string at_limit = trip_part_json(persona.persona_id);
    // Exactly 16384 bytes is still accepted.
    at_limit.resize(16384, ' ');  // trailing blanks keep it valid JSON
    const auto sealed = must(device.platform->trip_part_seal(session, persona.persona_id, part_id, at_limit));
    EXPECT_EQ(open(session, device, row_of(sealed)), at_limit);

    // 16385 bytes: one byte over the limit, refused by both seal and update.
    const std::string over = at_limit + " ";
    EXPECT_EQ(error_of(device.platform->trip_part_seal(session, persona.persona_id, part_id, over)),
              core_error("E_TRIP_TOO_LARGE"));
    EXPECT_EQ(error_of(device.platform->trip_part_update(session, row_of(sealed), over)),
              core_error("E_TRIP_TOO_LARGE"));
}

TEST_F(TripParts, AViewerOpensButMayNotWrite) {
    // Bob gets the persona as a viewer, so he can open but not seal, update or reencrypt.
    vault_test::share_persona({device, session, alice}, {bob_device, bob_session, bob}, persona, RoleOut::Viewer, kNow);
    const std::string json = trip_part_json(persona.persona_id);
    const auto row = row_of(must(device.platform->trip_part_seal(session, persona.persona_id, part_id, json)));

    EXPECT_EQ(open(bob_session, bob_device, row), json);
    EXPECT_EQ(error_of(bob_device.platform->trip_part_seal(bob_session, persona.persona_id, part_id, json)),
              core_error("E_PERM"));
    EXPECT_EQ(error_of(bob_device.platform->trip_part_update(bob_session, row, json)), core_error("E_PERM"));
    EXPECT_EQ(error_of(bob_device.platform->trip_part_reencrypt(bob_session, row)), core_error("E_PERM"));
}

TEST_F(TripParts, RefusalsComeInTheirOrder) {
    const auto sealed =
        must(device.platform->trip_part_seal(session, persona.persona_id, part_id, trip_part_json(persona.persona_id)));
    // A handle offset far from the live one, taken to be unknown to the registry.
    const Handle unknown = session + 1000;
    const PlatformError bad_format("E_ARG", "uuid: formato");
    const PlatformError unknown_session("E_SESSION", "session handle inválido");
    auto with = [&](auto change) {
        TripPartRowIn row = row_of(sealed);
        change(row);
        return row;
    };
    // "x" is not in uuid form, so it fails on format.
    const auto bad_part = with([](TripPartRowIn& r) { r.trip_part_id = "x"; });
    const auto bad_persona = with([](TripPartRowIn& r) {
        // 36 characters with hyphens at 8, 13, 18 and 23 have the uuid shape, but 'g' is not hex,
        // so this fails with "uuid: hex" instead.
        r.persona_id = std::string(36, 'g');
        r.persona_id[8] = r.persona_id[13] = r.persona_id[18] = r.persona_id[23] = '-';
    });

    // The ids before the session, the part's id before the persona's (the
    // persona's first for sealing).
    EXPECT_EQ(error_of(device.platform->trip_part_open(unknown, bad_part)), bad_format);
    // Even an empty new text does not matter here: the bad part id is refused before the session
    // or the size.
    EXPECT_EQ(error_of(device.platform->trip_part_update(unknown, bad_part, "")), bad_format);
    EXPECT_EQ(error_of(device.platform->trip_part_reencrypt(unknown, bad_part)), bad_format);
    EXPECT_EQ(error_of(device.platform->trip_part_open(unknown, bad_persona)), PlatformError("E_ARG", "uuid: hex"));
    // Both ids are malformed, so the error does not show which one is checked first.
    EXPECT_EQ(error_of(device.platform->trip_part_seal(unknown, "x", "y", "")), bad_format);
    // A valid persona id with a bad part id still fails on format before the unknown session is
    // noticed.
    EXPECT_EQ(error_of(device.platform->trip_part_seal(unknown, persona.persona_id, "y", "")), bad_format);
    // With both ids valid, the unknown session is finally reported.
    EXPECT_EQ(error_of(device.platform->trip_part_open(unknown, row_of(sealed))), unknown_session);

    // Each case changes one field of a good row and expects the same error from open and from
    // reencrypt.
    const struct {
        const char* name;
        TripPartRowIn row;
        PlatformError error;
    } cases[] = {
        {"another key version", with([](TripPartRowIn& r) { r.cp_version = 2; }), core_error("E_DEK_WRAP_VERSION")},
        {"a persona without key", with([](TripPartRowIn& r) { r.persona_id = uuid::format(make_id(0xEE)); }),
         core_error("E_GRANT_MISSING")},
        {"a wrap that does not open", with([](TripPartRowIn& r) { r.dek_wrap.back() ^= 1; }),
         core_error("E_DEK_WRAP_AUTH")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(device.platform->trip_part_open(session, c.row)), c.error);
        EXPECT_EQ(error_of(device.platform->trip_part_reencrypt(session, c.row)), c.error);
    }
    // Valid JSON that does not fit the trip-part schema is refused after every other check has
    // passed.
    EXPECT_EQ(error_of(device.platform->trip_part_seal(session, persona.persona_id, part_id, R"({"name":"x"})")),
              core_error("E_TRIP_SCHEMA"));
}

// A persona creation is left prepared while the trip-part calls run; none of them may change the
// session generation or the count of prepared operations.
TEST_F(TripParts, RunWhileAnOperationIsPreparedAndLeaveTheSessionAsItWas) {
    const auto pending = must(device.platform->persona_prepare_create(session, uuid::format(make_id(0xF1)),
                                                                      vault_test::profile_json("self"), kNow));
    const auto generation = device.generation(session);
    const std::string json = trip_part_json(persona.persona_id);
    const auto sealed = must(device.platform->trip_part_seal(session, persona.persona_id, part_id, json));
    const auto updated = must(device.platform->trip_part_update(session, row_of(sealed), json));
    must(device.platform->trip_part_reencrypt(session, row_of(updated)));
    // The updated row still opens after reencrypt, because reencrypt returns a new row and does
    // not replace the stored one.
    EXPECT_EQ(open(session, device, row_of(updated)), json);
    EXPECT_EQ(device.generation(session), generation);
    EXPECT_EQ(device.registry().prepared_len(), 1u);
    // Aborts the pending operation so the fixture ends with none prepared.
    must(device.platform->prepared_abort(session, pending.prepared));
}

}  // namespace
}  // namespace vault_platform
