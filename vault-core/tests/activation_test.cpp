/*
 * Tests the activation checks: which signing key authorizes at a given time across a rotation
 * chain, and the three verifiers for a device authorization, a recovery record and a session
 * rebind. Each verifier test builds one valid input from a fixture. Each case then copies that
 * input, changes one or two fields and expects a named error or success. In cases that change two
 * fields, each change alone would give a different code, so the expected code shows which check
 * runs first. The AcceptsWhatTheSessionSigns tests pass records signed by a real session through
 * the same verifiers.
 */
#include "vault-core/src/activation.hpp"

#include "vault-core/src/device.hpp"
#include "vault-core/src/session.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vault_core::activation {
namespace {

using vault_test::make_id;
using vault_test::make_identity;
using vault_test::rotation;
using vault_test::TestIdentity;
using Bytes = std::vector<std::uint8_t>;

// The new device's row is created 100 s before kNow, so the accepted issue window runs from
// kCreated - 60 = 4840 to kNow + 60 = 5060.
constexpr std::uint64_t kNow = 5000;
constexpr std::uint64_t kCreated = 4900;  // the device row's creation

// `identity`'s public-keys record re-signed with another creation time.
PublicKeysRecord created_at(const TestIdentity& identity, std::uint64_t t) {
    return PublicKeysRecord::sign(identity.user_id, identity.verified.bundle_version, identity.ik.public_key(),
                                  identity.sk, t)
        .value();
}

// No expected error means success. ASSERT_FALSE returns only from this helper, so a table loop
// goes on with its next case. The streamed message reads result.error() only when the expectation
// fails.
void expect_result(const Status& result, const std::optional<VaultError>& expected, const std::string& name) {
    if (expected) {
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error(), *expected) << name;
    } else {
        EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
    }
}

TEST(AuthorizingKey, PicksTheKeyInForceAtTheTime) {
    const auto user = make_id(0x11);
    const TestIdentity v1 = make_identity(user, 1), v2 = make_identity(user, 2), v3 = make_identity(user, 3);
    // With rotations at 1200 (v1 to v2) and 1600 (v2 to v3) and v3's record at 2000, a rotation's
    // own instant already belongs to the new key. So 1199 gives v1, 1200 gives v2, and times at or
    // after the record keep v3.
    const auto record3 = created_at(v3, 2000);
    const std::vector<RotationRecord> chain = {rotation(v1, v2, RotationReason::Routine, 1200),
                                               rotation(v2, v3, RotationReason::Routine, 1600)};
    const std::vector<std::pair<std::uint64_t, const TestIdentity*>> cases = {
        {0, &v1}, {1199, &v1}, {1200, &v2}, {1599, &v2}, {1600, &v3}, {1999, &v3}, {2000, &v3}, {9999, &v3},
    };
    for (const auto& [t, expected] : cases) {
        const auto key = authorizing_key(record3, chain, user, t);
        ASSERT_TRUE(key.has_value()) << t;
        EXPECT_EQ(*key, expected->sk.public_key()) << t;
    }
    // Without rotations every time before the record gets the record's key.
    EXPECT_EQ(authorizing_key(record3, {}, user, 5).value(), v3.sk.public_key());
}

TEST(AuthorizingKey, Refusals) {
    const auto user = make_id(0x11);
    const TestIdentity v1 = make_identity(user, 1), v2 = make_identity(user, 2), other = make_identity(make_id(0x22), 2);
    const auto record2 = created_at(v2, 2000);
    // v1 was rotated out at 1500 because of a compromise. At 1499 no key is accepted; at 1500 v2
    // is.
    const std::vector<RotationRecord> compromise = {rotation(v1, v2, RotationReason::Compromise, 1500)};
    auto forged = record2;
    forged.keys_sig[0] ^= 1;
    auto broken_chain = compromise;
    broken_chain[0].sig_new[0] ^= 1;
    // A second version-2 identity of the same user. The case expects its keys to differ from v2's,
    // so the chain ends at keys the record does not hold.
    const std::vector<RotationRecord> ends_elsewhere = {rotation(v1, make_identity(user, 2), RotationReason::Routine, 1500)};

    struct Case {
        const char* name;
        const PublicKeysRecord* record;
        std::span<const RotationRecord> chain;
        std::uint64_t t;
        std::optional<TestIdentity const*> expected;  // none: E_ACTIVATION_PROOF
    };
    const auto other_record = created_at(other, 2000);
    // At 2000, the record's own time, a broken chain still passes, while at 1700 the same chain is
    // refused. The chain is verified only for times before the record was created.
    const std::vector<Case> cases = {
        {"before a later compromise", &record2, compromise, 1499, std::nullopt},
        {"at the compromise", &record2, compromise, 1500, &v2},
        {"after the record, chain not looked at", &record2, broken_chain, 2000, &v2},
        {"record of another user", &other_record, {}, 2000, std::nullopt},
        {"forged record", &forged, {}, 2000, std::nullopt},
        {"chain that does not verify", &record2, broken_chain, 1700, std::nullopt},
        {"chain that ends at other keys", &record2, ends_elsewhere, 1700, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto key = authorizing_key(*c.record, c.chain, user, c.t);
        if (c.expected) {
            ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error();
            EXPECT_EQ(*key, (*c.expected)->sk.public_key()) << c.name;
        } else {
            ASSERT_FALSE(key.has_value()) << c.name;
            EXPECT_EQ(key.error(), VaultError::ActivationProof) << c.name;
        }
    }
}

// A new device's row and the authorization an active device of the same
// user gave it.
struct Authorized {
    // Every fixture makes its own identity, cc key, registration and nonce, so no two tests share
    // keys.
    TestIdentity account = make_identity(make_id(0x11), 1);
    Key32 cc = Key32::random();
    PendingDeviceRegistration registration = PendingDeviceRegistration::begin(account.user_id).value();
    device::Bytes32 n_a = device::authoriser_nonce();
    // The authorizer is active, but its expires_at of 200 lies long before kNow; the passing cases
    // show that expiry is not held against it.
    DeviceRow authorizer_row = {
        .device_pk = BoxKeyPair::generate().public_key(),
        .challenge = {},
        .commit = {},
        .user_id = account.user_id,
        .device_id = make_id(0xA1),
        .auth_session_id = make_id(0xC1),
        .row_created_at = 100,
        .expires_at = 200,
        .status = kStatusActive,
        .n_a = std::nullopt,
        .n_n = std::nullopt,
    };

    // A pending row with both nonces revealed, created at kCreated and expiring 900 s after kNow.
    // This leaves room for cases that move now past the authorization's 600 s lifetime.
    DeviceRow row() const {
        return DeviceRow{
            .device_pk = registration.dk_pk(),
            .challenge = {},
            .commit = registration.commit(),
            .user_id = registration.user_id(),
            .device_id = registration.device_id(),
            .auth_session_id = make_id(0xC2),
            .row_created_at = kCreated,
            .expires_at = kNow + 900,
            .status = kStatusPending,
            .n_a = n_a,
            .n_n = registration.reveal(n_a)->n_n,
        };
    }

    // Runs the real device::authorize for this row, passing issued_at for both time arguments. It
    // copies the payload and signature into the column form the verifier reads. A different signer
    // yields a well-formed authorization under other keys.
    AuthorizationColumns columns(std::uint64_t issued_at, const SignKeyPair& signer) const {
        const auto r = row();
        const PendingDeviceRow pending{r.user_id, r.device_id, r.device_pk, r.commit, *r.n_n, *r.n_a, r.expires_at};
        const auto code = registration.reveal(n_a)->code;
        const auto record =
            device::authorize(pending, code.text(), cc, signer, authorizer_row.device_id, issued_at, issued_at).value();
        const auto& p = record.payload;
        return AuthorizationColumns{p.user_id, p.authorizing_device_id, p.n_n, p.n_a, p.issued_at, p.expires_at,
                                    p.cc_device_wrap, Bytes(record.sig.begin(), record.sig.end())};
    }
};

TEST(VerifyDeviceAuthorization, CheckOrder) {
    Authorized a;
    // other_user has another user id. stranger shares the account's user id but has its own keys,
    // so only the signature checks can reject it.
    const TestIdentity other_user = make_identity(make_id(0x22), 1);
    const TestIdentity stranger = make_identity(a.account.user_id, 1);

    // The verifier's inputs; an empty authorizer is passed as a null pointer.
    struct Input {
        DeviceRow row;
        AuthorizationColumns columns;
        std::optional<DeviceRow> authorizer;
        PublicKeysRecord record;
        std::uint64_t now;
    };
    struct Case {
        const char* name;
        std::function<void(Input&)> change;
        std::optional<VaultError> expected;
    };
    // Read top to bottom, the table gives the verifier's order. First come row status (only
    // pending passes) and row expiry, where expires_at equal to now already counts as expired.
    // Then nonces, user and commit, the 600 s lifetime and issue window, the authorization's
    // expiry, the authorizer row, the wrap, and last the record and signature. For example, a
    // mismatched n_a with now 700 s past issue still answers DevauthContext, not DevauthExpired.
    const std::vector<Case> cases = {
        {"row already active, expired", [](Input& in) { in.row.status = kStatusActive; in.now = in.row.expires_at; }, VaultError::DeviceState},
        {"unknown status", [](Input& in) { in.row.status = 2; }, VaultError::DeviceState},
        {"row expires now, nonces missing", [](Input& in) { in.row.expires_at = in.now; in.row.n_a.reset(); }, VaultError::DevauthExpired},
        {"row expires a second later", [](Input& in) { in.row.expires_at = in.now + 1; }, std::nullopt},
        {"n_a not revealed", [](Input& in) { in.row.n_a.reset(); }, VaultError::DevauthContext},
        {"n_n not revealed", [](Input& in) { in.row.n_n.reset(); }, VaultError::DevauthContext},
        {"row's n_a differs, authorization expired", [](Input& in) { (*in.row.n_a)[0] ^= 1; in.now += 700; in.row.expires_at += 700; }, VaultError::DevauthContext},
        {"authorization's n_n differs", [](Input& in) { in.columns.n_n[0] ^= 1; }, VaultError::DevauthContext},
        {"another user", [&](Input& in) { in.columns.user_id = other_user.user_id; }, VaultError::DevauthContext},
        {"commit differs", [](Input& in) { in.row.commit[0] ^= 1; }, VaultError::DevauthContext},
        {"lifetime not 600 s", [](Input& in) { in.columns.expires_at += 1; }, VaultError::DevauthContext},
        {"expiry would not fit", [](Input& in) { in.columns.issued_at = UINT64_MAX - 100; in.columns.expires_at = 499; }, VaultError::DevauthContext},
        {"issued 61 s before the row", [&](Input& in) { in.columns = a.columns(kCreated - 61, a.account.sk); }, VaultError::DevauthContext},
        {"issued 60 s before the row", [&](Input& in) { in.columns = a.columns(kCreated - 60, a.account.sk); }, std::nullopt},
        {"issued 60 s ahead", [&](Input& in) { in.columns = a.columns(kNow + 60, a.account.sk); }, std::nullopt},
        {"issued 61 s ahead", [&](Input& in) { in.columns = a.columns(kNow + 61, a.account.sk); }, VaultError::DevauthContext},
        {"row created in the first minute, issued at 0",
         [&](Input& in) { in.row.row_created_at = 30; in.now = 100; in.columns = a.columns(0, a.account.sk); }, std::nullopt},
        {"checked at the authorization's expiry", [](Input& in) { in.now = in.columns.issued_at + 600; }, std::nullopt},
        {"a second after it, no authorizer", [](Input& in) { in.now = in.columns.issued_at + 601; in.authorizer.reset(); }, VaultError::DevauthExpired},
        {"no authorizing row, bad wrap", [](Input& in) { in.authorizer.reset(); in.columns.cc_device_wrap[0] = 'X'; }, VaultError::DevauthContext},
        {"authorizer of another user", [&](Input& in) { in.authorizer->user_id = other_user.user_id; }, VaultError::DevauthContext},
        {"authorizer still pending", [](Input& in) { in.authorizer->status = kStatusPending; }, VaultError::DevauthContext},
        {"authorizer of unknown status", [](Input& in) { in.authorizer->status = 7; }, VaultError::DevauthContext},
        {"authorizer is the new device", [](Input& in) { in.authorizer->device_id = in.row.device_id; in.columns.authorizing_device_id = in.row.device_id; }, VaultError::DevauthContext},
        {"authorizer is not the one named", [](Input& in) { in.authorizer->device_id[1] ^= 1; }, VaultError::DevauthContext},
        {"wrap with a bad header", [](Input& in) { in.columns.cc_device_wrap[0] = 'X'; }, VaultError::ActivationProof},
        {"wrap of another type", [](Input& in) { in.columns.cc_device_wrap[5] = 4; }, VaultError::ActivationProof},
        {"wrap cut short", [](Input& in) { in.columns.cc_device_wrap.pop_back(); }, VaultError::ActivationProof},
        {"record of another user", [&](Input& in) { in.record = other_user.record; }, VaultError::ActivationProof},
        {"signature changed", [](Input& in) { in.columns.sig[10] ^= 1; }, VaultError::ActivationProof},
        {"signature cut short", [](Input& in) { in.columns.sig.pop_back(); }, VaultError::ActivationProof},
        {"signed by other keys", [&](Input& in) { in.columns = a.columns(kNow, stranger.sk); }, VaultError::ActivationProof},
    };
    // Each case starts from a fresh valid input, so changes never pile up. issued_at UINT64_MAX -
    // 100 plus 600 wraps to exactly the 499 set as expires_at, yet that case is refused. A row
    // created at 30 accepts issued_at 0, although 30 - 60 would wrap below zero. now equal to
    // issued_at + 600 passes, and one second later is expired.
    for (const auto& c : cases) {
        Input in{a.row(), a.columns(kNow, a.account.sk), a.authorizer_row, a.account.record, kNow};
        c.change(in);
        expect_result(verify_device_authorization(in.row, in.columns, in.authorizer ? &*in.authorizer : nullptr,
                                                  in.record, {}, in.now),
                      c.expected, c.name);
    }
}

// An authorization signed before the identity rotated is judged by the key
// in force when it was issued.
TEST(VerifyDeviceAuthorization, SignedBeforeARotation) {
    Authorized a;
    const TestIdentity next = make_identity(a.account.user_id, 2);
    // The next identity's record is created 100 s after kNow and the rotation happens at kNow, so
    // an authorization issued at kNow - 10 falls under the old key.
    const auto record = created_at(next, kNow + 100);
    const auto columns = a.columns(kNow - 10, a.account.sk);
    const auto row = a.row();
    // After a routine rotation the old key's earlier signature still passes; after a compromise
    // rotation it fails with ActivationProof.
    for (const auto& [reason, expected] : std::vector<std::pair<RotationReason, std::optional<VaultError>>>{
             {RotationReason::Routine, std::nullopt}, {RotationReason::Compromise, VaultError::ActivationProof}}) {
        const std::vector<RotationRecord> chain = {rotation(a.account, next, reason, kNow)};
        expect_result(verify_device_authorization(row, columns, &a.authorizer_row, record, chain, kNow), expected,
                      reason == RotationReason::Routine ? "routine" : "compromise");
    }
    // Signed by the new key while the old one was still in force.
    const std::vector<RotationRecord> chain = {rotation(a.account, next, RotationReason::Routine, kNow)};
    expect_result(verify_device_authorization(row, a.columns(kNow - 10, next.sk), &a.authorizer_row, record, chain,
                                              kNow),
                  VaultError::ActivationProof, "new key before the rotation");
}

// Encodes the payload, signs the encoded message and wraps both in a signed record of the
// payload's own type, the shape the verifiers parse. The two overloads cover the two record types.
Bytes envelope_of(const DeviceRecovery& p, const SignKeyPair& sk) {
    const auto message = p.encode().value();
    return envelope::signed_::encode_record(DeviceRecovery::kType, message, envelope::signed_::sign_message(message, sk)).value();
}
Bytes envelope_of(const DeviceSessionRebind& p, const SignKeyPair& sk) {
    const auto message = p.encode().value();
    return envelope::signed_::encode_record(DeviceSessionRebind::kType, message, envelope::signed_::sign_message(message, sk)).value();
}

struct RecoveryFixture {
    TestIdentity account = make_identity(make_id(0x11), 1);
    // A pending row carrying an activation challenge, with no commit and no nonces, as recovery
    // uses it.
    DeviceRow row{
        .device_pk = BoxKeyPair::generate().public_key(),
        .challenge = device::authoriser_nonce(),
        .commit = {},
        .user_id = account.user_id,
        .device_id = make_id(0xD1),
        .auth_session_id = make_id(0xC1),
        .row_created_at = kCreated,
        .expires_at = kNow + 900,
        .status = kStatusPending,
        .n_a = std::nullopt,
        .n_n = std::nullopt,
    };
    // The recovery key version the verifier is told is current; the payload below carries the same
    // value.
    std::uint32_t cr_version = 3;

    // Every field matches the row, issued at kNow, so the unchanged payload passes.
    DeviceRecovery payload() const {
        return DeviceRecovery{row.user_id, row.device_id,      row.device_pk, row.auth_session_id, row.challenge,
                              1,           cr_version,         kNow,          row.expires_at};
    }
};

TEST(VerifyDeviceRecovery, CheckOrder) {
    RecoveryFixture f;
    const TestIdentity other_user = make_identity(make_id(0x22), 1);
    const TestIdentity stranger = make_identity(f.account.user_id, 1);

    struct Input {
        DeviceRow row;
        DeviceRecovery payload;
        const SignKeyPair* signer;
        PublicKeysRecord record;
        std::uint32_t cr_version;
        std::uint64_t now;
        std::optional<Bytes> envelope;  // replaces the signed payload
    };
    struct Case {
        const char* name;
        std::function<void(Input&)> change;
        std::optional<VaultError> expected;
    };
    // The table gives this order: status, row expiry, envelope parse and record type, the
    // public-keys record, then user, device, key and session. The challenge (ActivationChallenge)
    // follows, then the versions, expiry and issue window, and the payload's signature last. So a
    // wrong device with a wrong challenge answers DevauthContext, and a wrong challenge with a
    // wrong cr_version answers ActivationChallenge. A wrong cr_version signed by other keys still
    // answers DevauthContext. A row created at 59 accepts issued_at 0.
    const std::vector<Case> cases = {
        {"row already active, garbage", [](Input& in) { in.row.status = kStatusActive; in.envelope = Bytes{1, 2, 3}; }, VaultError::DeviceState},
        {"row expires now, garbage", [](Input& in) { in.row.expires_at = in.now; in.envelope = Bytes{1, 2, 3}; }, VaultError::DevauthExpired},
        {"not an envelope", [](Input& in) { in.envelope = Bytes{1, 2, 3}; }, VaultError::ActivationProof},
        {"a rebind record", [&](Input& in) {
             in.envelope = envelope_of(DeviceSessionRebind{in.row.user_id, in.row.device_id, in.row.device_pk, in.row.auth_session_id,
                                                           in.row.auth_session_id, in.row.challenge, 1, kNow, in.row.expires_at}, f.account.sk);
         }, VaultError::ActivationProof},
        {"record of another user, wrong device", [&](Input& in) { in.record = other_user.record; in.payload.device_id[0] ^= 1; }, VaultError::ActivationProof},
        {"forged record", [&](Input& in) { in.record.keys_sig[0] ^= 1; }, VaultError::ActivationProof},
        {"another user", [&](Input& in) { in.payload.user_id = other_user.user_id; }, VaultError::DevauthContext},
        {"another device, wrong challenge", [](Input& in) { in.payload.device_id[0] ^= 1; in.payload.activation_challenge[0] ^= 1; }, VaultError::DevauthContext},
        {"another device key", [](Input& in) { in.payload.device_pk[0] ^= 1; }, VaultError::DevauthContext},
        {"another auth session", [](Input& in) { in.payload.auth_session_id[0] ^= 1; }, VaultError::DevauthContext},
        {"wrong challenge, wrong recovery version", [](Input& in) { in.payload.activation_challenge[31] ^= 1; in.cr_version = 4; }, VaultError::ActivationChallenge},
        {"older identity version", [](Input& in) { in.payload.bundle_version = 2; }, VaultError::DevauthContext},
        {"other recovery version, other signer", [&](Input& in) { in.cr_version = 4; in.signer = &stranger.sk; }, VaultError::DevauthContext},
        {"another expiry", [](Input& in) { in.payload.expires_at += 1; }, VaultError::DevauthContext},
        {"issued 61 s before the row", [](Input& in) { in.payload.issued_at = kCreated - 61; }, VaultError::DevauthContext},
        {"issued 60 s before the row", [](Input& in) { in.payload.issued_at = kCreated - 60; }, std::nullopt},
        {"issued 60 s ahead", [](Input& in) { in.payload.issued_at = kNow + 60; }, std::nullopt},
        {"issued 61 s ahead", [](Input& in) { in.payload.issued_at = kNow + 61; }, VaultError::DevauthContext},
        {"row created in the first minute, issued at 0", [](Input& in) { in.row.row_created_at = 59; in.payload.issued_at = 0; }, std::nullopt},
        {"signed by other keys", [&](Input& in) { in.signer = &stranger.sk; }, VaultError::ActivationProof},
    };
    for (const auto& c : cases) {
        Input in{f.row, f.payload(), &f.account.sk, f.account.record, f.cr_version, kNow, std::nullopt};
        c.change(in);
        // A replacement envelope is used as it stands; otherwise the payload is signed after the
        // change runs, so a changed field or signer goes into the signed record.
        const Bytes envelope = in.envelope ? *in.envelope : envelope_of(in.payload, *in.signer);
        expect_result(verify_device_recovery(envelope, in.row, in.record, in.cr_version, in.now), c.expected, c.name);
    }
}

TEST(VerifyDeviceRecovery, AcceptsWhatTheSessionSigns) {
    RecoveryFixture f;
    // A session opened for this device with cr_version 3 signs the recovery record. The verifier
    // accepts it with version 3 and refuses it with 4, so the signed record carries the session's
    // recovery version.
    const auto session = vault_test::open_session(
        f.account, {.device_id = f.row.device_id, .cr_version = f.cr_version, .now = kNow});
    const auto envelope =
        session.sign_device_recovery(f.row.device_pk, f.row.challenge, f.row.auth_session_id, f.row.expires_at, kNow)
            .value();
    EXPECT_TRUE(verify_device_recovery(envelope, f.row, f.account.record, f.cr_version, kNow).has_value());
    EXPECT_EQ(verify_device_recovery(envelope, f.row, f.account.record, f.cr_version + 1, kNow).error(),
              VaultError::DevauthContext);
}

struct RebindFixture {
    TestIdentity account = make_identity(make_id(0x11), 1);
    // An active device bound to session C1 and moving to C2; the old session named in the payload
    // must equal the bound one.
    RebindContext context{
        .user_id = account.user_id,
        .device_id = make_id(0xD1),
        .device_pk = BoxKeyPair::generate().public_key(),
        .old_auth_session_id = make_id(0xC1),
        .bound_auth_session_id = make_id(0xC1),
        .new_auth_session_id = make_id(0xC2),
        .rebind_challenge = device::authoriser_nonce(),
        .row_created_at = kCreated,
        .expires_at = kNow + 900,
        .status = kStatusActive,
    };

    DeviceSessionRebind payload() const {
        const auto& c = context;
        return DeviceSessionRebind{c.user_id,          c.device_id, c.device_pk, c.old_auth_session_id,
                                   c.new_auth_session_id, c.rebind_challenge, 1, kNow, c.expires_at};
    }
};

TEST(VerifyDeviceSessionRebind, CheckOrder) {
    RebindFixture f;
    const TestIdentity other_user = make_identity(make_id(0x22), 1);
    const TestIdentity stranger = make_identity(f.account.user_id, 1);

    struct Input {
        RebindContext context;
        DeviceSessionRebind payload;
        const SignKeyPair* signer;
        PublicKeysRecord record;
        std::uint64_t now;
        std::optional<Bytes> envelope;
    };
    struct Case {
        const char* name;
        std::function<void(Input&)> change;
        std::optional<VaultError> expected;
    };
    // A rebind needs an active device: pending or unknown status fails with DeviceState before the
    // expiry check. After the envelope, record type and record, the bound session is compared
    // before the challenge, and so is the new session. The challenge is checked before
    // bundle_version, and the issue window before the signature. So a payload issued 61 s ahead
    // and signed by other keys answers DevauthContext.
    const std::vector<Case> cases = {
        {"device still pending, expired", [](Input& in) { in.context.status = kStatusPending; in.now = in.context.expires_at; }, VaultError::DeviceState},
        {"unknown status", [](Input& in) { in.context.status = 9; }, VaultError::DeviceState},
        {"context expires now, garbage", [](Input& in) { in.context.expires_at = in.now; in.envelope = Bytes{0}; }, VaultError::DevauthExpired},
        {"not an envelope", [](Input& in) { in.envelope = Bytes{0}; }, VaultError::ActivationProof},
        {"a recovery record", [&](Input& in) {
             const auto& c = in.context;
             in.envelope = envelope_of(DeviceRecovery{c.user_id, c.device_id, c.device_pk, c.old_auth_session_id, c.rebind_challenge, 1, 1, kNow, c.expires_at}, f.account.sk);
         }, VaultError::ActivationProof},
        {"record of another user", [&](Input& in) { in.record = other_user.record; }, VaultError::ActivationProof},
        {"device bound to another session, wrong challenge",
         [](Input& in) { in.context.bound_auth_session_id[0] ^= 1; in.payload.rebind_challenge[0] ^= 1; }, VaultError::DevauthContext},
        {"another user", [&](Input& in) { in.payload.user_id = other_user.user_id; }, VaultError::DevauthContext},
        {"another device", [](Input& in) { in.payload.device_id[0] ^= 1; }, VaultError::DevauthContext},
        {"another device key", [](Input& in) { in.payload.device_pk[0] ^= 1; }, VaultError::DevauthContext},
        {"another old session", [](Input& in) { in.payload.old_auth_session_id[0] ^= 1; }, VaultError::DevauthContext},
        {"another new session, wrong challenge", [](Input& in) { in.payload.new_auth_session_id[0] ^= 1; in.payload.rebind_challenge[0] ^= 1; }, VaultError::DevauthContext},
        {"wrong challenge, older identity version", [](Input& in) { in.payload.rebind_challenge[5] ^= 1; in.payload.bundle_version = 2; }, VaultError::ActivationChallenge},
        {"older identity version", [](Input& in) { in.payload.bundle_version = 2; }, VaultError::DevauthContext},
        {"another expiry", [](Input& in) { in.payload.expires_at -= 1; }, VaultError::DevauthContext},
        {"issued 61 s before the row", [](Input& in) { in.payload.issued_at = kCreated - 61; }, VaultError::DevauthContext},
        {"issued 60 s before the row", [](Input& in) { in.payload.issued_at = kCreated - 60; }, std::nullopt},
        {"issued 60 s ahead", [](Input& in) { in.payload.issued_at = kNow + 60; }, std::nullopt},
        {"issued 61 s ahead, other signer", [&](Input& in) { in.payload.issued_at = kNow + 61; in.signer = &stranger.sk; }, VaultError::DevauthContext},
        {"signed by other keys", [&](Input& in) { in.signer = &stranger.sk; }, VaultError::ActivationProof},
    };
    for (const auto& c : cases) {
        Input in{f.context, f.payload(), &f.account.sk, f.account.record, kNow, std::nullopt};
        c.change(in);
        const Bytes envelope = in.envelope ? *in.envelope : envelope_of(in.payload, *in.signer);
        expect_result(verify_device_session_rebind(envelope, in.context, in.record, in.now), c.expected, c.name);
    }
}

TEST(VerifyDeviceSessionRebind, AcceptsWhatTheSessionSigns) {
    RebindFixture f;
    const auto& c = f.context;
    const auto session = vault_test::open_session(f.account, {.device_id = c.device_id, .now = kNow});
    // The session's own rebind record, built from the context's challenge, sessions and expiry and
    // issued at kNow, passes unchanged.
    const auto envelope = session
                              .sign_device_session_rebind(c.device_pk, c.rebind_challenge, c.old_auth_session_id,
                                                          c.new_auth_session_id, c.expires_at, kNow)
                              .value();
    EXPECT_TRUE(verify_device_session_rebind(envelope, c, f.account.record, kNow).has_value());
}

}  // namespace
}  // namespace vault_core::activation
