#include "vault-core/src/recovery/key.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/canon/encoder.hpp"
#include "vault-core/src/crockford.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/aead.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace vault_core::recovery {
namespace {

// 128 key bits, 12 checksum bits, 4 unused zero bits.
constexpr std::size_t kPayloadBytes = 18;
// Every non-ASCII character becomes this byte, which is no code symbol.
constexpr std::uint8_t kNotAscii = 0xFF;

// Walks the code points of `text`; ill-formed UTF-8 yields a negative value
// for each maximal bad subsequence. `visit(c, start, end)` gets byte offsets.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
    }
}

bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// One typed character as the byte the decoder sees, or none when it is a
// separator. Shared rule of the parser: look-alikes of 1 and 0 are folded.
std::optional<std::uint8_t> normalise(UChar32 c) {
    if (c < 0 || c > 0x7F) return kNotAscii;
    switch (c) {
        case ' ':
        case '-':
        case '_': return std::nullopt;
        case 'I':
        case 'i':
        case 'L':
        case 'l': return static_cast<std::uint8_t>('1');
        case 'O':
        case 'o': return static_cast<std::uint8_t>('0');
        default: break;
    }
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 'A');
    return static_cast<std::uint8_t>(c);
}

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

std::uint32_t saturate_u32(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const RecoveryKey& k) { return os << k.debug(); }
std::ostream& operator<<(std::ostream& os, const CrVisual& v) { return os << v.debug(); }

Result<std::string_view> CrVisual::as_str() const {
    if (text_.size() != kCodeChars) return fail(VaultError::Internal);
    // All ASCII is also valid UTF-8.
    for (const std::uint8_t b : text_.span()) {
        if (b > 0x7F) return fail(VaultError::Internal);
    }
    return std::string_view(reinterpret_cast<const char*>(text_.data()), text_.size());
}

namespace key {

NormalisedText normalise_typed(std::string_view text) {
    // Trim Unicode white space at both ends by finding the byte range that
    // runs from the first to the last other character.
    std::size_t characters = 0;
    std::size_t begin = text.size();
    std::size_t end = 0;
    for_each_code_point(text, [&](UChar32 c, std::size_t start, std::size_t stop) {
        ++characters;
        if (is_white_space(c)) return;
        begin = std::min(begin, start);
        end = stop;
    });

    // The typed text is as secret as the key: it is normalised straight into
    // guarded memory.
    SecretBytes normalised = SecretBytes::zeroed(std::max<std::size_t>(characters, 1));
    std::size_t n = 0;
    if (begin < end) {
        for_each_code_point(text.substr(begin, end - begin), [&](UChar32 c, std::size_t, std::size_t) {
            if (const auto b = normalise(c)) normalised.data()[n++] = *b;
        });
    }
    return NormalisedText{std::move(normalised), n};
}

Result<std::uint16_t> checksum12(std::span<const std::uint8_t> key_bytes) {
    if (key_bytes.size() != kKeyBytes) return fail(VaultError::Internal);
    auto e = canon::Encoder::message_v1(kDomainChecksum);
    e.bytes(key_bytes.first<kKeyBytes>());
    // The message holds the key: it goes to guarded memory and the encoder's
    // own buffer is wiped on the way.
    auto message = e.finish_secret();
    if (!message) return fail(message.error());
    auto hash = crypto::primitives::blake2b_256(message->span());
    const auto sum = static_cast<std::uint16_t>((hash[0] << 4) | (hash[1] >> 4));
    crypto::primitives::memzero(hash);
    return sum;
}

Result<std::vector<std::uint8_t>> wrap_cc(const Key32& cc, const Key32& k_rec, IdView user_id,
                                          std::uint32_t cr_version) {
    return envelope::aead::seal(k_rec, cc.span(), Aad::CcRecoveryWrap{user_id, cr_version});
}

Result<Key32> unwrap_cc(std::span<const std::uint8_t> wrap, const Key32& k_rec, IdView user_id,
                        std::uint32_t cr_version) {
    auto plaintext = envelope::aead::open(wrap, k_rec, Aad::CcRecoveryWrap{user_id, cr_version});
    if (!plaintext) return fail(plaintext.error());
    // Takes the guarded plaintext over; a wrong length releases (wipes) it.
    return Key32::from_secret(std::move(*plaintext));
}

}  // namespace key

RecoveryKey RecoveryKey::generate() { return RecoveryKey(SecretBytes::random(kKeyBytes)); }

Result<RecoveryKey> RecoveryKey::from_secret(SecretBytes&& secret) {
    SecretBytes taken = std::move(secret);
    if (taken.size() != kKeyBytes) return fail(VaultError::Arg);
    return RecoveryKey(std::move(taken));
}

Result<std::uint16_t> RecoveryKey::checksum12() const { return key::checksum12(bytes_.span()); }

Result<Key32> RecoveryKey::k_rec(IdView user_id) const { return derive::k_rec(user_id, bytes_.span()); }

Result<Key32> RecoveryKey::k_exp(std::span<const std::uint8_t, 16> salt) const {
    return derive::k_exp(salt, bytes_.span());
}

Result<CrVisual> RecoveryKey::visual() const {
    const auto sum = checksum12();
    if (!sum) return fail(sum.error());

    SecretBytes payload = SecretBytes::zeroed(kPayloadBytes);
    std::memcpy(payload.data(), bytes_.data(), kKeyBytes);
    payload.data()[16] = static_cast<std::uint8_t>(*sum >> 4);
    payload.data()[17] = static_cast<std::uint8_t>((*sum & 0x0F) << 4);

    SecretBytes symbols = SecretBytes::zeroed(kCodeSymbols);
    if (auto s = crockford::encode_into(payload.span(), symbols.mut_span()); !s) return fail(s.error());

    SecretBytes text = SecretBytes::zeroed(kCodeChars);
    std::uint8_t* out = text.data();
    out[0] = static_cast<std::uint8_t>(kCodePrefix[0]);
    out[1] = static_cast<std::uint8_t>(kCodePrefix[1]);
    for (std::size_t k = 0; k < kCodeSymbols; ++k) {
        // Symbol k sits after the prefix and one "-" per group started so far.
        if (k % 4 == 0) out[k + k / 4 + 2] = '-';
        out[k + k / 4 + 3] = symbols.data()[k];
    }
    return CrVisual(std::move(text));
}

Result<RecoveryKey> RecoveryKey::parse(std::string_view text) {
    const auto normalised = key::normalise_typed(text);
    const std::uint8_t* chars = normalised.chars.data();
    const std::size_t n = normalised.length;

    if (n < 2) return fail(VaultError::cr_format(CrFormatDetail::prefix()));
    if (chars[0] != kCodePrefix[0] || chars[1] != kCodePrefix[1]) {
        // "T" and another digit: a code of a format this version cannot read.
        if (chars[0] == 'T' && is_digit(chars[1])) return fail(VaultError::CrVersion);
        return fail(VaultError::cr_format(CrFormatDetail::prefix()));
    }
    if (n - 2 != kCodeSymbols) return fail(VaultError::cr_format(CrFormatDetail::length(saturate_u32(n - 2))));

    SecretBytes payload = SecretBytes::zeroed(kPayloadBytes);
    if (auto d = crockford::decode_into(normalised.view().subspan(2, kCodeSymbols), payload.mut_span()); !d) {
        return fail(VaultError::cr_format(CrFormatDetail::invalid_char(d.error().position)));
    }

    RecoveryKey key(SecretBytes::from_slice(payload.span().first(kKeyBytes)));
    const auto computed = key.checksum12();
    if (!computed) return fail(computed.error());
    std::array<std::uint8_t, 2> stored_be = {static_cast<std::uint8_t>(payload.data()[16] >> 4),
                                             static_cast<std::uint8_t>(((payload.data()[16] & 0x0F) << 4) |
                                                                       (payload.data()[17] >> 4))};
    std::array<std::uint8_t, 2> computed_be = {static_cast<std::uint8_t>(*computed >> 8),
                                               static_cast<std::uint8_t>(*computed & 0xFF)};
    const bool same = crypto::primitives::ct_eq(stored_be, computed_be);
    crypto::primitives::memzero(stored_be);
    crypto::primitives::memzero(computed_be);
    if (!same) return fail(VaultError::CrChecksum);
    return key;
}

}  // namespace vault_core::recovery
