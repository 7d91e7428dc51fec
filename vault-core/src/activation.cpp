/*
 * Verifies the three ways a pending or active device is admitted for a user: an authorization
 * signed on another active device, a recovery envelope, and a session rebind envelope. Each check
 * first requires the row's status and expiry, then matches every signed value against the
 * server-held row or context and keeps the issue time within a slack window, and only then checks
 * the signature. Authorization takes the signing key that was valid at issue time from the
 * rotation chain. Recovery and rebind use the record's current key, and also require the signed
 * bytes to equal a payload re-encoded from the checked values.
 */
#include "vault-core/src/activation.hpp"

#include <algorithm>
#include <limits>

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/device.hpp"
#include "vault-core/src/envelope/container.hpp"
#include "vault-core/src/envelope/sealed.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/hashes.hpp"

namespace vault_core::activation {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Clamps to the largest value instead of wrapping. For example, `now` = max − 10 plus the slack
// gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// `issued_at` no earlier than a minute before the row was created and no
// later than a minute after the verifier's clock.
bool issued_in_window(std::uint64_t issued_at, std::uint64_t row_created_at, std::uint64_t now) {
    // When the row is younger than the slack, the lower bound becomes 0 rather than wrapping.
    const std::uint64_t earliest = row_created_at >= kIssuedSlack ? row_created_at - kIssuedSlack : 0;
    return issued_at >= earliest && issued_at <= saturating_add(now, kIssuedSlack);
}

// The type-18 or type-19 payload of an envelope, with the user's verified
// keys; every failure is "E_ACTIVATION_PROOF".
template <typename Payload>
struct Parsed {
    Payload payload;
    // The exact signed payload bytes and the envelope's trailing signature, kept so the signature
    // and the re-encoding are checked over what was actually signed.
    std::span<const std::uint8_t> payload_bytes;
    std::span<const std::uint8_t> signature;
    VerifiedIdentity keys;
};

// Checks the envelope structure and its expected type, then decodes the payload, then verifies the
// public-keys record for `user_id`. Every failure maps to the same error.
template <typename Payload>
Result<Parsed<Payload>> parse_signed(std::span<const std::uint8_t> envelope, const PublicKeysRecord& record,
                                     IdView user_id) {
    auto parsed = envelope::signed_::parse_record(envelope, Payload::kType);
    if (!parsed) return fail(VaultError::ActivationProof);
    auto payload = Payload::decode(parsed->payload);
    if (!payload) return fail(VaultError::ActivationProof);
    auto keys = record.verify(user_id);
    if (!keys) return fail(VaultError::ActivationProof);
    return Parsed<Payload>{std::move(*payload), parsed->payload, parsed->trailer, *keys};
}

// The payload rebuilt from the checked values must be the signed bytes
// ("E_DEVAUTH_CONTEXT"), and the signature must be the current key's
// ("E_ACTIVATION_PROOF").
template <typename Payload>
Status check_rebuilt_and_signed(const Payload& rebuilt, const Parsed<Payload>& parsed) {
    // Compared in constant time. A field encoded differently from its re-encoding fails as a
    // context error before the signature is looked at.
    auto encoded = rebuilt.encode();
    if (!encoded || !crypto::primitives::ct_eq(*encoded, parsed.payload_bytes)) return fail(VaultError::DevauthContext);
    if (!envelope::signed_::verify_signature(parsed.payload_bytes, parsed.signature, parsed.keys.sk_pub)) {
        return fail(VaultError::ActivationProof);
    }
    return {};
}

}  // namespace

// Returns the signing key that was valid at time `t`. If `t` is at or after `keys_created_at`,
// this is the current key. Otherwise the chain must verify and no compromise rotation may come
// after `t`. The walk starts from the first record's old key and advances through each record
// rotated at or before `t`. For example, with rotations at 100 and 200 and `t` = 150, the result
// is the first record's new key, unless the second rotation was for compromise, which fails.
Result<Bytes32> authorizing_key(const PublicKeysRecord& record, std::span<const RotationRecord> chain, IdView user_id,
                                std::uint64_t t) {
    auto keys = record.verify(user_id);
    if (!keys) return fail(VaultError::ActivationProof);
    if (t >= record.payload.keys_created_at) return keys->sk_pub;

    auto verified = IdentityChain::verify(chain, *keys);
    if (!verified) return fail(VaultError::ActivationProof);
    const bool revoked_later = std::any_of(chain.begin(), chain.end(), [&](const RotationRecord& r) {
        return r.payload.reason == RotationReason::Compromise && r.payload.rotated_at > t;
    });
    if (revoked_later) return fail(VaultError::ActivationProof);
    if (chain.empty()) return keys->sk_pub;

    Bytes32 key = chain.front().payload.old_sk_pub;
    for (const RotationRecord& r : chain) {
        if (r.payload.rotated_at > t) break;
        key = r.payload.new_sk_pub;
    }
    return key;
}

Status verify_device_authorization(const DeviceRow& row, const AuthorizationColumns& columns,
                                   const DeviceRow* authorizing, const PublicKeysRecord& record,
                                   std::span<const RotationRecord> chain, std::uint64_t now) {
    // Only a pending row can be authorized.
    if (row.status != kStatusPending) return fail(VaultError::DeviceState);
    if (now >= row.expires_at) return fail(VaultError::DevauthExpired);

    // The commitment is recomputed from the row's ids and key together with the submitted `n_n`,
    // so a different nonce breaks the match.
    const auto commit = hashes::device_commit(row.user_id, row.device_id, row.device_pk, columns.n_n);

    // Both nonces must be stored on the row and equal the submitted ones.
    const bool nonces = row.n_a && row.n_n && *row.n_a == columns.n_a && *row.n_n == columns.n_n;
    // The overflow guard comes first, so the sum never wraps. The expiry must equal issue time
    // plus the authorization lifetime exactly.
    const bool fits = columns.issued_at <= kMaxU64 - device::kAuthorizationLifetime &&
                      columns.issued_at + device::kAuthorizationLifetime == columns.expires_at;
    if (!nonces || columns.user_id != row.user_id || !crypto::primitives::ct_eq(commit, row.commit) || !fits ||
        !issued_in_window(columns.issued_at, row.row_created_at, now)) {
        return fail(VaultError::DevauthContext);
    }

    // The addition cannot overflow here because `fits` held.
    if (now > columns.issued_at + device::kAuthorizationLifetime) return fail(VaultError::DevauthExpired);
    // The authorizing device must exist, belong to the same user, be active, differ from the
    // device being admitted and be the one named in the columns.
    if (authorizing == nullptr || authorizing->user_id != row.user_id || authorizing->status != kStatusActive ||
        authorizing->device_id == row.device_id || authorizing->device_id != columns.authorizing_device_id) {
        return fail(VaultError::DevauthContext);
    }

    if (!envelope::sealed::check_header(columns.cc_device_wrap, ::vault_core::envelope::kTypeCcDevice)) {
        return fail(VaultError::ActivationProof);
    }
    // Looks up the key as of the authorization's issue time, so an authorization signed before a
    // normal rotation still verifies.
    auto key = authorizing_key(record, chain, row.user_id, columns.issued_at);
    if (!key) return fail(key.error());

    // The signature is checked over a payload rebuilt from the columns and row, not over bytes
    // supplied by the client.
    const DeviceAuthorization payload{
        .user_id = columns.user_id,
        .device_id = row.device_id,
        .device_pk = row.device_pk,
        .authorizing_device_id = columns.authorizing_device_id,
        .n_n = columns.n_n,
        .n_a = columns.n_a,
        .issued_at = columns.issued_at,
        .expires_at = columns.expires_at,
        .cc_device_wrap = columns.cc_device_wrap,
    };
    auto message = payload.encode();
    if (!message || !envelope::signed_::verify_signature(*message, columns.sig, *key)) {
        return fail(VaultError::ActivationProof);
    }
    return {};
}

Status verify_device_recovery(std::span<const std::uint8_t> envelope, const DeviceRow& row,
                              const PublicKeysRecord& record, std::uint32_t cr_version, std::uint64_t now) {
    // Recovery, like authorization, applies only to a pending row that has not expired.
    if (row.status != kStatusPending) return fail(VaultError::DeviceState);
    if (now >= row.expires_at) return fail(VaultError::DevauthExpired);

    auto parsed = parse_signed<DeviceRecovery>(envelope, record, row.user_id);
    if (!parsed) return fail(parsed.error());
    const DeviceRecovery& p = parsed->payload;

    // The signed identity and session must be the row's.
    if (p.user_id != row.user_id || p.device_id != row.device_id || p.device_pk != row.device_pk ||
        p.auth_session_id != row.auth_session_id) {
        return fail(VaultError::DevauthContext);
    }
    // A challenge mismatch gets its own error, separate from context errors.
    if (!crypto::primitives::ct_eq(p.activation_challenge, row.challenge)) return fail(VaultError::ActivationChallenge);
    // The versions must be the current ones, the expiry must be the row's, and the issue time must
    // fall in the window.
    if (p.bundle_version != parsed->keys.bundle_version || p.cr_version != cr_version ||
        p.expires_at != row.expires_at || !issued_in_window(p.issued_at, row.row_created_at, now)) {
        return fail(VaultError::DevauthContext);
    }

    const DeviceRecovery rebuilt{
        .user_id = row.user_id,
        .device_id = row.device_id,
        .device_pk = row.device_pk,
        .auth_session_id = row.auth_session_id,
        .activation_challenge = row.challenge,
        .bundle_version = parsed->keys.bundle_version,
        .cr_version = cr_version,
        .issued_at = p.issued_at,
        .expires_at = row.expires_at,
    };
    // The rebuilt payload takes every value from the row and verified state except `issued_at`,
    // which was already windowed.
    return check_rebuilt_and_signed(rebuilt, *parsed);
}

Status verify_device_session_rebind(std::span<const std::uint8_t> envelope, const RebindContext& context,
                                    const PublicKeysRecord& record, std::uint64_t now) {
    // A rebind applies only to an active device.
    if (context.status != kStatusActive) return fail(VaultError::DeviceState);
    if (now >= context.expires_at) return fail(VaultError::DevauthExpired);

    auto parsed = parse_signed<DeviceSessionRebind>(envelope, record, context.user_id);
    if (!parsed) return fail(parsed.error());
    const DeviceSessionRebind& p = parsed->payload;

    // The rebind applies only while the session it replaces is still the one bound to the device.
    if (context.old_auth_session_id != context.bound_auth_session_id || p.user_id != context.user_id ||
        p.device_id != context.device_id || p.device_pk != context.device_pk ||
        p.old_auth_session_id != context.old_auth_session_id ||
        p.new_auth_session_id != context.new_auth_session_id) {
        return fail(VaultError::DevauthContext);
    }
    if (!crypto::primitives::ct_eq(p.rebind_challenge, context.rebind_challenge)) {
        return fail(VaultError::ActivationChallenge);
    }
    // As in recovery, the bundle version must be current, the expiry must match, and the issue
    // time must lie in the window around the context's creation.
    if (p.bundle_version != parsed->keys.bundle_version || p.expires_at != context.expires_at ||
        !issued_in_window(p.issued_at, context.row_created_at, now)) {
        return fail(VaultError::DevauthContext);
    }

    const DeviceSessionRebind rebuilt{
        .user_id = context.user_id,
        .device_id = context.device_id,
        .device_pk = context.device_pk,
        .old_auth_session_id = context.old_auth_session_id,
        .new_auth_session_id = context.new_auth_session_id,
        .rebind_challenge = context.rebind_challenge,
        .bundle_version = parsed->keys.bundle_version,
        .issued_at = p.issued_at,
        .expires_at = context.expires_at,
    };
    // Runs the same re-encode-and-compare and signature check as recovery.
    return check_rebuilt_and_signed(rebuilt, *parsed);
}

}  // namespace vault_core::activation
