// Emergency grants on the core object: all or nothing, with the level's
// role, to a contact pinned as for any grant; the contact's own core object
// accepts what it is given.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault-core/src/identity/pins.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/persona_content.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/vault_device.hpp"

namespace vault_platform {
namespace {

using vault_core::PinSource;
using vault_test::error_of;
using vault_test::keys_row;
using vault_test::make_account;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::must;
using vault_test::TestAccount;
using vault_test::TestIdentity;
using vault_test::upper;
using vault_test::VaultDevice;

constexpr std::uint64_t kNow = 60'000;

PlatformError core_error(std::string_view code) { return PlatformError(code, "vault-core"); }

class EmergencyGrants : public ::testing::Test {
protected:
    TestAccount alice = make_account(make_id(0xA1));
    TestAccount bob = make_account(make_id(0xB1));
    VaultDevice device{make_id(0xD1)};
    Handle session = device.unlock(alice);
    const std::string family = uuid::format(make_id(0xF1));
    PersonaPrepared first = create_persona("self");
    PersonaPrepared second = create_persona("dependent");
    const std::string unknown_persona = uuid::format(make_id(0xEE));

    PersonaPrepared create_persona(std::string_view kind) {
        auto p = must(device.platform->persona_prepare_create(session, family, vault_test::profile_json(kind), kNow));
        must(device.platform->prepared_commit(session, p.prepared));
        return p;
    }

    PResult<std::vector<EmergencyGrantOut>> grant(const std::vector<std::string>& personas, std::string_view level,
                                                  const PublicKeysRow& contact,
                                                  const std::vector<RotationRow>& chain = {}) {
        return device.platform->emergency_prepare_grants(session, contact, chain, personas, level, kNow);
    }
    PResult<std::vector<EmergencyGrantOut>> grant_bob(const std::vector<std::string>& personas,
                                                      std::string_view level = "read") {
        return grant(personas, level, keys_row(bob.identity.record));
    }

    bool bob_pinned() const { return device.session_pins(session).get(bob.identity.user_id).has_value(); }
};

TEST_F(EmergencyGrants, EachLevelGrantsItsRoleAndTheContactCanAcceptIt) {
    VaultDevice bob_device(make_id(0xD2));
    const Handle bob_session = bob_device.unlock(bob);
    const struct {
        const char* level;
        RoleOut role;
        RoleOut other;
    } cases[] = {{"read", RoleOut::Viewer, RoleOut::Manager}, {"full", RoleOut::Manager, RoleOut::Viewer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const auto generation = device.generation(session);
        const auto grants = must(grant_bob({upper(second.persona_id), first.persona_id}, c.level));
        EXPECT_EQ(device.generation(session), generation + 1);
        ASSERT_EQ(grants.size(), 2u);
        EXPECT_EQ(grants[0].persona_id, second.persona_id) << "in the order asked, in lower case";
        EXPECT_EQ(grants[1].persona_id, first.persona_id);
        for (const auto& g : grants) {
            EXPECT_EQ(g.grantee_ik_pub,
                      Bytes(bob.identity.verified.ik_pub.begin(), bob.identity.verified.ik_pub.end()));
            EXPECT_EQ(g.grantee_sk_pub,
                      Bytes(bob.identity.verified.sk_pub.begin(), bob.identity.verified.sk_pub.end()));
            EXPECT_EQ(g.cp_version, 1u);
            EXPECT_EQ(g.granted_at, kNow);
            EXPECT_EQ(g.cp_grant.size(), 143u);
            EXPECT_EQ(g.sig.size(), 64u);
        }

        // The signature covers the level's role: the contact accepts the
        // grant with that role and no other.
        const auto& g = grants[1];
        GrantRow row{family,
                     g.persona_id,
                     uuid::format(alice.identity.user_id),
                     uuid::format(bob.identity.user_id),
                     g.grantee_ik_pub,
                     g.grantee_sk_pub,
                     c.other,
                     g.cp_version,
                     g.granted_at,
                     g.cp_grant,
                     g.sig};
        const PersonaRowIn persona{first.persona_id, family, 1, 1, first.profile_ct};
        EXPECT_FALSE(bob_device.platform
                         ->grant_prepare_accept(bob_session, row, persona, keys_row(alice.identity.record), {}, kNow)
                         .has_value());
        row.role = c.role;
        const auto accepted = must(bob_device.platform->grant_prepare_accept(
            bob_session, row, persona, keys_row(alice.identity.record), {}, kNow));
        EXPECT_EQ(accepted.role, c.role);
        must(bob_device.platform->prepared_abort(bob_session, accepted.prepared));
    }
    // Nothing is written: the pin reaches the disk with the next write.
    EXPECT_FALSE(device.stored_pins(alice)->get(bob.identity.user_id).has_value());
    EXPECT_EQ(device.session_pins(session).get(bob.identity.user_id)->source, PinSource::Tofu);
}

TEST_F(EmergencyGrants, ArgumentsAreRefusedBeforeTheSessionIsLookedAt) {
    const std::string id = first.persona_id;
    const PlatformError level("E_ARG", "level");
    const PlatformError persona_ids("E_ARG", "persona_ids");
    const struct {
        const char* name;
        std::vector<std::string> personas;
        std::string level;
        PlatformError error;
    } cases[] = {
        {"capital R", {id}, "Read", level},
        {"all capitals", {id}, "FULL", level},
        {"leading space", {id}, " read", level},
        {"empty level", {id}, "", level},
        {"level before ids", {"x"}, "admin", level},
        {"bad id", {id, "x"}, "read", PlatformError("E_ARG", "uuid: formato")},
        {"no ids", {}, "read", persona_ids},
        {"same id twice", {id, second.persona_id, upper(id)}, "full", persona_ids},
    };
    const Handle unknown = session + 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(device.platform->emergency_prepare_grants(unknown, keys_row(bob.identity.record), {},
                                                                     c.personas, c.level, kNow)),
                  c.error);
    }
    auto forged = keys_row(bob.identity.record);
    forged.keys_sig[0] ^= 1;
    EXPECT_EQ(error_of(device.platform->emergency_prepare_grants(unknown, forged, {}, {id}, "read", kNow)),
              core_error("E_ID_SELFSIG"));
    EXPECT_EQ(error_of(device.platform->emergency_prepare_grants(unknown, keys_row(bob.identity.record), {}, {id},
                                                                 "read", kNow)),
              PlatformError("E_SESSION", "session handle inválido"));
}

TEST_F(EmergencyGrants, TheHolderCannotBeItsOwnContact) {
    const auto generation = device.generation(session);
    const auto pins = device.session_pins(session).encode();
    EXPECT_EQ(error_of(grant({first.persona_id}, "full", keys_row(alice.identity.record))),
              PlatformError("E_ARG", "contact"));
    EXPECT_EQ(device.generation(session), generation);
    EXPECT_EQ(device.session_pins(session).encode(), pins) << "nothing pinned";
}

TEST_F(EmergencyGrants, OnePersonaWithoutKeyMakesNoGrantButTheContactStaysPinned) {
    const auto generation = device.generation(session);
    EXPECT_EQ(error_of(grant_bob({first.persona_id, unknown_persona, second.persona_id})),
              core_error("E_GRANT_MISSING"));
    EXPECT_EQ(device.generation(session), generation);
    EXPECT_TRUE(bob_pinned()) << "a first contact stays pinned";
    EXPECT_FALSE(device.stored_pins(alice)->get(bob.identity.user_id).has_value());
}

TEST_F(EmergencyGrants, AContactWhoseKeysWereCompromisedWaitsForTheTypedFingerprint) {
    must(device.platform->peer_observe(session, keys_row(bob.identity.record), {}, kNow));
    const TestIdentity bob_new = make_identity(bob.identity.user_id, 2);
    const std::vector<RotationRow> chain{vault_test::rotation_row(
        vault_test::rotation(bob.identity, bob_new, vault_core::RotationReason::Compromise, kNow))};
    const auto new_keys = keys_row(bob_new.record);

    const auto generation = device.generation(session);
    EXPECT_EQ(error_of(grant({first.persona_id}, "read", new_keys, chain)), core_error("E_PEER_UNVERIFIED"));
    EXPECT_EQ(device.generation(session), generation);

    must(device.platform->peer_verify_oob(session, new_keys, must(device.platform->peer_fingerprint(new_keys)),
                                          kNow + 1));
    const auto grants = must(grant({first.persona_id}, "read", new_keys, chain));
    EXPECT_EQ(grants[0].grantee_sk_pub, Bytes(bob_new.verified.sk_pub.begin(), bob_new.verified.sk_pub.end()));
}

TEST_F(EmergencyGrants, AreRefusedWhileAnOperationIsPrepared) {
    const auto pending =
        must(device.platform->persona_prepare_create(session, family, vault_test::profile_json("self"), kNow));
    EXPECT_EQ(error_of(grant_bob({first.persona_id})),
              PlatformError("E_SESSION", "mutación rechazada: hay una operación preparada pendiente en esta sesión"));
    EXPECT_FALSE(bob_pinned());
    must(device.platform->prepared_abort(session, pending.prepared));
}

}  // namespace
}  // namespace vault_platform
