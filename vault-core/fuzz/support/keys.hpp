#pragma once
// Fixed keys and ids for the fuzz targets. Seeds sealed or signed under them
// open in every run, so the fuzzer starts past the authentication check.
// They are test values, never used outside the fuzz targets.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/ffi.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/id.hpp"

namespace vault_fuzz {

inline constexpr vault_core::Id kUserId{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x41, 0x11,
                              0x81, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
inline constexpr vault_core::Id kDeviceId{0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x42, 0x22,
                                0x82, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
inline constexpr vault_core::Id kOtherId{0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x43, 0x33,
                               0x83, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33};

// The 32-byte value `fill` repeated.
inline vault_core::Key32 fixed_key(std::uint8_t fill = 0x5A) {
    std::array<std::uint8_t, 32> raw;
    raw.fill(fill);
    return must(vault_core::Key32::from_slice(raw));
}

// An X25519 pair whose secret is `fill` repeated.
inline vault_core::BoxKeyPair fixed_box_pair(std::uint8_t fill = 0x6B) {
    vault_core::crypto::ffi::ensure_init();
    std::array<std::uint8_t, 32> secret;
    secret.fill(fill);
    std::array<std::uint8_t, 32> pub;
    if (crypto_scalarmult_base(pub.data(), secret.data()) != 0) check_failed("scalarmult", __FILE__, __LINE__);
    return must(vault_core::BoxKeyPair::from_parts(pub, vault_core::SecretBytes::from_slice(secret)));
}

// An Ed25519 pair whose seed is `fill` repeated.
inline vault_core::SignKeyPair fixed_sign_pair(std::uint8_t fill = 0x7C) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    return must(vault_core::SignKeyPair::from_seed(seed));
}

// A local-state payload sealed the way the stores seal theirs (kind `kind`
// of kUserId on kDeviceId, under fixed_key()), so a target can reach the
// payload reader behind `open`. None when the payload is outside the
// envelope's limits.
inline std::optional<Bytes> seal_local_state(std::span<const std::uint8_t> payload, std::uint8_t kind) {
    auto sealed = vault_core::envelope::aead::seal(fixed_key(), payload, vault_core::Aad::LocalState{kUserId, kDeviceId, kind});
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
}

// The payload of a local-state envelope sealed as above.
inline Bytes open_local_state(std::span<const std::uint8_t> envelope, std::uint8_t kind) {
    auto plain = vault_core::envelope::aead::open(envelope, fixed_key(), vault_core::Aad::LocalState{kUserId, kDeviceId, kind});
    if (!plain) check_failed("local state does not open", __FILE__, __LINE__);
    return Bytes(plain->span().begin(), plain->span().end());
}

}  // namespace vault_fuzz
