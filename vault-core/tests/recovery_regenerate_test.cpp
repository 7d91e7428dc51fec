/*
 * Tests regenerating a recovery code in two steps. PreparedRecoveryRegenerate::create on an
 * unlocked CoreSession yields a pending key at the next cr_version. ready turns it into a
 * ReadyRecoveryRegenerate once given the user's confirmation proof, and commit moves the session
 * to that version. The helpers confirm and make_ready drive the pending key's challenge to success
 * and abort on any failure, so each test can start from a ready value. The tests check that the
 * session is untouched before commit, that the new wrap opens with the new code at the new version
 * only, and each refusal.
 */
#include "vault-core/src/recovery/regenerate.hpp"

#include "vault-core/src/recovery/unlock.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

namespace vault_core::recovery {
namespace {

using vault_test::Id;
using vault_test::make_id;
using vault_test::make_identity;
using vault_test::open_session;
using vault_test::TestIdentity;

const Id kUser = make_id(0x20);
const Id kOther = make_id(0x30);

// Opens a test session for the identity whose recovery key version starts at cr_version, so tests
// can pick the version a regeneration starts from.
CoreSession unlocked(const TestIdentity& identity, std::uint32_t cr_version) {
    return open_session(identity, {.cr_version = cr_version});
}

// The handoff visual read as text; both value() calls assume the pending key has a text form.
std::string code_of(const PendingRecoveryKey& pending) {
    return std::string(pending.handoff_visual().value().as_str().value());
}

// Runs the user's side of the confirmation to success.
RecoveryConfirmed confirm(PendingRecoveryKey& pending) {
    // Copied once, since the challenge indexes into this same string.
    const std::string code = code_of(pending);
    std::string answer;
    // Each challenge index k selects the code character at k + k / 4 + 3, in challenge order; for
    // example k = 5 picks position 9 and k = 0 picks position 3, and at() stops the run if a
    // position falls outside the code.
    for (std::uint8_t k : pending.challenge()) answer += code.at(k + k / 4 + 3);
    auto outcome = pending.confirm(answer);
    // A refused answer and an outcome without a confirmation both end the run; std::abort is used
    // because gtest ASSERT macros only work in functions returning void.
    if (!outcome || outcome->confirmed() == nullptr) {
        ADD_FAILURE() << "confirmation failed";
        std::abort();
    }
    return *outcome->confirmed();
}

// Confirms against the prepared value's own pending key before consuming it, so the proof always
// belongs to the key being readied.
ReadyRecoveryRegenerate make_ready(PreparedRecoveryRegenerate prepared) {
    const auto proof = confirm(prepared.pending());
    auto ready = std::move(prepared).ready(proof);
    if (!ready) {
        // On refusal the error carries both the VaultError and the prepared value; only the code
        // is printed here.
        ADD_FAILURE() << "ready refused: " << ready.error().error;
        std::abort();
    }
    return std::move(*ready);
}

TEST(RecoveryRegenerate, PrepareConfirmCommitMovesTheSessionToTheNewCode) {
    const TestIdentity identity = make_identity(kUser, 1);
    auto session = unlocked(identity, 4);
    // A copy of CC taken before the commit, to show the regeneration keeps the same account key.
    const Key32 cc = vault_test::clone(session.cc());

    auto prepared = PreparedRecoveryRegenerate::create(session);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    // The new version is the session's plus one: 4 becomes 5.
    EXPECT_EQ(prepared->new_cr_version(), 5u);
    const std::string new_code = code_of(prepared->pending());
    // Nothing changes before the commit.
    EXPECT_EQ(session.cr_version(), 4u);

    auto ready = make_ready(std::move(*prepared));
    EXPECT_EQ(ready.new_cr_version(), 5u);
    // The wrap bytes are copied out because commit consumes ready and they are still needed to
    // test the unlock.
    const std::vector<std::uint8_t> wrap(ready.wrap().begin(), ready.wrap().end());
    EXPECT_EQ(wrap.size(), 78u);
    EXPECT_EQ(session.cr_version(), 4u);

    // commit takes ready by move; it is the only step that changes the session.
    ASSERT_TRUE(std::move(ready).commit(session).has_value());
    EXPECT_EQ(session.cr_version(), 5u);
    // Commit also raises the user's CrVersion watermark, so the device will refuse version 4 from
    // now on.
    EXPECT_EQ(session.watermarks().get({WatermarkKind::User, kUser}, Counter::CrVersion), 5u);
    EXPECT_TRUE(session.cc().ct_eq(cc.span()));

    // The new code opens the new wrap to the same CC, at the new version only.
    RecoveryUnlockInput input{.code = new_code,
                              .wrap_cr = wrap,
                              .private_bundle = {},
                              .own_keys = identity.record,
                              .user_id = kUser,
                              .device_id = session.device_id(),
                              .watermarks = {},
                              .now = 1000,
                              .cr_version = 5,
                              .bundle_version = 1};
    // Only the code, the wrap and the identity context are supplied; the bundle and stored
    // watermarks stay empty, as cc_from_cr needs neither.
    auto opened = cc_from_cr(input);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->ct_eq(cc.span()));
    // The same code and wrap with the old version number are refused, so the version is bound into
    // the wrap.
    input.cr_version = 4;
    EXPECT_EQ(cc_from_cr(input).error(), VaultError::CrMismatch);
}

TEST(RecoveryRegenerate, ReadyRefusesAConfirmationOfAnotherKeyAndKeepsThePreparedValue) {
    auto session = unlocked(make_identity(kUser, 1), 1);
    // The session starts at version 1, so the regeneration targets version 2.
    auto prepared = PreparedRecoveryRegenerate::create(session).value();
    // Another pending key of the very version the regeneration uses.
    auto decoy = PendingRecoveryKey::generate(prepared.new_cr_version());
    const auto foreign = confirm(decoy);

    auto refused = std::move(prepared).ready(foreign);
    ASSERT_FALSE(refused.has_value());
    // A proof for a different key is refused as Arg.
    EXPECT_EQ(refused.error().error, VaultError::Arg);

    // Given back intact: the same key, confirmable and committable.
    PreparedRecoveryRegenerate kept = std::move(refused.error().prepared);
    EXPECT_EQ(kept.new_cr_version(), 2u);
    auto ready = make_ready(std::move(kept));
    // The kept value still commits, moving the session from 1 to 2.
    ASSERT_TRUE(std::move(ready).commit(session).has_value());
    EXPECT_EQ(session.cr_version(), 2u);
}

TEST(RecoveryRegenerate, RefusedOutOfPlace) {
    const TestIdentity identity = make_identity(kUser, 1);

    // No version after the last one.
    auto at_max = unlocked(identity, std::numeric_limits<std::uint32_t>::max());
    auto none = PreparedRecoveryRegenerate::create(at_max);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), VaultError::Arg);

    // A commit on another user's session changes nothing there.
    auto session = unlocked(identity, 1);
    auto other_session = unlocked(make_identity(kOther, 1), 1);
    auto ready = make_ready(PreparedRecoveryRegenerate::create(session).value());
    // Committing onto a session of another user is refused as Session and leaves that session at
    // its version.
    EXPECT_EQ(std::move(ready).commit(other_session).error(), VaultError::Session);
    EXPECT_EQ(other_session.cr_version(), 1u);

    // Two regenerations from version 1: once one is committed, the other
    // would replace a key that is no longer in use.
    auto first = make_ready(PreparedRecoveryRegenerate::create(session).value());
    auto second = make_ready(PreparedRecoveryRegenerate::create(session).value());
    ASSERT_TRUE(std::move(first).commit(session).has_value());
    // After the first commit the session is already at 2, so the second, which replaces version 1,
    // is refused as Session.
    EXPECT_EQ(std::move(second).commit(session).error(), VaultError::Session);
    EXPECT_EQ(session.cr_version(), 2u);
}

TEST(RecoveryRegenerate, DebugTextsShowOnlyTheVersion) {
    // Starting at version 6, both texts show new_cr_version 7 and nothing about the code or the
    // wrap.
    auto session = unlocked(make_identity(kUser, 1), 6);
    auto prepared = PreparedRecoveryRegenerate::create(session).value();
    std::ostringstream out;
    out << prepared << " ";
    auto ready = make_ready(std::move(prepared));
    out << ready;
    EXPECT_EQ(out.str(), "PreparedRecoveryRegenerate(new_cr_version=7) ReadyRecoveryRegenerate(new_cr_version=7)");
}

}  // namespace
}  // namespace vault_core::recovery
