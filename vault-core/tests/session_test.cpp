/*
 * Tests CoreSession, the unlocked state that holds CC, the k_local derived from it, the identity
 * key pairs, pins, watermarks and persona keys (cps). CoreSession::open checks the own pin and the
 * versions against the watermarks, then raises the user's watermarks and writes a missing own pin.
 * adopt_identity, set_cr_version and replace_cp may only move versions forward and leave the
 * session unchanged when they refuse. lock and logout consume the session and wipe its keys, and
 * lock hands back the watermarks. Other tests cover cps ordering, signing device records with sk,
 * and debug text.
 */
#include "vault-core/src/session.hpp"

#include "vault-core/src/derive.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vault_core {
namespace {

using vault_test::clone;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::open_session;
using vault_test::TestIdentity;

constexpr std::uint64_t kNow = 20'000;

const vault_test::Id kUser = make_id(0x20);
const vault_test::Id kFamily = make_id(0xF0);

WatermarkObject user_object() { return {WatermarkKind::User, kUser}; }

// A Watermarks holding one user counter at the given value.
Watermarks with_watermark(Counter counter, std::uint32_t value) {
    Watermarks w;
    w.apply({value, user_object(), counter});
    return w;
}

TEST(CoreSession, Open) {
    const TestIdentity me = make_identity(kUser, 3);
    // Same user and bundle version as me but different keys, to build an own pin that does not
    // match.
    const TestIdentity my_other_keys = make_identity(kUser, 3);
    TofuPins own_pinned_earlier;
    // An own pin written before this opening at time 7; open must keep it as it is.
    own_pinned_earlier.put(Pin{kUser, me.verified.fingerprint, 3, me.verified.sk_pub, 7, PinSource::Tofu, true});
    TofuPins own_pinned_otherwise;
    own_pinned_otherwise.pin_self(my_other_keys.verified, 7);

    struct Row {
        const char* name;
        std::function<TofuPins()> pins;
        std::function<Watermarks()> watermarks;
        std::uint32_t bundle_version;
        std::uint32_t cr_version;
        std::optional<VaultError> want;
    };
    // The rows hold factories, so each row builds its own fresh pins and watermarks.
    const auto none = [] { return TofuPins{}; };
    const auto empty = [] { return Watermarks{}; };
    const Row rows[] = {
        {"first opening on the device", none, empty, 3, 2, std::nullopt},
        {"own keys as pinned", [&] { return own_pinned_earlier; }, empty, 3, 2, std::nullopt},
        {"versions equal to their watermarks", none,
         [] {
             Watermarks w = with_watermark(Counter::BundleVersion, 3);
             w.apply({2, user_object(), Counter::CrVersion});
             return w;
         },
         3, 2, std::nullopt},
        {"own pin of other keys, before a rolled-back version", [&] { return own_pinned_otherwise; },
         [] { return with_watermark(Counter::CrVersion, 5); }, 3, 2, VaultError::SelfKeyChanged},
        {"recovery key version below its watermark", none, [] { return with_watermark(Counter::CrVersion, 5); }, 3,
         2, VaultError::Rollback},
        {"key bundle below its watermark", none, [] { return with_watermark(Counter::BundleVersion, 4); }, 3, 2,
         VaultError::Rollback},
        {"recovery key version 0", none, empty, 3, 0, VaultError::Arg},
        {"key bundle version 0", none, empty, 0, 2, VaultError::Arg},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh random CC per row; k_local is checked to be derived from it.
        const Key32 cc = Key32::random();
        auto session = CoreSession::open(r.pins(), clone(cc), clone(me.ik), clone(me.sk), kUser,
                                         vault_test::default_device(), r.watermarks(), r.bundle_version, r.cr_version,
                                         me.verified, kNow);
        if (r.want) {
            ASSERT_FALSE(session.has_value());
            EXPECT_EQ(session.error(), *r.want);
            continue;
        }
        ASSERT_TRUE(session.has_value()) << session.error();
        EXPECT_TRUE(session->cc().ct_eq(cc.span()));
        EXPECT_TRUE(session->k_local().ct_eq(derive::k_local(cc).span()));
        EXPECT_EQ(session->ik().public_key(), me.ik.public_key());
        EXPECT_EQ(session->sk().public_key(), me.sk.public_key());
        EXPECT_EQ(session->user_id(), kUser);
        EXPECT_EQ(session->device_id(), vault_test::default_device());
        EXPECT_EQ(session->bundle_version(), r.bundle_version);
        EXPECT_EQ(session->cr_version(), r.cr_version);
        EXPECT_EQ(session->own_keys(), me.verified);
        EXPECT_TRUE(session->cps().empty());
        // After opening, both user watermarks equal the versions the session was opened with.
        EXPECT_EQ(session->watermarks().get(user_object(), Counter::BundleVersion), r.bundle_version);
        EXPECT_EQ(session->watermarks().get(user_object(), Counter::CrVersion), r.cr_version);
        // An own pin that was there stays as it was; a missing one is
        // written now, as proved by invitation.
        const auto pin = session->pins().get(kUser);
        ASSERT_TRUE(pin.has_value());
        const auto before = r.pins().get(kUser);
        // Rows without an earlier own pin expect a new one: version 3, pinned at kNow, source
        // Invitation.
        EXPECT_EQ(*pin, before.value_or(Pin{kUser, me.verified.fingerprint, 3, me.verified.sk_pub, kNow,
                                            PinSource::Invitation, false}));
    }
}

TEST(CoreSession, LockHandsBackTheWatermarksAndEmptiesTheSession) {
    const TestIdentity me = make_identity(kUser, 1);
    // Runs lock and logout over the same setup; both must leave an empty session object.
    for (const bool lock : {true, false}) {
        SCOPED_TRACE(lock ? "lock" : "logout");
        CoreSession session = open_session(me, {.cr_version = 2});
        vault_test::give_persona(session, make_id(0x70), kFamily);
        session.apply_watermark({4, {WatermarkKind::Persona, make_id(0x70)}, Counter::CpVersion});

        if (lock) {
            // lock returns every watermark, user and persona alike, so the caller can seal them
            // again.
            const Watermarks kept = std::move(session).lock();
            EXPECT_EQ(kept.get(user_object(), Counter::CrVersion), 2u);
            EXPECT_EQ(kept.get({WatermarkKind::Persona, make_id(0x70)}, Counter::CpVersion), 4u);
        } else {
            std::move(session).logout();
        }
        // Every key holder left the session object (and was wiped with it).
        // NOLINTBEGIN(bugprone-use-after-move)
        EXPECT_EQ(session.cc().size(), 0u);
        EXPECT_EQ(session.k_local().size(), 0u);
        EXPECT_EQ(session.ik().secret_key().size(), 0u);
        EXPECT_EQ(session.sk().seed().size(), 0u);
        EXPECT_EQ(session.sk().secret_key().size(), 0u);
        EXPECT_TRUE(session.cps().empty());
        EXPECT_TRUE(session.pins().empty());
        EXPECT_FALSE(session.watermarks().get(user_object(), Counter::CrVersion).has_value());
        // NOLINTEND(bugprone-use-after-move)
    }
}

TEST(CoreSession, PersonaKeysStaySortedAsUnsignedBytes) {
    CoreSession session = open_session(make_identity(kUser, 1));
    // The same id as make_id(0x7F) with byte 15 set to 0xFF, to test ordering past the first byte.
    vault_test::Id last_byte_apart = make_id(0x7F);
    last_byte_apart[15] = 0xFF;
    // 0x80 and 0xFF sort after 0x7F only when bytes compare as unsigned.
    const vault_test::Id ids[] = {make_id(0x80), make_id(0x01), make_id(0xFF), make_id(0x7F), last_byte_apart,
                                  make_id(0x00)};
    std::vector<vault_test::TestPersona> given;
    std::uint32_t version = 1;
    // Versions 1 to 6, in the order the ids are given.
    for (const auto& id : ids) given.push_back(vault_test::give_persona(session, id, kFamily, Role::Viewer, version++));

    ASSERT_EQ(session.cps().size(), std::size(ids));
    for (std::size_t i = 1; i < session.cps().size(); ++i) {
        // Strictly increasing ids also show that no persona is held twice.
        EXPECT_LT(session.cps()[i - 1].persona_id, session.cps()[i].persona_id);
    }
    for (const auto& p : given) {
        const SessionCp* entry = session.cp_entry(p.persona_id);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->cp.ct_eq(p.cp.span()));
        EXPECT_EQ(entry->cp_version, p.cp_version);
    }
    vault_test::Id absent = make_id(0x7F);
    // An id that was never given, so it is absent from the lookups.
    absent[15] = 0x00;
    EXPECT_FALSE(session.has_cp(absent));
    EXPECT_EQ(session.cp_entry(make_id(0x81)), nullptr);

    // Putting a persona again replaces its entry in place.
    const auto again = vault_test::give_persona(session, make_id(0x80), make_id(0xF1), Role::Owner, 9);
    ASSERT_EQ(session.cps().size(), std::size(ids));
    const SessionCp* entry = session.cp_entry(make_id(0x80));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->cp.ct_eq(again.cp.span()));
    EXPECT_EQ(entry->family_id, make_id(0xF1));
    EXPECT_EQ(entry->role, Role::Owner);
    EXPECT_EQ(entry->cp_version, 9u);
}

TEST(CoreSession, ReplaceCpTakesOnlyTheNextVersion) {
    const vault_test::Id persona = make_id(0x70);
    struct Row {
        const char* name;
        std::uint32_t held;
        vault_test::Id target;
        std::uint32_t next;
        bool ok;
    };
    // Only held + 1 is accepted; at UINT32_MAX the next value 0 is refused, so the version never
    // wraps.
    const Row rows[] = {
        {"next version", 4, persona, 5, true},
        {"a version skipped", 4, persona, 6, false},
        {"the same version", 4, persona, 4, false},
        {"an older version", 4, persona, 3, false},
        {"no key for the persona", 4, make_id(0x71), 5, false},
        {"the last version there is", UINT32_MAX, persona, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CoreSession session = open_session(make_identity(kUser, 1));
        const auto held = vault_test::give_persona(session, persona, kFamily, Role::Manager, r.held);
        const Key32 next = Key32::random();

        // On any refusal the error is GrantContext, and the held version and key stay unchanged.
        auto replaced = session.replace_cp(r.target, r.next, clone(next));
        const SessionCp* entry = session.cp_entry(persona);
        ASSERT_NE(entry, nullptr);
        // replace_cp never changes family or role, whether it succeeds or not.
        EXPECT_EQ(entry->family_id, kFamily);
        EXPECT_EQ(entry->role, Role::Manager);
        if (r.ok) {
            ASSERT_TRUE(replaced.has_value()) << replaced.error();
            EXPECT_EQ(entry->cp_version, r.next);
            EXPECT_TRUE(entry->cp.ct_eq(next.span()));
        } else {
            ASSERT_FALSE(replaced.has_value());
            EXPECT_EQ(replaced.error(), VaultError::GrantContext);
            EXPECT_EQ(entry->cp_version, r.held);
            EXPECT_TRUE(entry->cp.ct_eq(held.cp.span()));
        }
        EXPECT_EQ(session.cps().size(), 1u);
    }
}

TEST(CoreSession, AdoptIdentity) {
    const TestIdentity v1 = make_identity(kUser, 1);
    const TestIdentity v2 = make_identity(kUser, 2);
    const TestIdentity v3 = make_identity(kUser, 3);

    // A routine rotation keeps CC and the recovery key version.
    CoreSession session = open_session(v1, {.cr_version = 2});
    const Key32 cc = clone(session.cc());
    // No NewAccountKey means a routine rotation: the keys and bundle version move to 2 and the own
    // pin moves to the new keys at kNow.
    ASSERT_TRUE(session.adopt_identity(clone(v2.ik), clone(v2.sk), 2, v2.verified, std::nullopt, kNow).has_value());
    EXPECT_EQ(session.bundle_version(), 2u);
    EXPECT_EQ(session.ik().public_key(), v2.ik.public_key());
    EXPECT_TRUE(session.ik().secret_key().ct_eq(v2.ik.secret_key().span()));
    EXPECT_TRUE(session.sk().seed().ct_eq(v2.sk.seed().span()));
    EXPECT_EQ(session.own_keys(), v2.verified);
    EXPECT_TRUE(session.pins().allows_grant_to(v2.verified));
    EXPECT_EQ(session.pins().get(kUser)->pinned_at, kNow);
    EXPECT_TRUE(session.cc().ct_eq(cc.span()));
    EXPECT_EQ(session.cr_version(), 2u);
    EXPECT_EQ(session.watermarks().get(user_object(), Counter::BundleVersion), 2u);

    // A compromise rotation brings a new CC, hence a new K_local.
    const Key32 new_cc = Key32::random();
    // A NewAccountKey replaces CC and raises the recovery key version and its watermark to 3,
    // along with the bundle.
    ASSERT_TRUE(session.adopt_identity(clone(v3.ik), clone(v3.sk), 3, v3.verified, NewAccountKey{clone(new_cc), 3},
                                       kNow + 1)
                    .has_value());
    EXPECT_TRUE(session.cc().ct_eq(new_cc.span()));
    EXPECT_TRUE(session.k_local().ct_eq(derive::k_local(new_cc).span()));
    EXPECT_EQ(session.cr_version(), 3u);
    EXPECT_EQ(session.watermarks().get(user_object(), Counter::CrVersion), 3u);

    // Going back is refused and changes nothing.
    struct Row {
        const char* name;
        std::uint32_t bundle_version;
        std::optional<std::uint32_t> cr_version;
        VaultError want;
    };
    // Each row is refused, and the checks below show the session still at bundle 3, recovery key 3
    // and the v3 keys.
    const Row rows[] = {
        {"older key bundle", 2, std::nullopt, VaultError::Rollback},
        {"older recovery key with a newer bundle", 4, 2, VaultError::Rollback},
        {"recovery key version 0", 4, 0, VaultError::Arg},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const TestIdentity next = make_identity(kUser, r.bundle_version);
        std::optional<NewAccountKey> account;
        if (r.cr_version) account = NewAccountKey{Key32::random(), *r.cr_version};
        auto adopted = session.adopt_identity(clone(next.ik), clone(next.sk), r.bundle_version, next.verified,
                                              std::move(account), kNow + 2);
        ASSERT_FALSE(adopted.has_value());
        EXPECT_EQ(adopted.error(), r.want);
        EXPECT_EQ(session.bundle_version(), 3u);
        EXPECT_EQ(session.cr_version(), 3u);
        EXPECT_EQ(session.own_keys(), v3.verified);
        EXPECT_EQ(session.ik().public_key(), v3.ik.public_key());
        EXPECT_TRUE(session.cc().ct_eq(new_cc.span()));
        EXPECT_TRUE(session.pins().allows_grant_to(v3.verified));
    }
}

TEST(CoreSession, SetCrVersionOnlyMovesForward) {
    CoreSession session = open_session(make_identity(kUser, 1));
    ASSERT_TRUE(session.set_cr_version(2).has_value());
    EXPECT_EQ(session.cr_version(), 2u);
    EXPECT_EQ(session.watermarks().get(user_object(), Counter::CrVersion), 2u);
    // Setting the current version again is accepted.
    ASSERT_TRUE(session.set_cr_version(2).has_value());

    // A lower version is refused as Rollback and 0 as Arg; either way the version stays at 2.
    for (const auto& [version, want] : {std::pair{1u, VaultError::Rollback}, std::pair{0u, VaultError::Arg}}) {
        auto set = session.set_cr_version(version);
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error(), want);
        EXPECT_EQ(session.cr_version(), 2u);
    }
}

TEST(CoreSession, SignsDeviceRecordsWithTheIdentityKey) {
    const TestIdentity me = make_identity(kUser, 4);
    const CoreSession session = open_session(me, {.cr_version = 6});
    // Only the first two bytes are set; the rest are zero.
    const std::array<std::uint8_t, 32> device_pk{0xD1, 0xD2};
    const std::array<std::uint8_t, 32> challenge{0xC1, 0xC2};
    const auto first = make_id(0xA1);
    const auto second = make_id(0xA2);

    // The record is signed with the session's sk and carries the user, device and bundle version 4
    // and recovery key version 6 from the session; the two time arguments appear in the decoded
    // record in reverse order.
    auto recovery = session.sign_device_recovery(device_pk, challenge, first, 5000, 4000);
    ASSERT_TRUE(recovery.has_value()) << recovery.error();
    auto parsed = envelope::signed_::parse_record(*recovery, DeviceRecovery::kType);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(envelope::signed_::verify_signature(parsed->payload, parsed->trailer, me.sk.public_key()).has_value());
    EXPECT_EQ(DeviceRecovery::decode(parsed->payload).value(),
              (DeviceRecovery{kUser, vault_test::default_device(), device_pk, first, challenge, 4, 6, 4000, 5000}));

    // The rebind record carries both ids and bundle version 4, but no recovery key version.
    auto rebind = session.sign_device_session_rebind(device_pk, challenge, first, second, 5000, 4000);
    ASSERT_TRUE(rebind.has_value()) << rebind.error();
    parsed = envelope::signed_::parse_record(*rebind, DeviceSessionRebind::kType);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(envelope::signed_::verify_signature(parsed->payload, parsed->trailer, me.sk.public_key()).has_value());
    EXPECT_EQ(DeviceSessionRebind::decode(parsed->payload).value(),
              (DeviceSessionRebind{kUser, vault_test::default_device(), device_pk, first, second, challenge, 4, 4000,
                                   5000}));
}

TEST(CoreSession, DebugTexts) {
    CoreSession session = open_session(make_identity(kUser, 2), {.cr_version = 5});
    vault_test::give_persona(session, make_id(0x70), kFamily, Role::Owner, 7);
    vault_test::give_persona(session, make_id(0x71), kFamily);
    std::ostringstream text;
    // cps()[0] is persona 0x70, which sorts before 0x71; the texts show only counts and versions,
    // no key bytes.
    text << session << " " << session.cps()[0];
    EXPECT_EQ(text.str(), "CoreSession(bundle_version=2, cr_version=5, cps=2) SessionCp(cp_version=7)");
}

}  // namespace
}  // namespace vault_core
