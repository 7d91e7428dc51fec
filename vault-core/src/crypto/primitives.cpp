#include "vault-core/src/crypto/primitives.hpp"

#include "vault-core/src/crypto/ffi.hpp"

namespace vault_core::crypto::primitives {

Result<std::vector<std::uint8_t>> aead_encrypt(const Key32& key, std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> ad) {
    crypto::ffi::ensure_init();
    std::vector<std::uint8_t> out(plaintext.size() + crypto::aead_tag_bytes, 0);
    auto st = crypto::ffi::aead_encrypt(out, plaintext, ad, nonce, key.as_array());
    if (!st) return fail(st.error());
    return out;
}

Result<SecretBytes> aead_decrypt(const Key32& key, std::span<const std::uint8_t, crypto::aead_nonce_bytes> nonce,
                                 std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> ad) {
    crypto::ffi::ensure_init();
    if (ciphertext.size() < crypto::aead_tag_bytes) return fail(VaultError::Internal);
    // As large as the envelope (a whole blob): memory the system refuses is
    // an error, and the decryption writes every byte.
    auto made = SecretBytes::for_overwrite(ciphertext.size() - crypto::aead_tag_bytes);
    if (!made) return fail(made.error());
    SecretBytes out = std::move(*made);
    auto st = crypto::ffi::aead_decrypt(out.mut_span(), ciphertext, ad, nonce, key.as_array());
    if (!st) return fail(st.error());  // `out` was wiped and is released here
    return out;
}

Result<std::vector<std::uint8_t>> box_seal(std::span<const std::uint8_t, 32> recipient_pk,
                                           std::span<const std::uint8_t> message) {
    crypto::ffi::ensure_init();
    std::vector<std::uint8_t> out(message.size() + crypto::seal_overhead_bytes, 0);
    auto st = crypto::ffi::box_seal(out, message, recipient_pk);
    if (!st) return fail(st.error());
    return out;
}

Result<SecretBytes> box_seal_open(std::span<const std::uint8_t> sealed, const BoxKeyPair& recipient) {
    crypto::ffi::ensure_init();
    if (sealed.size() < crypto::seal_overhead_bytes) return fail(VaultError::Internal);
    // Its size comes from the sender, as in `aead_decrypt`.
    auto made = SecretBytes::for_overwrite(sealed.size() - crypto::seal_overhead_bytes);
    if (!made) return fail(made.error());
    SecretBytes out = std::move(*made);
    auto st = crypto::ffi::box_seal_open(out.mut_span(), sealed, recipient.public_key(),
                                 recipient.secret_key().as_array());
    if (!st) return fail(st.error());
    return out;
}

MacTag auth(const Key32& key, std::span<const std::uint8_t> message) {
    MacTag tag{};
    crypto::ffi::auth(tag, message, key.as_array());
    return tag;
}

bool auth_verify(const Key32& key, std::span<const std::uint8_t> message, std::span<const std::uint8_t, 32> tag) {
    return crypto::ffi::auth_verify(tag, message, key.as_array());
}

Status sign_verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> signature,
                   std::span<const std::uint8_t, 32> public_key) {
    if (!crypto::ffi::sign_verify_detached(signature, message, public_key)) return fail(VaultError::SigInvalid);
    return {};
}

Hash32 blake2b_256(std::span<const std::uint8_t> bytes) {
    Hash32 out{};
    crypto::ffi::generichash(out, bytes);
    return out;
}

bool ct_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return crypto::ffi::memcmp(a, b); }

void memzero(std::span<std::uint8_t> bytes) { crypto::ffi::memzero(bytes); }

}  // namespace vault_core::crypto::primitives
