#pragma once
// Bringing a new device into an account. The new device (N) commits to a
// secret nonce and publishes its device key; a device that already holds the
// account key (A) adds its own nonce; N reveals its nonce and shows a
// six-digit code over both; the user types that code into A, which seals the
// account key CC to N's device key and signs the authorization with the
// identity key; N checks the authorization, opens CC and, with it, the
// identity's private bundle. The code binds both nonces, both ids and N's key,
// so a relay that swaps a key or a nonce shows a different code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/pins.hpp"
#include "vault-core/src/identity/public_keys.hpp"

namespace vault_core {

class CoreSession;

namespace device {
using Bytes32 = std::array<std::uint8_t, 32>;

// An authorization lives this long after it is issued.
inline constexpr std::uint64_t kAuthorizationLifetime = 600;
// How far ahead of N's clock an authorization may be dated.
inline constexpr std::uint64_t kIssuedAheadTolerance = 300;
}  // namespace device

// The pairing code: exactly six ASCII digits, leading zeros included.
class DeviceCode {
public:
    static constexpr std::size_t kDigits = 6;

    // "E_DEVAUTH_CODE" for anything but six bytes '0' to '9'.
    static Result<DeviceCode> parse(std::string_view text);
    // Constant time over the six digits.
    static bool ct_eq(const DeviceCode& a, const DeviceCode& b);

    std::string_view text() const { return {digits_.data(), digits_.size()}; }

private:
    explicit DeviceCode(const std::array<char, kDigits>& digits) : digits_(digits) {}
    std::array<char, kDigits> digits_;
};

// N's side of a registration until it is authorized: the device key pair DK
// and the nonce n_n, both secret, and the commitment to n_n.
class PendingDeviceRegistration {
public:
    // What N shows once A's nonce is in the row: n_n, public from now on,
    // and the code to type into A.
    struct Revealed {
        device::Bytes32 n_n;
        DeviceCode code;
    };

    // A fresh version-4 device id, DK and n_n for `user_id`.
    static Result<PendingDeviceRegistration> begin(IdView user_id);
    // A registration rebuilt from the parts kept in the secure store.
    // "E_ARG" unless `dk_sk` and `n_n` have 32 bytes (both are wiped then).
    static Result<PendingDeviceRegistration> handoff_restore(IdView user_id, IdView device_id,
                                                             const device::Bytes32& dk_pk, SecretBytes&& dk_sk,
                                                             SecretBytes&& n_n);

    // n_n and the code over both nonces. "E_ARG" unless `n_a` has 32 bytes.
    Result<Revealed> reveal(std::span<const std::uint8_t> n_a) const;

    const Id& user_id() const { return user_id_; }
    const Id& device_id() const { return device_id_; }
    const device::Bytes32& dk_pk() const { return dk_.public_key(); }
    const device::Bytes32& commit() const { return commit_; }
    // DK and n_n, for the secure store and for opening CC.
    const BoxKeyPair& dk() const { return dk_; }
    const Key32& n_n() const { return n_n_; }

    // "PendingDeviceRegistration".
    std::string debug() const { return "PendingDeviceRegistration"; }

private:
    PendingDeviceRegistration(BoxKeyPair dk, Key32 n_n, const Id& user_id, const Id& device_id);

    BoxKeyPair dk_;
    Key32 n_n_;
    Id user_id_;
    Id device_id_;
    device::Bytes32 commit_;
};

// The backend's row of a pending device, as A reads it once both nonces are
// in it.
struct PendingDeviceRow {
    Id user_id;
    Id device_id;
    device::Bytes32 device_pk;
    device::Bytes32 commit;
    device::Bytes32 n_n;
    device::Bytes32 n_a;
    std::uint64_t expires_at;  // end of the registration window
};

// A device authorization with its signature by the identity's SK.
struct DeviceAuthorizationRecord {
    DeviceAuthorization payload;
    std::array<std::uint8_t, 64> sig;

    // The signed record of type 11.
    Result<std::vector<std::uint8_t>> envelope() const;
};

// What N checks an authorization against.
struct AcceptanceInput {
    const PendingDeviceRegistration& registration;
    device::Bytes32 n_a;  // as the row carries it
    DeviceAuthorizationRecord authorization;
    PublicKeysRecord own_keys;
    std::span<const std::uint8_t> private_bundle;  // AEAD envelope type 7
    std::uint32_t bundle_version;
    std::span<const Id> active_device_ids;
    std::uint64_t now;
};

// An accepted authorization: CC and the opened identity, in memory only
// until the platform sees the device row active.
struct DeviceAuthorizationAccepted {
    Key32 cc;
    identity::IdentityKeys identity;
    Id user_id;
    Id device_id;
    std::uint32_t bundle_version;

    // "DeviceAuthorizationAccepted(bundle_version=N)".
    std::string debug() const;
};

std::ostream& operator<<(std::ostream& os, const DeviceCode& code);
std::ostream& operator<<(std::ostream& os, const PendingDeviceRegistration& registration);
std::ostream& operator<<(std::ostream& os, const DeviceAuthorizationAccepted& accepted);

namespace device {

// 32 random bytes: A's nonce n_a for the row.
Bytes32 authoriser_nonce();

// The row's commitment against its revealed n_n: "E_DEVAUTH_COMMIT".
Status verify_commit(const PendingDeviceRow& row);
// After `verify_commit`, the code A expects the user to type.
Result<DeviceCode> expected_code(const PendingDeviceRow& row);

// A's authorization of the row's device, checked in this order: the row
// expired before `now` ("E_DEVAUTH_EXPIRED"; expiring exactly at `now` still
// passes), the commitment ("E_DEVAUTH_COMMIT"), the typed code
// ("E_DEVAUTH_CODE"), an `issued_at` whose expiry would not fit ("E_ARG").
// CC is sealed to the row's device key and the payload signed with `sk`.
Result<DeviceAuthorizationRecord> authorize(const PendingDeviceRow& row, std::string_view typed_code, const Key32& cc,
                                            const SignKeyPair& sk, IdView authorizing_device_id,
                                            std::uint64_t issued_at, std::uint64_t now);

// `authorize` with the session's CC and SK, the session's own device
// authorizing.
Result<DeviceAuthorizationRecord> authorize_device(const CoreSession& session, const PendingDeviceRow& row,
                                                   std::string_view typed_code, std::uint64_t issued_at,
                                                   std::uint64_t now);

// N's check of an authorization, in this order: the own keys
// (their errors), the signature ("E_DEVAUTH_SIG"), the context
// ("E_DEVAUTH_CONTEXT"), expiry ("E_DEVAUTH_EXPIRED"), the opening of CC
// (envelope format errors as they are, anything else "E_DEVAUTH_CONTEXT"),
// the private bundle under CC ("E_DEVAUTH_CC_INVALID" when it does not
// authenticate), the identity inside it. On success the own keys are pinned
// in `pins`; nothing is stored.
Result<DeviceAuthorizationAccepted> accept(const AcceptanceInput& input, TofuPins& pins);

}  // namespace device

}  // namespace vault_core
