/*
 * Tests PreparedIdentityBootstrap, which holds a new user's freshly drawn device id, device key,
 * signed public-key record and pending recovery key. payload() turns a confirmation of that
 * recovery key into the identity payload. commit(), called on an rvalue, turns the bootstrap into
 * an open session. Both refuse a confirmation that belongs to another recovery key. The last
 * success case shows that the payload's wrap and private bundle let a second device recover the
 * session's CC from the displayed code.
 */
#include "vault-core/src/identity_bootstrap.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/recovery/unlock.hpp"
#include "vault-core/src/session.hpp"
#include "vault-core/tests/support/confirmation.hpp"
#include "vault-core/tests/support/identities.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vault_core {
namespace {

using vault_test::confirm_key;
using vault_test::make_id;

// A fixed clock value; it must come back as keys_created_at and as the own pin's time.
constexpr std::uint64_t kNow = 1'700'000'000;

TEST(IdentityBootstrap, CreatesVersionOneKeysForTheUser) {
    const auto user = make_id(0x11);
    auto bootstrap = PreparedIdentityBootstrap::create(user, kNow).value();
    EXPECT_EQ(bootstrap.user_id(), user);
    // Bytes 6 and 8 must carry the version-4 and variant bits of a random UUID.
    EXPECT_EQ(bootstrap.device_id()[6] & 0xF0, 0x40);
    EXPECT_EQ(bootstrap.device_id()[8] & 0xC0, 0x80);
    const auto verified = bootstrap.public_keys().verify(user).value();
    EXPECT_EQ(verified.bundle_version, 1u);
    EXPECT_EQ(bootstrap.public_keys().payload.keys_created_at, kNow);
    EXPECT_EQ(bootstrap.recovery_key().cr_version(), 1u);
    EXPECT_EQ(bootstrap.recovery_key().attempts_left(), 3);
    EXPECT_FALSE(bootstrap.recovery_key().challenge_issued());

    std::ostringstream out;
    // The streamed form names only the two versions.
    out << bootstrap;
    EXPECT_EQ(out.str(), "PreparedIdentityBootstrap(bundle_version=1, cr_version=1)");

    // Every secret is drawn afresh.
    auto other = PreparedIdentityBootstrap::create(user, kNow).value();
    EXPECT_NE(other.device_id(), bootstrap.device_id());
    EXPECT_NE(other.dk().public_key(), bootstrap.dk().public_key());
    EXPECT_NE(other.public_keys().payload.ik_pub, bootstrap.public_keys().payload.ik_pub);
    EXPECT_NE(other.public_keys().payload.sk_pub, bootstrap.public_keys().payload.sk_pub);
    // code_text reads the recovery code that is shown; two draws must not repeat it.
    EXPECT_NE(vault_test::code_text(other.recovery_key()), vault_test::code_text(bootstrap.recovery_key()));
}

TEST(IdentityBootstrap, PayloadNeedsThisKeysConfirmation) {
    const auto user = make_id(0x11);
    auto bootstrap = PreparedIdentityBootstrap::create(user, kNow).value();
    // Another key of the same version, confirmed for real.
    auto stranger = recovery::PendingRecoveryKey::generate(1);
    const auto foreign = confirm_key(stranger);
    // A valid confirmation of another key with the same version is still refused with Arg.
    EXPECT_EQ(bootstrap.payload(foreign).error(), VaultError::Arg);

    const auto confirmed = confirm_key(bootstrap.recovery_key());
    const auto first = bootstrap.payload(confirmed).value();
    // Repeat calls with the same confirmation give an equal payload.
    EXPECT_EQ(bootstrap.payload(confirmed).value(), first);

    const auto& keys = bootstrap.public_keys();
    EXPECT_EQ(first.device_id, bootstrap.device_id());
    EXPECT_EQ(first.device_pk, bootstrap.dk().public_key());
    EXPECT_EQ(first.ik_pub, keys.payload.ik_pub);
    EXPECT_EQ(first.sk_pub, keys.payload.sk_pub);
    EXPECT_EQ(first.keys_sig, keys.keys_sig);
    EXPECT_EQ(first.keys_created_at, kNow);
    // The two blob sizes are pinned for this version, so a change to either layout fails here.
    EXPECT_EQ(first.private_bundle.size(), 110u);
    EXPECT_EQ(first.wrap_cr.size(), 78u);
    EXPECT_EQ(first.format_version, 1);
    EXPECT_EQ(first.params_version, 1);
}

// The committed session's CC is the one the payload's recovery wrap holds
// under the shown code, and it opens the payload's private bundle.
TEST(IdentityBootstrap, CommitOpensTheSessionTheBackendCanRecover) {
    const auto user = make_id(0x11);
    auto bootstrap = PreparedIdentityBootstrap::create(user, kNow).value();
    const std::string code = vault_test::code_text(bootstrap.recovery_key());
    const auto confirmed = confirm_key(bootstrap.recovery_key());
    const auto payload = bootstrap.payload(confirmed).value();
    const auto record = bootstrap.public_keys();
    const auto device = bootstrap.device_id();

    // commit consumes the bootstrap, which is why the code, payload, record and device id are
    // copied out above, before the move.
    auto session = std::move(bootstrap).commit(confirmed).value();
    EXPECT_EQ(session.user_id(), user);
    EXPECT_EQ(session.device_id(), device);
    EXPECT_EQ(session.bundle_version(), 1u);
    EXPECT_EQ(session.cr_version(), 1u);
    EXPECT_TRUE(session.cps().empty());
    EXPECT_EQ(session.ik().public_key(), payload.ik_pub);
    EXPECT_EQ(session.sk().public_key(), payload.sk_pub);
    // No peer: the only pin is the user's own, and the only watermarks are
    // the own versions the session opened at.
    ASSERT_EQ(session.pins().pins().size(), 1u);
    EXPECT_EQ(session.pins().pins()[0].user_id, user);
    EXPECT_EQ(session.pins().pins()[0].pinned_at, kNow);
    const WatermarkObject own{WatermarkKind::User, user};
    EXPECT_EQ(session.watermarks().get(own, Counter::BundleVersion), 1u);
    EXPECT_EQ(session.watermarks().get(own, Counter::CrVersion), 1u);

    // A second device (0xD2) with empty watermarks recovers from the shown code ten seconds later.
    // Its CC must equal the session's, compared with ct_eq, and it must rebuild the same own-key
    // record.
    auto recovered = recovery::recovery_unlock({.code = code,
                                                .wrap_cr = payload.wrap_cr,
                                                .private_bundle = payload.private_bundle,
                                                .own_keys = record,
                                                .user_id = user,
                                                .device_id = make_id(0xD2),
                                                .watermarks = {},
                                                .now = kNow + 10,
                                                .cr_version = 1,
                                                .bundle_version = 1})
                         .value();
    EXPECT_TRUE(recovered.cc().ct_eq(session.cc().span()));
    EXPECT_EQ(recovered.own_keys(), session.own_keys());
}

TEST(IdentityBootstrap, CommitWithAnotherKeysConfirmationFails) {
    auto bootstrap = PreparedIdentityBootstrap::create(make_id(0x11), kNow).value();
    // The bootstrap's own key is confirmed first, but commit still rejects the stranger's
    // confirmation.
    confirm_key(bootstrap.recovery_key());
    auto stranger = recovery::PendingRecoveryKey::generate(1);
    const auto foreign = confirm_key(stranger);
    EXPECT_EQ(std::move(bootstrap).commit(foreign).error(), VaultError::Arg);
}

}  // namespace
}  // namespace vault_core
