/*
 * Implements the pairing code type and both sides of a device authorization. N builds a
 * PendingDeviceRegistration, either fresh through begin or rebuilt through handoff_restore, and
 * its constructor computes the commitment over the ids, the public key and the secret nonce; once
 * A's nonce is known, reveal derives the six-digit code from both nonces. A reads the backend row,
 * and authorize checks expiry, the commitment and the typed code before it seals CC to the row's
 * key and signs the payload. N's accept checks that record against its own registration, then
 * opens CC, the private bundle and the identity, and pins its own keys only when every step has
 * passed.
 */
#include "vault-core/src/device.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/crypto/random.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/sealed.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/src/session.hpp"

namespace vault_core {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Clamps at the largest value instead of wrapping: with a = kMaxU64 - 100 and b = 300, a > kMaxU64
// - 300 holds, so the result is kMaxU64 rather than a small wrapped number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Copies the viewed bytes into a zeroed Id, starting at its first byte.
Id to_id(IdView bytes) {
    Id id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
}

DeviceCode code_of(IdView user_id, IdView device_id, std::span<const std::uint8_t, 32> device_pk,
                   std::span<const std::uint8_t, 32> n_n, std::span<const std::uint8_t, 32> n_a) {
    // Both sides call this with the same five inputs, so N's displayed code and A's expected code
    // agree only if ids, key and nonces all match.
    const hashes::DeviceCode hashed = hashes::device_code(user_id, device_id, device_pk, n_n, n_a);
    auto code = DeviceCode::parse(hashed.code);
    // The hash module always yields six digits.
    if (!code) invariant_failure("pairing code is not six digits");
    return *code;
}

// These are the envelope format errors that accept passes through unchanged when opening CC fails;
// any other failure there becomes a context error.
bool is_format_error(const VaultError& e) {
    return e == VaultError::EnvLength || e == VaultError::EnvMagic || e == VaultError::EnvType ||
           e == VaultError::EnvVersion || e == VaultError::EnvVersionFuture;
}

}  // namespace

Result<DeviceCode> DeviceCode::parse(std::string_view text) {
    // Example: "012345" passes; "12345" fails on length and "01234a" fails on its last byte.
    if (text.size() != kDigits) return fail(VaultError::DevauthCode);
    std::array<char, kDigits> digits{};
    for (std::size_t i = 0; i < kDigits; ++i) {
        if (text[i] < '0' || text[i] > '9') return fail(VaultError::DevauthCode);
        digits[i] = text[i];
    }
    return DeviceCode(digits);
}

bool DeviceCode::ct_eq(const DeviceCode& a, const DeviceCode& b) {
    const auto bytes = [](const DeviceCode& c) {
        // The digits are ASCII chars, so viewing them as bytes lets the byte-wise constant-time
        // compare run over all six.
        return std::span(reinterpret_cast<const std::uint8_t*>(c.digits_.data()), kDigits);
    };
    return crypto::primitives::ct_eq(bytes(a), bytes(b));
}

// commit_ is declared last, so its initializer reads dk_, n_n_, user_id_ and device_id_ after they
// are built; moving commit_ above any of them in the class would hash unset members.
PendingDeviceRegistration::PendingDeviceRegistration(BoxKeyPair dk, Key32 n_n, const Id& user_id, const Id& device_id)
    : dk_(std::move(dk)),
      n_n_(std::move(n_n)),
      user_id_(user_id),
      device_id_(device_id),
      commit_(hashes::device_commit(user_id_, device_id_, dk_.public_key(), n_n_.as_array())) {}

Result<PendingDeviceRegistration> PendingDeviceRegistration::begin(IdView user_id) {
    const Id device_id = crypto::random::uuid_v4();
    BoxKeyPair dk = BoxKeyPair::generate();
    Key32 n_n = Key32::random();
    // Every value here is freshly drawn, so this path has no failure case of its own.
    return PendingDeviceRegistration(std::move(dk), std::move(n_n), to_id(user_id), device_id);
}

Result<PendingDeviceRegistration> PendingDeviceRegistration::handoff_restore(IdView user_id, IdView device_id,
                                                                             const device::Bytes32& dk_pk,
                                                                             SecretBytes&& dk_sk, SecretBytes&& n_n) {
    // Both holders are taken over first, so a refusal wipes both.
    SecretBytes secret = std::move(dk_sk);
    SecretBytes nonce = std::move(n_n);
    // Both sizes are checked before either holder is used, so Key32::from_secret and
    // BoxKeyPair::from_parts only ever see 32-byte inputs.
    if (secret.size() != 32 || nonce.size() != 32) return fail(VaultError::Arg);
    auto dk = BoxKeyPair::from_parts(dk_pk, std::move(secret));
    if (!dk) return fail(dk.error());
    auto nonce_key = Key32::from_secret(std::move(nonce));
    if (!nonce_key) return fail(nonce_key.error());
    return PendingDeviceRegistration(std::move(*dk), std::move(*nonce_key), to_id(user_id), to_id(device_id));
}

Result<PendingDeviceRegistration::Revealed> PendingDeviceRegistration::reveal(
    std::span<const std::uint8_t> n_a) const {
    // The size check must come before first<32>() below, which needs at least 32 bytes.
    if (n_a.size() != 32) return fail(VaultError::Arg);
    const auto nonce = n_n_.as_array();
    // n_n is left empty in the initializer and filled from the secret nonce just after, so the
    // revealed copy is a plain array.
    Revealed out{.n_n = {}, .code = code_of(user_id_, device_id_, dk_.public_key(), nonce, n_a.first<32>())};
    std::copy(nonce.begin(), nonce.end(), out.n_n.begin());
    return out;
}

Result<std::vector<std::uint8_t>> DeviceAuthorizationRecord::envelope() const {
    // The record's bytes are the encoded payload wrapped with the stored signature; an encoding
    // failure stops before any envelope is built.
    auto message = payload.encode();
    if (!message) return fail(message.error());
    return envelope::signed_::encode_record(DeviceAuthorization::kType, *message, sig);
}

std::string DeviceAuthorizationAccepted::debug() const {
    return "DeviceAuthorizationAccepted(bundle_version=" + std::to_string(bundle_version) + ")";
}

std::ostream& operator<<(std::ostream& os, const DeviceCode& code) { return os << code.text(); }
std::ostream& operator<<(std::ostream& os, const PendingDeviceRegistration& registration) {
    return os << registration.debug();
}
std::ostream& operator<<(std::ostream& os, const DeviceAuthorizationAccepted& accepted) {
    return os << accepted.debug();
}

namespace device {

// A fresh nonce per authorization, so each pairing code depends on randomness from both devices.
Bytes32 authoriser_nonce() { return crypto::random::bytes32(); }

Status verify_commit(const PendingDeviceRow& row) {
    // The commitment is recomputed from the row's public fields and compared in constant time, so
    // a row whose revealed n_n differs from the one N committed to fails here.
    const auto recomputed = hashes::device_commit(row.user_id, row.device_id, row.device_pk, row.n_n);
    if (!crypto::primitives::ct_eq(recomputed, row.commit)) return fail(VaultError::DevauthCommit);
    return {};
}

Result<DeviceCode> expected_code(const PendingDeviceRow& row) {
    if (auto ok = verify_commit(row); !ok) return fail(ok.error());
    return code_of(row.user_id, row.device_id, row.device_pk, row.n_n, row.n_a);
}

Result<DeviceAuthorizationRecord> authorize(const PendingDeviceRow& row, std::string_view typed_code, const Key32& cc,
                                            const SignKeyPair& sk, IdView authorizing_device_id,
                                            std::uint64_t issued_at, std::uint64_t now) {
    // A row whose expires_at equals now still passes; only a strictly earlier expiry is refused.
    if (row.expires_at < now) return fail(VaultError::DevauthExpired);
    auto expected = expected_code(row);
    if (!expected) return fail(expected.error());
    auto typed = DeviceCode::parse(typed_code);
    if (!typed || !DeviceCode::ct_eq(*typed, *expected)) return fail(VaultError::DevauthCode);
    // Keeps issued_at + kAuthorizationLifetime from overflowing below: with kAuthorizationLifetime
    // = 600, any issued_at above kMaxU64 - 600 is refused.
    if (issued_at > kMaxU64 - kAuthorizationLifetime) return fail(VaultError::Arg);

    // CC is bound to the user and device ids of the row, the same pair accept passes when it opens
    // it.
    auto wrap = envelope::sealed::seal_cc_device(row.device_pk, {row.user_id, row.device_id}, cc);
    if (!wrap) return fail(wrap.error());
    DeviceAuthorizationRecord record{
        .payload = {.user_id = row.user_id,
                    .device_id = row.device_id,
                    .device_pk = row.device_pk,
                    .authorizing_device_id = to_id(authorizing_device_id),
                    .n_n = row.n_n,
                    .n_a = row.n_a,
                    .issued_at = issued_at,
                    .expires_at = issued_at + kAuthorizationLifetime,
                    .cc_device_wrap = std::move(*wrap)},
        .sig = {},
    };
    // The signature covers the payload's encoding with the wrap already in place, so sig stays
    // empty until the whole payload is final.
    auto message = record.payload.encode();
    if (!message) return fail(message.error());
    record.sig = envelope::signed_::sign_message(*message, sk);
    return record;
}

Result<DeviceAuthorizationRecord> authorize_device(const CoreSession& session, const PendingDeviceRow& row,
                                                   std::string_view typed_code, std::uint64_t issued_at,
                                                   std::uint64_t now) {
    return authorize(row, typed_code, session.cc(), session.sk(), session.device_id(), issued_at, now);
}

Result<DeviceAuthorizationAccepted> accept(const AcceptanceInput& input, TofuPins& pins) {
    const PendingDeviceRegistration& registration = input.registration;
    const DeviceAuthorization& auth = input.authorization.payload;

    // The own public-key record must verify for this user before its sk_pub can be trusted to
    // check the signature.
    auto own = input.own_keys.verify(registration.user_id());
    if (!own) return fail(own.error());

    auto message = auth.encode();
    if (!message) return fail(message.error());
    if (!envelope::signed_::verify_signature(*message, input.authorization.sig, own->sk_pub)) {
        return fail(VaultError::DevauthSig);
    }

    // Every field that ties the authorization to this registration is compared; any single
    // mismatch gives one context error, without saying which.
    const bool same_device = auth.user_id == registration.user_id() && auth.device_id == registration.device_id() &&
                             auth.device_pk == registration.dk_pk();
    const bool same_nonces = registration.n_n().ct_eq(auth.n_n) && crypto::primitives::ct_eq(auth.n_a, input.n_a);
    const bool known_authorizer =
        std::find(input.active_device_ids.begin(), input.active_device_ids.end(), auth.authorizing_device_id) !=
        input.active_device_ids.end();
    // With now = 1000, issued_at may be up to 1300; the middle test rules out overflow before the
    // exact expires_at sum is computed, since && stops at the first false.
    const bool timely = auth.issued_at <= saturating_add(input.now, kIssuedAheadTolerance) &&
                        auth.issued_at <= kMaxU64 - kAuthorizationLifetime &&
                        auth.expires_at == auth.issued_at + kAuthorizationLifetime;
    if (!same_device || !same_nonces || !known_authorizer || !timely) return fail(VaultError::DevauthContext);
    // Expiry is checked only after the context, so an authorization for another device reports
    // context, not expiry.
    if (auth.expires_at < input.now) return fail(VaultError::DevauthExpired);

    auto cc = envelope::sealed::open_cc_device(auth.cc_device_wrap, registration.dk(),
                                     {registration.user_id(), registration.device_id()});
    // Any non-format failure to open CC, wrong key or ids included, is reported as a context
    // error.
    if (!cc) return fail(is_format_error(cc.error()) ? cc.error() : VaultError::DevauthContext);

    auto bundle = envelope::aead::open(input.private_bundle, *cc,
                             Aad::PrivateBundle{registration.user_id(), input.bundle_version});
    // A bundle that fails authentication means the opened CC is not this account's key, hence the
    // distinct error.
    if (!bundle) return fail(bundle.error() == VaultError::AeadAuth ? VaultError::DevauthCcInvalid : bundle.error());

    auto identity = identity::open_identity(bundle->span(), own->ik_pub, own->sk_pub);
    if (!identity) return fail(identity.error());

    // Pinning is the last step, so any earlier failure leaves pins untouched.
    pins.pin_self(*own, input.now);
    return DeviceAuthorizationAccepted{
        .cc = std::move(*cc),
        .identity = std::move(*identity),
        .user_id = registration.user_id(),
        .device_id = registration.device_id(),
        .bundle_version = input.bundle_version,
    };
}

}  // namespace device

}  // namespace vault_core
