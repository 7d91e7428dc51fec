// The whole life of an account's first two devices: the first identity is
// made and its recovery code confirmed, a second device registers, the first
// authorizes it with the code the second shows, the second accepts and is
// activated, and both then unlock with the account key they hold.

#include "vault-core/src/activation.hpp"
#include "vault-core/src/device.hpp"
#include "vault-core/src/identity_bootstrap.hpp"
#include "vault-core/src/recovery/unlock.hpp"
#include "vault-core/src/session.hpp"
#include "vault-core/tests/support/confirmation.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vault_core {
namespace {

using vault_test::clone;
using vault_test::make_id;

TEST(DeviceFlow, BootstrapAuthorizeActivateAndUnlockOnBothDevices) {
    const auto user = make_id(0x11);
    // Time moves forward in steps of 60 s, 20 s, 10 s and then an hour, so each stage runs later
    // than the one before and inside the 900 s lifetime of the pending row.
    std::uint64_t now = 1'700'000'000;

    // First device: the identity, confirmed and accepted by the backend.
    auto bootstrap = PreparedIdentityBootstrap::create(user, now).value();
    // The confirmed recovery key feeds both payload() and commit(); neither call is made with the
    // unconfirmed key.
    const auto confirmed = vault_test::confirm_key(bootstrap.recovery_key());
    const BootstrapPayload account = bootstrap.payload(confirmed).value();
    const PublicKeysRecord own_keys = bootstrap.public_keys();
    const auto first_device = bootstrap.device_id();
    // commit() consumes the bootstrap, so the payload, public keys and device id are all read from
    // it beforehand.
    auto first = std::move(bootstrap).commit(confirmed).value();
    // An independent copy of CC is kept because the session first is later consumed by lock(), and
    // the second unlock needs this CC.
    const Key32 first_device_cc = clone(first.cc());  // what the first device stores

    // Second device: registration, A's nonce, the reveal and the code.
    now += 60;
    const auto registration = PendingDeviceRegistration::begin(user).value();
    const auto n_a = device::authoriser_nonce();
    // The second device reveals its nonce and code only after it has A's nonce, so the code
    // depends on both nonces.
    const auto revealed = registration.reveal(n_a).value();
    // The row is what the backend holds for the pending device; it expires 900 s after the
    // registration time.
    const PendingDeviceRow row{
        .user_id = user,
        .device_id = registration.device_id(),
        .device_pk = registration.dk_pk(),
        .commit = registration.commit(),
        .n_n = revealed.n_n,
        .n_a = n_a,
        .expires_at = now + 900,
    };
    // The first device computes its expected code from the row alone, and that code must equal the
    // one the second device shows.
    const DeviceCode expected = device::expected_code(row).value();
    EXPECT_TRUE(DeviceCode::ct_eq(expected, revealed.code));

    // The user types the second device's code into the first.
    now += 20;
    const auto authorization =
        device::authorize_device(first, row, std::string(revealed.code.text()), now, now).value();
    EXPECT_EQ(authorization.payload.authorizing_device_id, first_device);

    // The backend's check of the authorization against both device rows.
    const activation::DeviceRow new_row{.device_pk = row.device_pk,
                                        .challenge = {},
                                        .commit = row.commit,
                                        .user_id = user,
                                        .device_id = row.device_id,
                                        .auth_session_id = make_id(0xC2),
                                        .row_created_at = now - 80,
                                        .expires_at = row.expires_at,
                                        .status = activation::kStatusPending,
                                        .n_a = n_a,
                                        .n_n = revealed.n_n};
    // The first device's row is active and has no nonces; its expires_at lies in the past, yet it
    // can still authorize.
    const activation::DeviceRow first_row{.device_pk = account.device_pk,
                                          .challenge = {},
                                          .commit = {},
                                          .user_id = user,
                                          .device_id = first_device,
                                          .auth_session_id = make_id(0xC1),
                                          .row_created_at = now - 100,
                                          .expires_at = now - 99,
                                          .status = activation::kStatusActive,
                                          .n_a = std::nullopt,
                                          .n_n = std::nullopt};
    const auto& p = authorization.payload;
    // The columns copy the signed payload fields and the signature bytes in the form the backend
    // stores them.
    const activation::AuthorizationColumns columns{
        p.user_id,  p.authorizing_device_id, p.n_n,          p.n_a, p.issued_at, p.expires_at,
        p.cc_device_wrap, std::vector<std::uint8_t>(authorization.sig.begin(), authorization.sig.end())};
    // The check runs 5 s after issue, with the first device's row passed as the authorizer.
    EXPECT_TRUE(
        activation::verify_device_authorization(new_row, columns, &first_row, own_keys, {}, now + 5).has_value());

    // The second device accepts; the platform stores CC once the row is active.
    now += 10;
    TofuPins second_pins;
    const std::vector<Id> active = {first_device};
    // accept records its pins in second_pins, which the second device's unlock below then takes
    // over.
    auto accepted = device::accept({.registration = registration,
                                    .n_a = n_a,
                                    .authorization = authorization,
                                    .own_keys = own_keys,
                                    .private_bundle = account.private_bundle,
                                    .bundle_version = 1,
                                    .active_device_ids = active,
                                    .now = now},
                                   second_pins)
                        .value();
    // The CC that accept opens is the same one the first device holds.
    EXPECT_TRUE(accepted.cc.ct_eq(first.cc().span()));

    // Both devices unlock with the account key each of them holds.
    now += 3600;
    // An hour later the second device unlocks with its own pins and the CC it accepted; both
    // versions are 1 because nothing has rotated.
    auto second = recovery::unlock({.pins = std::move(second_pins),
                                    .cc = std::move(accepted.cc),
                                    .private_bundle = account.private_bundle,
                                    .own_keys = own_keys,
                                    .own_rotations = {},
                                    .user_id = user,
                                    .device_id = registration.device_id(),
                                    .watermarks = {},
                                    .now = now,
                                    .bundle_version = 1,
                                    .cr_version = 1})
                      .value();
    // The pins are copied before lock() consumes the session; lock() returns the watermarks, which
    // the next unlock takes back.
    TofuPins first_pins = first.pins();
    Watermarks first_watermarks = std::move(first).lock();
    auto first_again = recovery::unlock({.pins = std::move(first_pins),
                                         .cc = clone(first_device_cc),
                                         .private_bundle = account.private_bundle,
                                         .own_keys = own_keys,
                                         .own_rotations = {},
                                         .user_id = user,
                                         .device_id = first_device,
                                         .watermarks = std::move(first_watermarks),
                                         .now = now,
                                         .bundle_version = 1,
                                         .cr_version = 1})
                           .value();

    EXPECT_EQ(second.device_id(), registration.device_id());
    EXPECT_EQ(first_again.device_id(), first_device);
    // Both sessions must agree on every account value, and each own-keys fingerprint must equal
    // the one the record yields when verified for this user.
    for (const CoreSession* s : {&second, &first_again}) {
        EXPECT_EQ(s->user_id(), user);
        EXPECT_EQ(s->bundle_version(), 1u);
        EXPECT_EQ(s->cr_version(), 1u);
        EXPECT_TRUE(s->cc().ct_eq(first_device_cc.span()));
        EXPECT_EQ(s->ik().public_key(), account.ik_pub);
        EXPECT_EQ(s->sk().public_key(), account.sk_pub);
        EXPECT_EQ(s->own_keys().fingerprint, own_keys.verify(user)->fingerprint);
    }
}

}  // namespace
}  // namespace vault_core
