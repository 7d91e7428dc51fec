/*
 * Tests the unlock paths that produce a CoreSession: unlock and open_with_cc with the account key
 * CC, recovery_unlock from a typed recovery code and its wrap, and
 * recovery_unlock_with_local_state, which also reopens the pins and watermarks this device sealed
 * under its k_local. Fixtures from vault_test build accounts, inputs and identities; the local
 * helpers build watermarks and pins and compare every piece of session state, key bytes included.
 * Table-driven cases fix which VaultError each refused input gives and in which order the checks
 * run; for example, a missing wrap is reported before the code is read.
 */
#include "vault-core/src/recovery/unlock.hpp"

#include "vault-core/src/derive.hpp"
#include "vault-core/src/recovery/key.hpp"
#include "vault-core/tests/support/accounts.hpp"
#include "vault-core/tests/support/identities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vault_core::recovery {
namespace {

using vault_test::Id;
using vault_test::kUnlockNow;
using vault_test::make_account;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::recovery_input;
using vault_test::TestAccount;
using vault_test::unlock_input;

const Id kUser = make_id(0x20);
const Id kPeer = make_id(0x50);
const Id kDevice = make_id(0x66);
const Id kPersona = make_id(0x70);

const WatermarkObject kUserObject{WatermarkKind::User, kUser};
const WatermarkObject kPersonaObject{WatermarkKind::Persona, kPersona};

// A fresh Watermarks holding a single counter value for one object, standing for a device that has
// already seen that version.
Watermarks raised(const WatermarkObject& object, Counter counter, std::uint32_t value) {
    Watermarks w;
    w.apply(PreparedWatermarkUpdate{value, object, counter});
    return w;
}

// A Tofu pin built from a verified identity's own fields, pinned at time `at`, so it can be
// compared field by field with what a session holds.
Pin pin_of(const VerifiedIdentity& keys, std::uint64_t at = 10) {
    return Pin{keys.user_id, keys.fingerprint, keys.bundle_version, keys.sk_pub, at, PinSource::Tofu, false};
}

// Ends the run when the unlock fails, as ASSERT macros cannot be used in a function that returns a
// value.
CoreSession opened(Result<CoreSession> session) {
    if (!session) {
        ADD_FAILURE() << "unlock failed: " << session.error();
        std::abort();
    }
    return std::move(*session);
}

// Everything an unlock puts into a session, key bytes included.
void expect_same_state(const CoreSession& a, const CoreSession& b) {
    EXPECT_TRUE(a.cc().ct_eq(b.cc().span()));
    EXPECT_TRUE(a.k_local().ct_eq(b.k_local().span()));
    EXPECT_EQ(a.ik().public_key(), b.ik().public_key());
    EXPECT_TRUE(a.ik().secret_key().ct_eq(b.ik().secret_key().span()));
    EXPECT_EQ(a.sk().public_key(), b.sk().public_key());
    EXPECT_TRUE(a.sk().seed().ct_eq(b.sk().seed().span()));
    EXPECT_EQ(a.user_id(), b.user_id());
    EXPECT_EQ(a.device_id(), b.device_id());
    EXPECT_EQ(a.bundle_version(), b.bundle_version());
    EXPECT_EQ(a.cr_version(), b.cr_version());
    EXPECT_EQ(a.own_keys(), b.own_keys());
    // Pins are compared element by element in order, so both sessions must hold the same pins in
    // the same sequence.
    EXPECT_TRUE(std::ranges::equal(a.pins().pins(), b.pins().pins()));
    // Both user counters are compared, plus the persona CpVersion counter that the stored-state
    // test raises.
    for (const Counter c : {Counter::BundleVersion, Counter::CrVersion}) {
        EXPECT_EQ(a.watermarks().get(kUserObject, c), b.watermarks().get(kUserObject, c));
    }
    EXPECT_EQ(a.watermarks().get(kPersonaObject, Counter::CpVersion),
              b.watermarks().get(kPersonaObject, Counter::CpVersion));
}

TEST(RecoveryUnlock, CcAndRecoveryCodeOpenTheSameSession) {
    // Bundle version 3 and recovery key version 4, as the checks below confirm.
    const TestAccount account = make_account(kUser, 3, 4);

    auto with_cc = opened(unlock(unlock_input(account, kDevice)));
    auto with_code = opened(recovery_unlock(recovery_input(account, kDevice)));
    // An empty StoredLocalState must give the same session as a plain recovery.
    auto with_nothing_stored = opened(recovery_unlock_with_local_state(recovery_input(account, kDevice), {}));

    EXPECT_TRUE(with_cc.cc().ct_eq(account.cc.span()));
    EXPECT_EQ(with_cc.own_keys(), account.identity.verified);
    EXPECT_EQ(with_cc.bundle_version(), 3u);
    EXPECT_EQ(with_cc.cr_version(), 4u);
    EXPECT_EQ(with_cc.watermarks().get(kUserObject, Counter::CrVersion), 4u);
    // A first unlock on the device writes exactly one pin, the user's own, from the invitation, at
    // the unlock time.
    ASSERT_EQ(with_cc.pins().pins().size(), 1u);
    EXPECT_EQ(with_cc.pins().pins()[0].source, PinSource::Invitation);
    EXPECT_EQ(with_cc.pins().pins()[0].pinned_at, kUnlockNow);

    expect_same_state(with_cc, with_code);
    expect_same_state(with_cc, with_nothing_stored);
}

TEST(RecoveryUnlock, RecoveryReopensTheStateThisDeviceSealed) {
    const TestAccount account = make_account(kUser);
    const auto peer = make_identity(kPeer, 1);

    // A device that had worked with the identity: a peer pinned and a
    // persona key version seen.
    auto before = opened(unlock(unlock_input(account, kDevice)));
    // State that only this device holds: a pinned peer and a persona watermark at 7.
    before.pins().put(pin_of(peer.verified));
    before.apply_watermark(PreparedWatermarkUpdate{7, kPersonaObject, Counter::CpVersion});
    // Both blobs are sealed under the session's k_local and bound to this user and device.
    const StoredLocalState stored{
        .own_rotations = {},
        .pins = before.pins().seal(before.k_local(), kUser, kDevice).value(),
        .watermarks = before.watermarks().seal(before.k_local(), kUser, kDevice).value(),
    };

    // The recovery derives the same CC and hence the same k_local, so the sealed blobs open again.
    auto after = opened(recovery_unlock_with_local_state(recovery_input(account, kDevice), stored));
    expect_same_state(before, after);
    EXPECT_EQ(after.pins().get(kPeer), pin_of(peer.verified));
    EXPECT_EQ(after.watermarks().get(kPersonaObject, Counter::CpVersion), 7u);

    // Without the stored state nothing of it comes back.
    auto fresh = opened(recovery_unlock(recovery_input(account, kDevice)));
    EXPECT_FALSE(fresh.pins().get(kPeer).has_value());
    EXPECT_FALSE(fresh.watermarks().get(kPersonaObject, Counter::CpVersion).has_value());
}

TEST(RecoveryUnlock, OwnPinFollowsTheIdentitysRotations) {
    const TestAccount v1 = make_account(kUser, 1);
    // The same account with its identity moved to bundle version 2; r12 records the rotation from
    // version 1 to 2.
    const TestAccount v2 = vault_test::with_identity(v1, make_identity(kUser, 2));
    const auto r12 = vault_test::rotation(v1.identity, v2.identity, RotationReason::Routine, 20'000);

    // Pinned at version 1 on this device; the backend now serves version 2.
    TofuPins pinned_v1;
    pinned_v1.pin_self(v1.identity.verified, 10);

    auto input = unlock_input(v2, kDevice);
    // The device's own pin still names the version 1 keys while the input carries version 2.
    input.pins = pinned_v1;
    input.own_rotations = {r12};
    auto session = opened(unlock(std::move(input)));
    // The rotation record lets the unlock accept the new keys and moves the own pin to the version
    // 2 fingerprint.
    EXPECT_EQ(session.pins().get(kUser)->fingerprint, v2.identity.verified.fingerprint);

    // The same after a recovery, with the rotations kept by the device.
    auto sealing = opened(unlock(unlock_input(v1, kDevice)));
    const StoredLocalState stored{
        .own_rotations = {r12},
        .pins = sealing.pins().seal(sealing.k_local(), kUser, kDevice).value(),
        .watermarks = std::nullopt,
    };
    auto recovered = opened(recovery_unlock_with_local_state(recovery_input(v2, kDevice), stored));
    EXPECT_EQ(recovered.pins().get(kUser)->fingerprint, v2.identity.verified.fingerprint);

    // Without the rotation nothing explains the new keys.
    StoredLocalState no_rotations{.own_rotations = {}, .pins = stored.pins, .watermarks = std::nullopt};
    auto refused = recovery_unlock_with_local_state(recovery_input(v2, kDevice), std::move(no_rotations));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), VaultError::SelfKeyChanged);
}

TEST(RecoveryUnlock, UnlockRefusals) {
    const TestAccount account = make_account(kUser, 2, 3);
    // Same user and versions but fresh keys and a fresh CC, used to build mismatches that only a
    // key comparison can catch.
    const TestAccount other = make_account(kUser, 2, 3);  // same user, other keys and CC
    const auto stranger = make_identity(kUser, 2);

    struct Case {
        const char* name;
        std::function<void(UnlockInput&)> change;
        VaultError expected;
    };
    const std::vector<Case> cases = {
        {"recovery key version 0, before anything is opened",
         [](UnlockInput& in) {
             // Three faults at once; IdNoWrap being reported shows recovery key version 0 is
             // checked before the bundle and the self-signature.
             in.cr_version = 0;
             in.private_bundle.clear();
             // Flipping the lowest bit of the first signature byte breaks the self-signature.
             in.own_keys.keys_sig[0] ^= 1;
         },
         VaultError::IdNoWrap},
        {"public keys not self-signed", [](UnlockInput& in) { in.own_keys.keys_sig[0] ^= 1; }, VaultError::IdSelfsig},
        {"public keys of another user", [](UnlockInput& in) { in.user_id = kPeer; }, VaultError::IdContext},
        {"bundle version other than expected", [](UnlockInput& in) { in.bundle_version = 3; },
         VaultError::IdContext},
        {"CC that no longer opens the bundle",
         [&](UnlockInput& in) { in.cc = Key32::from_slice(other.cc.span()).value(); }, VaultError::SelfKeyChanged},
        {"bundle of other keys under the same CC",
         [&](UnlockInput& in) {
             // A well-formed bundle under the right CC and version but with another identity's
             // keys, so only the comparison with own_keys refuses it.
             in.private_bundle = identity::private_bundle(account.cc, kUser, 2, stranger.ik, stranger.sk).value();
         },
         VaultError::SelfKeyChanged},
        {"truncated bundle keeps its own error", [](UnlockInput& in) { in.private_bundle.resize(20); },
         VaultError::EnvLength},
        {"own pin of other keys",
         [&](UnlockInput& in) { in.pins.pin_self(other.identity.verified, 10); }, VaultError::SelfKeyChanged},
        {"recovery key version below the device's",
         [](UnlockInput& in) { in.watermarks = raised(kUserObject, Counter::CrVersion, 4); }, VaultError::Rollback},
        {"identity version below the device's",
         [](UnlockInput& in) { in.watermarks = raised(kUserObject, Counter::BundleVersion, 3); },
         VaultError::Rollback},
    };
    // Every case starts from a fresh valid input and changes one thing, so the expected error
    // comes from that change alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = unlock_input(account, kDevice);
        c.change(input);
        auto session = open_with_cc(std::move(input));
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), c.expected);
    }
}

TEST(RecoveryUnlock, RecoveryRefusals) {
    // Bundle version 1 and recovery key version 2.
    const TestAccount account = make_account(kUser, 1, 2);
    const TestAccount other_user = make_account(kPeer, 1, 2);
    const TestAccount same_user = make_account(kUser, 1, 2);
    const std::string symbols = [&] {
        // The code without its first two characters and without dashes, used below to retype it
        // loosely.
        std::string s = account.code.substr(2);
        std::erase(s, '-');
        return s;
    }();
    // The code with its last symbol (checksum bits only) replaced.
    std::string bad_checksum = account.code;
    // The last character is set to '1' if it was '0' and to '0' otherwise, so it always differs
    // from the original.
    bad_checksum.back() = bad_checksum.back() == '0' ? '1' : '0';

    struct Case {
        const char* name;
        std::function<void(RecoveryUnlockInput&)> change;
        VaultError expected;
    };
    const std::vector<Case> cases = {
        {"no wrap, before the code is read",
         [](RecoveryUnlockInput& in) {
             // Both the wrap and the code are bad; CrNoWrap being reported shows the wrap is
             // checked before the code is read.
             in.wrap_cr.clear();
             in.code = "not a code";
         },
         VaultError::CrNoWrap},
        {"malformed code", [](RecoveryUnlockInput& in) { in.code = "X1-0000"; },
         VaultError::cr_format(CrFormatDetail::prefix())},
        {"code of a later format", [&](RecoveryUnlockInput& in) { in.code = "T2"; },
         VaultError::CrVersion},
        {"checksum", [&](RecoveryUnlockInput& in) { in.code = bad_checksum; }, VaultError::CrChecksum},
        {"code of another identity of the same user", [&](RecoveryUnlockInput& in) { in.code = same_user.code; },
         VaultError::CrMismatch},
        {"wrap of another user", [&](RecoveryUnlockInput& in) { in.wrap_cr = other_user.wrap_cr; },
         VaultError::CrMismatch},
        {"wrap of another recovery key version", [](RecoveryUnlockInput& in) { in.cr_version = 3; },
         VaultError::CrMismatch},
        {"wrap that is no envelope", [](RecoveryUnlockInput& in) { in.wrap_cr.assign(78, 0); },
         VaultError::EnvMagic},
        {"recovery key older than the device has seen",
         [](RecoveryUnlockInput& in) { in.watermarks = raised(kUserObject, Counter::CrVersion, 3); },
         VaultError::Rollback},
    };
    // As above, each case changes one field of a fresh valid input.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = recovery_input(account, kDevice);
        c.change(input);
        auto session = recovery_unlock(std::move(input));
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), c.expected);
    }

    // The same code typed loosely still unlocks.
    std::string loose;
    // Each symbol is lowercased; casting to unsigned char first keeps tolower defined for every
    // char value.
    for (char ch : symbols) loose += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto input = recovery_input(account, kDevice);
    // Leading and trailing whitespace, a lowercase prefix and no dashes must all still parse to
    // the same code.
    const std::string typed = " t1 " + loose + "\n";
    input.code = typed;
    EXPECT_TRUE(recovery_unlock(std::move(input)).has_value());
}

TEST(RecoveryUnlock, StoredStateThatDoesNotOpenStopsTheRecovery) {
    const TestAccount account = make_account(kUser, 1, 2);
    // A second account of the same user with its own CC, hence its own k_local.
    const TestAccount other = make_account(kUser, 1, 2);

    auto mine = opened(unlock(unlock_input(account, kDevice)));
    auto theirs = opened(unlock(unlock_input(other, kDevice)));
    const auto my_pins = mine.pins().seal(mine.k_local(), kUser, kDevice).value();
    const auto my_marks = mine.watermarks().seal(mine.k_local(), kUser, kDevice).value();
    const auto their_pins = theirs.pins().seal(theirs.k_local(), kUser, kDevice).value();
    const auto their_marks = theirs.watermarks().seal(theirs.k_local(), kUser, kDevice).value();
    // Sealed by this user under the right key, but bound to kPeer as device id, so opening it for
    // kDevice fails.
    const auto other_device_pins = mine.pins().seal(mine.k_local(), kUser, kPeer).value();
    // The device remembers a later recovery key than the wrap being used.
    const auto later_marks = raised(kUserObject, Counter::CrVersion, 3).seal(mine.k_local(), kUser, kDevice).value();

    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        std::optional<Bytes> pins;
        std::optional<Bytes> watermarks;
        VaultError expected;
    };
    // Swapping the pins and watermarks blobs fails authentication too, so each seal is bound to
    // its kind; any stored blob that fails stops the whole recovery instead of being skipped.
    const std::vector<Case> cases = {
        {"pins sealed under another CC", their_pins, my_marks, VaultError::AeadAuth},
        {"watermarks sealed under another CC", my_pins, their_marks, VaultError::AeadAuth},
        {"pins of another device", other_device_pins, std::nullopt, VaultError::AeadAuth},
        {"watermarks in the place of the pins", my_marks, std::nullopt, VaultError::AeadAuth},
        {"pins in the place of the watermarks", std::nullopt, my_pins, VaultError::AeadAuth},
        {"a later recovery key seen before", my_pins, later_marks, VaultError::Rollback},
    };
    // Every case runs the same recovery and differs only in the stored blobs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredLocalState stored{.own_rotations = {}, .pins = c.pins, .watermarks = c.watermarks};
        auto session = recovery_unlock_with_local_state(recovery_input(account, kDevice), stored);
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), c.expected);
    }
}

TEST(RecoveryUnlock, CcFromCodeGivesTheWrappedKey) {
    const TestAccount account = make_account(kUser, 1, 9);
    // cc_from_cr only opens the wrap and returns CC, without building a session.
    auto cc = cc_from_cr(recovery_input(account, kDevice));
    ASSERT_TRUE(cc.has_value()) << cc.error();
    EXPECT_TRUE(cc->ct_eq(account.cc.span()));
    EXPECT_EQ(account.wrap_cr.size(), 78u);
}

}  // namespace
}  // namespace vault_core::recovery
