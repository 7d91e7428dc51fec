#include "vault-core/src/crypto/kdf.hpp"

#include "vault-core/src/crypto/ffi.hpp"

namespace vault_core::crypto::kdf {

void hkdf_sha256_extract(std::span<std::uint8_t, 32> prk, std::span<const std::uint8_t, 16> salt,
                         std::span<const std::uint8_t, 16> ikm) {
    crypto::ffi::openssl_hkdf_sha256_extract(prk, salt, ikm);
}

void hkdf_sha256_expand(std::span<std::uint8_t, 32> okm, std::string_view label,
                        std::span<const std::uint8_t, 32> prk) {
    const std::span<const std::uint8_t> info(reinterpret_cast<const std::uint8_t*>(label.data()),
                                             label.size());
    // A 32-byte output is always within HKDF's limit.
    invariant_eq(crypto::ffi::openssl_hkdf_sha256_expand(okm, info, prk).has_value(), true);
}

void kdf_derive_from_key(std::span<std::uint8_t, 32> subkey, std::uint64_t subkey_id,
                         std::span<const char, 8> context, const Key32& master) {
    crypto::ffi::kdf_derive_from_key(subkey, subkey_id, context, master.as_array());
}

}  // namespace vault_core::crypto::kdf
