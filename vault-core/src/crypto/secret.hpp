#pragma once
// Holders for secret bytes. Every secret lives in libsodium's guarded memory
// (guard pages, locked where the system allows), or from 2 MiB on in
// guarded pages of our own (big_buffer.hpp), and is wiped when released.
// The holders are move-only; a moved-from holder is empty. Their printed
// forms show only type names and lengths, never a secret byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <utility>

#include "vault-core/src/error.hpp"

namespace vault_core {

class SecretBytes {
public:
    // An empty holder with no allocation, like a moved-from one.
    SecretBytes() = default;

    // These three end the process when the system refuses the memory: for
    // keys and other small secrets, whose few pages libsodium always gets.
    // A copy whose size comes from outside (a header, an envelope) is
    // `copy_of`.
    static SecretBytes from_slice(std::span<const std::uint8_t> bytes);
    static SecretBytes random(std::size_t n);
    // n zero bytes, a buffer to read or derive a secret into.
    static SecretBytes zeroed(std::size_t n);
    // `from_slice`, E_INTERNAL when the system refuses the memory.
    static Result<SecretBytes> copy_of(std::span<const std::uint8_t> bytes);
    // n bytes that the caller overwrites at once (a whole file read into
    // it): not zeroed first, which for a large buffer would be a pass over
    // memory for nothing. Until overwritten they hold zeros or libsodium's
    // fill pattern, never an earlier secret. E_INTERNAL when the system
    // refuses the memory, as its sizes come from files.
    static Result<SecretBytes> for_overwrite(std::size_t n);
    // The secret's bytes before `start`, then `replacement`, then its bytes
    // from `end` on; E_ARG unless start <= end <= length, E_INTERNAL when the
    // system refuses the memory.
    static Result<SecretBytes> splice(const SecretBytes& secret, std::size_t start, std::size_t end,
                                      std::span<const std::uint8_t> replacement);

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    // Constant time in the bytes; false at once when the lengths differ.
    bool ct_eq(std::span<const std::uint8_t> other) const;

    std::uint8_t* data() { return ptr_; }
    const std::uint8_t* data() const { return ptr_; }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::span<const std::uint8_t> span() const { return {ptr_, len_}; }
    std::span<std::uint8_t> mut_span() { return {ptr_, len_}; }

    // "SecretBytes(len=N)".
    std::string debug() const;

private:
    // n zero bytes; ends the process when the system refuses the memory.
    explicit SecretBytes(std::size_t n);
    void release() noexcept;

    std::uint8_t* ptr_ = nullptr;
    std::size_t len_ = 0;
};

// A 32-byte secret: a symmetric key or an X25519 secret key.
class Key32 {
public:
    static constexpr std::size_t size_bytes = 32;

    static Result<Key32> from_slice(std::span<const std::uint8_t> bytes);
    // Takes the allocation over without copying; a wrong length releases it.
    static Result<Key32> from_secret(SecretBytes&& secret);
    static Key32 random();

    bool ct_eq(std::span<const std::uint8_t> other) const { return bytes_.ct_eq(other); }
    // The 32 bytes; ends the process if the holder is not 32 bytes long
    // (only a moved-from key can be).
    std::span<const std::uint8_t, 32> as_array() const;

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> span() const { return bytes_.span(); }

    // "Key32".
    std::string debug() const { return "Key32"; }

private:
    explicit Key32(SecretBytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes bytes_;
};

namespace detail {
[[noreturn]] void secret_length_broken();
}

// A secret of exactly N bytes (N = 16 for recovery keys and link secrets).
template <std::size_t N>
class SecretArray {
public:
    static constexpr std::size_t size_bytes = N;

    static Result<SecretArray> from_slice(std::span<const std::uint8_t> bytes) {
        if (bytes.size() != N) return fail(VaultError::Arg);
        return SecretArray(SecretBytes::from_slice(bytes));
    }

    bool ct_eq(std::span<const std::uint8_t> other) const { return bytes_.ct_eq(other); }
    std::span<const std::uint8_t, N> as_array() const {
        if (bytes_.size() != N) detail::secret_length_broken();
        return std::span<const std::uint8_t, N>(bytes_.data(), N);
    }

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> span() const { return bytes_.span(); }

    std::string debug() const { return "SecretArray<" + std::to_string(N) + ">"; }

private:
    explicit SecretArray(SecretBytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes bytes_;
};

// X25519 key pair for sealed boxes.
class BoxKeyPair {
public:
    static BoxKeyPair generate();
    // E_ARG unless `secret_key` has 32 bytes (it is released then).
    static Result<BoxKeyPair> from_parts(const std::array<std::uint8_t, 32>& public_key,
                                         SecretBytes&& secret_key);

    const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
    const Key32& secret_key() const { return secret_key_; }

    std::string debug() const { return "BoxKeyPair"; }

private:
    BoxKeyPair(const std::array<std::uint8_t, 32>& pk, Key32 sk)
        : secret_key_(std::move(sk)), public_key_(pk) {}
    Key32 secret_key_;
    std::array<std::uint8_t, 32> public_key_;
};

// Ed25519 key pair kept with its seed, which is what gets stored.
class SignKeyPair {
public:
    static SignKeyPair generate();
    // E_ARG unless `seed` has 32 bytes.
    static Result<SignKeyPair> from_seed(std::span<const std::uint8_t> seed);
    static SignKeyPair from_seed_array(Key32&& seed);

    // Detached 64-byte signature.
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

    const Key32& seed() const { return seed_; }
    // libsodium's 64-byte secret key (seed followed by the public key).
    const SecretBytes& secret_key() const { return secret_key_; }
    const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

    std::string debug() const { return "SignKeyPair"; }

private:
    SignKeyPair(Key32 seed, SecretBytes sk, const std::array<std::uint8_t, 32>& pk)
        : seed_(std::move(seed)), secret_key_(std::move(sk)), public_key_(pk) {}
    Key32 seed_;
    SecretBytes secret_key_;
    std::array<std::uint8_t, 32> public_key_;
};

std::ostream& operator<<(std::ostream& os, const SecretBytes& s);
std::ostream& operator<<(std::ostream& os, const Key32& k);
std::ostream& operator<<(std::ostream& os, const BoxKeyPair& kp);
std::ostream& operator<<(std::ostream& os, const SignKeyPair& kp);
template <std::size_t N>
std::ostream& operator<<(std::ostream& os, const SecretArray<N>& s) {
    return os << s.debug();
}

}  // namespace vault_core
