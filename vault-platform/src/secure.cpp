/*
 * Copies secret bytes or text into wiping storage, converts SecureBuf back into guarded core
 * secrets after checking range or length, or hands its storage to a host call. Debug output and
 * the stream operators print only the length, never the contents.
 */
#include "vault-platform/src/secure.hpp"

namespace vault_platform {

SecureBuf SecureBuf::from_bytes(std::span<const std::uint8_t> bytes) {
    SecureBuf out;
    out.data_.assign(bytes.begin(), bytes.end());
    return out;
}

SecureBuf SecureBuf::from_key32(const vault_core::Key32& key) { return from_bytes(key.span()); }

SecureBuf SecureBuf::from_secret(const vault_core::SecretBytes& secret) { return from_bytes(secret.span()); }

void SecureBuf::append(std::span<const std::uint8_t> bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }

PResult<vault_core::SecretBytes> SecureBuf::slice_to_secret(std::size_t start, std::size_t end) const {
    // Since end must be at least start, the end check also bounds start; with size 10, (4, 12)
    // fails while (4, 10) yields 6 bytes.
    if (end < start || end > data_.size()) return platform_fail(VaultError::Arg, "secure buffer: rango");
    return vault_core::SecretBytes::from_slice(bytes().subspan(start, end - start));
}

PResult<vault_core::SecretBytes> SecureBuf::to_secret_exact(std::size_t expected) const {
    if (data_.size() != expected) return platform_fail(VaultError::Arg, "secure buffer: longitud");
    return vault_core::SecretBytes::from_slice(bytes());
}

// The size check is left to Key32::from_slice; its error is converted by from_core.
PResult<vault_core::Key32> SecureBuf::to_key32() const { return from_core(vault_core::Key32::from_slice(bytes())); }

WipedBytes SecureBuf::into_vec_for_native() {
    WipedBytes out = std::move(data_);
    // A moved-from vector is only valid, not guaranteed empty; reassigning makes the promised
    // empty state certain.
    data_ = WipedBytes();
    return out;
}

std::string SecureBuf::debug() const { return "SecureBuf(len=" + std::to_string(data_.size()) + ")"; }

SecureText SecureText::from_text(std::string_view text) {
    SecureText out;
    out.data_.assign(text.begin(), text.end());
    return out;
}

std::string SecureText::debug() const { return "SecureText(len=" + std::to_string(data_.size()) + ")"; }

std::ostream& operator<<(std::ostream& os, const SecureBuf& b) { return os << b.debug(); }
std::ostream& operator<<(std::ostream& os, const SecureText& t) { return os << t.debug(); }

}  // namespace vault_platform
