#include "vault-core/src/crypto/random.hpp"

#include "vault-core/src/crypto/ffi.hpp"

namespace vault_core::crypto::random {

std::array<std::uint8_t, crypto::aead_nonce_bytes> nonce() {
    std::array<std::uint8_t, crypto::aead_nonce_bytes> out{};
    crypto::ffi::random_fill(out);
    return out;
}

std::array<std::uint8_t, 32> bytes32() {
    std::array<std::uint8_t, 32> out{};
    crypto::ffi::random_fill(out);
    return out;
}

Id uuid_v4() {
    Id out{};
    crypto::ffi::random_fill(out);
    out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);
    out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
    return out;
}

}  // namespace vault_core::crypto::random
