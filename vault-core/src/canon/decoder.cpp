/*
 * Implements `Decoder`'s strict reads: every value goes through `take`, which returns a view into
 * the borrowed input and moves the position only when enough bytes remain. Integers are
 * big-endian, text has a 16-bit length, byte strings a 32-bit one, and `header` and `finish` open
 * and close a whole message.
 */
#include "vault-core/src/canon/decoder.hpp"

#include "vault-core/src/canon/text.hpp"

namespace vault_core::canon {

Result<std::span<const std::uint8_t>> Decoder::take(std::size_t n) {
    // pos_ never exceeds the input size, so this cannot overflow.
    if (n > input_.size() - pos_) return fail(VaultError::CanonTruncated);
    const auto out = input_.subspan(pos_, n);
    pos_ += n;
    return out;
}

template <typename T>
Result<T> Decoder::read_be(std::size_t width) {
    auto span = take(width);
    if (!span) return fail(span.error());
    std::uint64_t v = 0;
    // Each byte shifts the earlier ones left by 8, so bytes 0x01 0x02 give 258; widths here are at
    // most 8, so nothing is lost before the cast.
    for (std::uint8_t b : *span) v = (v << 8) | b;
    return static_cast<T>(v);
}

Result<std::uint8_t> Decoder::u8() { return read_be<std::uint8_t>(1); }
Result<std::uint16_t> Decoder::u16() { return read_be<std::uint16_t>(2); }
Result<std::uint32_t> Decoder::u32() { return read_be<std::uint32_t>(4); }
Result<std::uint64_t> Decoder::u64() { return read_be<std::uint64_t>(8); }
Result<std::uint64_t> Decoder::ts() { return u64(); }

Result<bool> Decoder::bool_() {
    auto b = u8();
    if (!b) return fail(b.error());
    // Only 0 and 1 are accepted, so a byte such as 2 fails instead of reading as true.
    if (*b > 1) return fail(VaultError::CanonBool);
    return *b == 1;
}

Result<Id> Decoder::uuid() {
    auto span = take(16);
    if (!span) return fail(span.error());
    Id out;
    std::memcpy(out.data(), span->data(), 16);
    return out;
}

Result<Key32> Decoder::key32() {
    auto span = take(32);
    if (!span) return fail(span.error());
    return Key32::from_slice(*span);
}

Result<std::string> Decoder::str() {
    auto len = u16();
    if (!len) return fail(len.error());
    auto span = take(*len);
    if (!span) return fail(span.error());
    const std::string_view text(reinterpret_cast<const char*>(span->data()), span->size());
    if (text.empty()) return std::string();
    // Text that the encoder would have normalised or refused is refused here, never repaired, so
    // each text keeps a single byte form.
    if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF") ||
        !is_nfc(text)) {
        return fail(VaultError::CanonUtf8);
    }
    return std::string(text);
}

Result<std::span<const std::uint8_t>> Decoder::vbytes() {
    auto len = u32();
    if (!len) return fail(len.error());
    // The length is checked by `take` against the bytes left, so a forged 0xFFFFFFFF over a short
    // input fails as truncated.
    return take(*len);
}

Result<std::string> Decoder::header(std::optional<std::string_view> expected) {
    auto domain = str();
    if (!domain) return fail(domain.error());
    // The domain is compared before the version byte is read, so a wrong domain is reported even
    // if the input ends there.
    if (expected && *domain != *expected) return fail(VaultError::CanonDomain);
    auto version = u8();
    if (!version) return fail(version.error());
    if (*version != 1) return fail(VaultError::CanonVersion);
    return domain;
}

Status Decoder::finish() const {
    if (pos_ != input_.size()) return fail(VaultError::CanonTrailing);
    return {};
}

}  // namespace vault_core::canon
