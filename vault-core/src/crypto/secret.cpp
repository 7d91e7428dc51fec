#include "vault-core/src/crypto/secret.hpp"

#include <algorithm>
#include <cstring>

#include "vault-core/src/crypto/big_buffer.hpp"
#include "vault-core/src/crypto/ffi.hpp"

namespace vault_core {

namespace detail {
void secret_length_broken() {
    invariant_failure("SecretArray<N>: longitud garantizada por el constructor (invariante interna): " +
                      VaultError::Internal.diagnostic());
}
}  // namespace detail

namespace {

// A holder's length alone says where its bytes live, so releasing needs no
// other record of it.
bool is_big(std::size_t n) { return n >= crypto::big_buffer::kMinBytes; }

// Null only when big pages are refused (libsodium's failure ends the
// process in `secure_alloc`).
std::uint8_t* allocate(std::size_t n) {
    return is_big(n) ? crypto::big_buffer::map(n) : crypto::ffi::secure_alloc(n);
}

}  // namespace

SecretBytes::SecretBytes(std::size_t n) : ptr_(allocate(n)), len_(n) {
    if (ptr_ == nullptr) invariant_failure("big_buffer::map failed");
    // sodium_malloc fills with a canary pattern; start from zeros instead.
    // Big pages come from the kernel as zeros.
    if (!is_big(n)) crypto::ffi::memzero({ptr_, n == 0 ? 1 : n});
}

SecretBytes SecretBytes::from_slice(std::span<const std::uint8_t> bytes) {
    auto s = copy_of(bytes);
    if (!s) invariant_failure("big_buffer::map failed");
    return std::move(*s);
}

SecretBytes SecretBytes::random(std::size_t n) {
    SecretBytes s(n);
    crypto::ffi::random_fill(s.mut_span());
    return s;
}

SecretBytes SecretBytes::zeroed(std::size_t n) { return SecretBytes(n); }

Result<SecretBytes> SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
    auto s = for_overwrite(bytes.size());
    if (!s) return s;
    if (!bytes.empty()) std::memcpy(s->ptr_, bytes.data(), bytes.size());
    return s;
}

Result<SecretBytes> SecretBytes::for_overwrite(std::size_t n) {
    SecretBytes s;
    s.ptr_ = allocate(n);
    if (s.ptr_ == nullptr) return fail(VaultError::Internal);
    s.len_ = n;
    return s;
}

Result<SecretBytes> SecretBytes::splice(const SecretBytes& secret, std::size_t start, std::size_t end,
                                        std::span<const std::uint8_t> replacement) {
    if (start > end || end > secret.len_) return fail(VaultError::Arg);
    const std::size_t tail = secret.len_ - end;
    // Every byte is written below.
    auto made = for_overwrite(start + replacement.size() + tail);
    if (!made) return made;
    SecretBytes out = std::move(*made);
    std::uint8_t* p = out.ptr_;
    if (start > 0) std::memcpy(p, secret.ptr_, start);
    p += start;
    if (!replacement.empty()) std::memcpy(p, replacement.data(), replacement.size());
    p += replacement.size();
    if (tail > 0) std::memcpy(p, secret.ptr_ + end, tail);
    return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)), len_(std::exchange(other.len_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        release();
        ptr_ = std::exchange(other.ptr_, nullptr);
        len_ = std::exchange(other.len_, 0);
    }
    return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::release() noexcept {
    // Both wipe the whole allocation before unmapping it.
    if (is_big(len_))
        crypto::big_buffer::unmap(ptr_, len_);
    else
        crypto::ffi::secure_free(ptr_);
    ptr_ = nullptr;
    len_ = 0;
}

bool SecretBytes::ct_eq(std::span<const std::uint8_t> other) const {
    return crypto::ffi::memcmp(span(), other);
}

std::string SecretBytes::debug() const { return "SecretBytes(len=" + std::to_string(len_) + ")"; }

Result<Key32> Key32::from_slice(std::span<const std::uint8_t> bytes) {
    return from_secret(SecretBytes::from_slice(bytes));
}

Result<Key32> Key32::from_secret(SecretBytes&& secret) {
    SecretBytes taken = std::move(secret);
    if (taken.size() != size_bytes) return fail(VaultError::Arg);  // `taken` is released here
    return Key32(std::move(taken));
}

Key32 Key32::random() { return Key32(SecretBytes::random(size_bytes)); }

std::span<const std::uint8_t, 32> Key32::as_array() const {
    if (bytes_.size() != size_bytes) detail::secret_length_broken();
    return std::span<const std::uint8_t, 32>(bytes_.data(), size_bytes);
}

BoxKeyPair BoxKeyPair::generate() {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 32> sk{};
    crypto::ffi::box_keypair(pk, sk);
    SecretBytes guarded = SecretBytes::from_slice(sk);
    crypto::ffi::memzero(sk);
    return BoxKeyPair(pk, *Key32::from_secret(std::move(guarded)));
}

Result<BoxKeyPair> BoxKeyPair::from_parts(const std::array<std::uint8_t, 32>& public_key,
                                          SecretBytes&& secret_key) {
    auto key = Key32::from_secret(std::move(secret_key));
    if (!key) return fail(key.error());
    return BoxKeyPair(public_key, std::move(*key));
}

SignKeyPair SignKeyPair::generate() { return from_seed_array(Key32::random()); }

Result<SignKeyPair> SignKeyPair::from_seed(std::span<const std::uint8_t> seed) {
    // Copied into guarded memory before its length is looked at.
    auto key = Key32::from_secret(SecretBytes::from_slice(seed));
    if (!key) return fail(key.error());
    return from_seed_array(std::move(*key));
}

SignKeyPair SignKeyPair::from_seed_array(Key32&& seed) {
    Key32 taken = std::move(seed);
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto::ffi::sign_seed_keypair(pk, sk, taken.as_array());
    SecretBytes guarded = SecretBytes::from_slice(sk);
    crypto::ffi::memzero(sk);
    return SignKeyPair(std::move(taken), std::move(guarded), pk);
}

std::array<std::uint8_t, 64> SignKeyPair::sign(std::span<const std::uint8_t> message) const {
    if (secret_key_.size() != 64) detail::secret_length_broken();
    std::array<std::uint8_t, 64> sig{};
    crypto::ffi::sign_detached(sig, message, std::span<const std::uint8_t, 64>(secret_key_.data(), 64));
    return sig;
}

std::ostream& operator<<(std::ostream& os, const SecretBytes& s) { return os << s.debug(); }
std::ostream& operator<<(std::ostream& os, const Key32& k) { return os << k.debug(); }
std::ostream& operator<<(std::ostream& os, const BoxKeyPair& kp) { return os << kp.debug(); }
std::ostream& operator<<(std::ostream& os, const SignKeyPair& kp) { return os << kp.debug(); }

}  // namespace vault_core
