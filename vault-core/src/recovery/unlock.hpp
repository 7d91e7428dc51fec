#pragma once
// Opening an identity from its account key CC, whether CC came from this
// device's secure store or was rebuilt from the typed recovery code through
// the CC recovery wrap. A recovery on a device that kept local state of the
// identity reopens its sealed pins and watermarks, so that trust and
// anti-rollback maxima survive the recovery.

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/pins.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"
#include "vault-core/src/session.hpp"
#include "vault-core/src/watermarks.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vault_core::recovery {

// Everything needed to open an identity from CC. Consumed by the opening:
// CC, pins and watermarks are released (CC wiped) on every path.
struct UnlockInput {
    TofuPins pins;  // empty on a device without local state
    Key32 cc;
    std::vector<std::uint8_t> private_bundle;  // AEAD envelope type 7
    PublicKeysRecord own_keys;                 // as stored on the backend
    std::vector<RotationRecord> own_rotations;  // oldest first; may be empty
    Id user_id;
    Id device_id;  // this device
    Watermarks watermarks;                   // empty on a device without local state
    std::uint64_t now;
    std::uint32_t bundle_version;  // expected of the bundle and the public keys
    std::uint32_t cr_version;      // of the current recovery key
};

// The same for an unlock with the recovery code. `code` is borrowed: the
// caller keeps the typed text alive for the call and wipes it afterwards.
struct RecoveryUnlockInput {
    std::string_view code;
    std::vector<std::uint8_t> wrap_cr;  // the CC recovery wrap, AEAD envelope type 6
    std::vector<std::uint8_t> private_bundle;
    PublicKeysRecord own_keys;
    Id user_id;
    Id device_id;
    Watermarks watermarks;
    std::uint64_t now;
    std::uint32_t cr_version;
    std::uint32_t bundle_version;
};

// What this device kept of the identity before a recovery; the envelopes
// are local-state envelopes under K_local (kinds 1 and 6).
struct StoredLocalState {
    std::vector<RotationRecord> own_rotations;
    std::optional<std::vector<std::uint8_t>> pins;
    std::optional<std::vector<std::uint8_t>> watermarks;
};

// Opens the identity, checks in order: `cr_version` 0 "E_ID_NO_WRAP"; the
// public-keys record for `user_id` (its verification errors); its version
// against `bundle_version` "E_ID_CONTEXT"; the private bundle under CC, which
// fails with "E_SELF_KEY_CHANGED" when CC no longer opens it; the bundle's
// key pairs against the public keys; the own pin, when there is one, against
// the keys and `own_rotations`; then the session's own checks.
Result<CoreSession> open_with_cc(UnlockInput input);
// The unlock of a device that holds CC: `open_with_cc`.
Result<CoreSession> unlock(UnlockInput input);

// CC from the typed code and the wrap, checks in order: an empty wrap
// "E_CR_NO_WRAP" (before the code is read), the code's parse errors, then
// "E_CR_MISMATCH" when the wrap does not open (wrong code, another user or
// version); other envelope errors unchanged, a plaintext that is not 32
// bytes "E_ARG".
Result<Key32> cc_from_cr(const RecoveryUnlockInput& input);

// A device without local state of the identity: CC from the code, then
// `open_with_cc` without pins or own rotations and with the input's
// watermarks.
Result<CoreSession> recovery_unlock(RecoveryUnlockInput input);
// A device that kept local state: CC from the code, then the stored pins and
// watermarks opened under K_local (an envelope that does not open or decode
// ends the recovery with its error, "E_AEAD_AUTH" included; an absent one
// leaves the pins empty or the input's watermarks in use), then
// `open_with_cc` with them and the stored own rotations.
Result<CoreSession> recovery_unlock_with_local_state(RecoveryUnlockInput input, StoredLocalState stored);

}  // namespace vault_core::recovery
