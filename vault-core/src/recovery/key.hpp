#pragma once
// The recovery key CR: 16 random bytes the user keeps on paper as a
// 37-character code "T1-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX". The code's 28
// symbols carry the key's 128 bits followed by a 12-bit checksum. CR never
// leaves this module as raw bytes: callers get its code text (guarded), the
// wrap key K_rec derived from it, or the wrap of the account key CC.

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vault_core::recovery {

inline constexpr std::size_t kKeyBytes = 16;
inline constexpr std::size_t kCodeChars = 37;
inline constexpr std::size_t kCodeSymbols = 28;
inline constexpr std::string_view kCodePrefix = "T1";
inline constexpr std::string_view kDomainChecksum = "tk1/hash/cr-checksum";

// The code text of one key, kept in guarded memory and wiped on release.
class CrVisual {
public:
    CrVisual(CrVisual&&) noexcept = default;
    CrVisual& operator=(CrVisual&&) noexcept = default;

    // The 37 characters; "E_INTERNAL" unless they are exactly 37 ASCII bytes.
    // The view points into this holder's guarded memory.
    Result<std::string_view> as_str() const;

    // "CrVisual".
    std::string debug() const { return "CrVisual"; }

private:
    friend class RecoveryKey;
    explicit CrVisual(SecretBytes text) : text_(std::move(text)) {}
    SecretBytes text_;
};

class RecoveryKey {
public:
    // A new key from the system random source.
    static RecoveryKey generate();
    // Takes the secret over; any length but 16 wipes it and fails "E_ARG".
    static Result<RecoveryKey> from_secret(SecretBytes&& secret);
    // The key from a typed or scanned code. Case, spaces, "-" and "_"
    // anywhere, I/L for 1, O for 0 and surrounding white space are accepted.
    // Errors in the order checked: "E_CR_FORMAT" (Prefix), "E_CR_VERSION",
    // "E_CR_FORMAT" (Length), "E_CR_FORMAT" (InvalidChar), "E_CR_CHECKSUM".
    static Result<RecoveryKey> parse(std::string_view text);

    RecoveryKey(RecoveryKey&&) noexcept = default;
    RecoveryKey& operator=(RecoveryKey&&) noexcept = default;

    Result<CrVisual> visual() const;
    Result<std::uint16_t> checksum12() const;
    // K_rec: HKDF-SHA-256 over CR, salted with the user id, info "tk1/kdf/recwrap".
    Result<Key32> k_rec(IdView user_id) const;
    // The same derivation with info "tk1/kdf/export" and the caller's salt.
    Result<Key32> k_exp(std::span<const std::uint8_t, 16> salt) const;

    // Constant time; false when the lengths differ.
    bool ct_eq(std::span<const std::uint8_t> other) const { return bytes_.ct_eq(other); }
    bool ct_eq(const RecoveryKey& other) const { return bytes_.ct_eq(other.bytes_.span()); }

    // "RecoveryKey".
    std::string debug() const { return "RecoveryKey"; }

private:
    explicit RecoveryKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}
    SecretBytes bytes_;
};

std::ostream& operator<<(std::ostream& os, const RecoveryKey& k);
std::ostream& operator<<(std::ostream& os, const CrVisual& v);

namespace key {

// Typed code text as the decoder sees it, in guarded memory: white space
// trimmed at both ends, " ", "-" and "_" dropped wherever they stand, I/i/L/l
// folded to "1", O/o to "0", other lower-case letters upper-cased, other
// ASCII kept and every non-ASCII character turned into 0xFF, which no symbol
// matches. `chars` holds at least `length` bytes (and at least one).
struct NormalisedText {
    SecretBytes chars;
    std::size_t length;

    std::span<const std::uint8_t> view() const { return chars.span().first(length); }
};
NormalisedText normalise_typed(std::string_view text);

// The 12-bit checksum of 16 key bytes: the first 12 bits of BLAKE2b-256 over
// the canonical message "tk1/hash/cr-checksum", version 1, the key bytes.
// "E_INTERNAL" for any other length, or the encoder's error.
Result<std::uint16_t> checksum12(std::span<const std::uint8_t> key_bytes);

// The CC recovery wrap: CC sealed under K_rec as an AEAD envelope of type 6
// bound to the user and the recovery key's version; 78 bytes.
Result<std::vector<std::uint8_t>> wrap_cc(const Key32& cc, const Key32& k_rec, IdView user_id,
                                          std::uint32_t cr_version);
// CC back from such a wrap. Opening errors come back unchanged ("E_AEAD_AUTH"
// for another key, user or version); a plaintext that is not 32 bytes long
// is wiped and refused with "E_ARG".
Result<Key32> unwrap_cc(std::span<const std::uint8_t> wrap, const Key32& k_rec, IdView user_id,
                        std::uint32_t cr_version);

}  // namespace key

}  // namespace vault_core::recovery
