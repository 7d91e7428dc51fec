#pragma once
// Zeroing holders for secrets that pass to or from the host in ordinary
// memory: the account key on its way through the secure store, the typed
// recovery code. Every buffer they ever own is wiped before it is freed,
// including the old buffer of a reallocation.

#include <cstddef>
#include <cstdint>
#include <new>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-platform/src/error.hpp"

namespace vault_platform {

// An allocator that wipes every block before returning it.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        vault_core::crypto::primitives::memzero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
        ::operator delete(p);
    }

    template <typename U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

// A plain owned byte array whose memory is wiped when released.
using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Owned, growable secret bytes; move-only, wiped on release. A moved-from
// buffer is empty.
class SecureBuf {
public:
    SecureBuf() = default;
    static SecureBuf from_bytes(std::span<const std::uint8_t> bytes);
    static SecureBuf from_key32(const vault_core::Key32& key);
    static SecureBuf from_secret(const vault_core::SecretBytes& secret);

    SecureBuf(SecureBuf&&) noexcept = default;
    SecureBuf& operator=(SecureBuf&&) noexcept = default;
    SecureBuf(const SecureBuf&) = delete;
    SecureBuf& operator=(const SecureBuf&) = delete;

    void append(std::span<const std::uint8_t> bytes);

    std::span<const std::uint8_t> bytes() const { return {data_.data(), data_.size()}; }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }

    // Bytes [start, end) in guarded memory; "E_ARG" "secure buffer: rango"
    // unless start <= end <= size.
    PResult<vault_core::SecretBytes> slice_to_secret(std::size_t start, std::size_t end) const;
    // All bytes in guarded memory; "E_ARG" "secure buffer: longitud" unless
    // the size is `expected`.
    PResult<vault_core::SecretBytes> to_secret_exact(std::size_t expected) const;
    // The 32-byte key; another size is the key constructor's E_ARG, converted.
    PResult<vault_core::Key32> to_key32() const;
    // Hands the bytes over for a host call; this buffer is left empty.
    WipedBytes into_vec_for_native();

    // "SecureBuf(len=N)".
    std::string debug() const;

private:
    WipedBytes data_;
};

// Owned secret UTF-8 text; move-only, wiped on release.
class SecureText {
public:
    SecureText() = default;
    static SecureText from_text(std::string_view text);

    SecureText(SecureText&&) noexcept = default;
    SecureText& operator=(SecureText&&) noexcept = default;
    SecureText(const SecureText&) = delete;
    SecureText& operator=(const SecureText&) = delete;

    std::string_view view() const { return {data_.data(), data_.size()}; }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }

    // "SecureText(len=N)".
    std::string debug() const;

private:
    // Not a std::string: a short string would sit inline in the object,
    // outside the allocator, and escape the wipe.
    std::vector<char, WipingAllocator<char>> data_;
};

std::ostream& operator<<(std::ostream& os, const SecureBuf& b);
std::ostream& operator<<(std::ostream& os, const SecureText& t);

}  // namespace vault_platform
