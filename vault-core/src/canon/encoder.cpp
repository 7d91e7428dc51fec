/*
 * Implements `Encoder`'s writes: every value ends in `append`, which does nothing once an error is
 * recorded, so after a failure the later calls of a chain add no bytes. `str` checks text and
 * brings it to NFC before its 16-bit length. Both `finish` forms hand out the buffer and clear the
 * error.
 */
#include "vault-core/src/canon/encoder.hpp"

#include "vault-core/src/canon/text.hpp"

#include <algorithm>

namespace vault_core::canon {

namespace {

constexpr std::uint8_t kBom[] = {0xEF, 0xBB, 0xBF};
constexpr std::size_t kMaxText = 0xFFFF;
// NFC merges at most a few code points into one, so a text this long can
// never fit 65535 bytes; refusing it early keeps ICU within its int32 range.
constexpr std::size_t kMaxTextBeforeNfc = 64 * kMaxText;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Encoder::Encoder() : buf_(kInitialCapacity) {}

Encoder Encoder::message(std::string_view domain, std::uint8_t version) {
    Encoder e;
    // The domain goes through `str`, so a domain that fails its checks records "E_ARG" before any
    // field is written.
    e.str(domain);
    e.u8(version);
    return e;
}

Encoder Encoder::message_v1(std::string_view domain) { return message(domain, kMessageVersion); }

Encoder Encoder::message_raw() { return Encoder(); }

void Encoder::append(std::span<const std::uint8_t> b) {
    if (error_) return;
    buf_.append(b);
}

void Encoder::put_be(std::uint64_t v, int width) {
    if (error_) return;
    std::uint8_t out[8];
    // Most significant byte first: 0x0102 with width 2 writes 0x01 then 0x02; bytes of v above the
    // width are dropped.
    for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    append(std::span<const std::uint8_t>(out, static_cast<std::size_t>(width)));
}

Encoder& Encoder::u8(std::uint8_t v) {
    put_be(v, 1);
    return *this;
}

Encoder& Encoder::bool_(bool v) { return u8(v ? 1 : 0); }

Encoder& Encoder::u16(std::uint16_t v) {
    put_be(v, 2);
    return *this;
}

Encoder& Encoder::u32(std::uint32_t v) {
    put_be(v, 4);
    return *this;
}

Encoder& Encoder::u64(std::uint64_t v) {
    put_be(v, 8);
    return *this;
}

Encoder& Encoder::ts(std::uint64_t seconds) { return u64(seconds); }

Encoder& Encoder::uuid(IdView id) {
    append(id);
    return *this;
}

Encoder& Encoder::str(std::string_view text) {
    if (error_) return *this;
    if (text.size() > kMaxTextBeforeNfc || !is_valid_utf8(text)) return record(VaultError::Arg);
    // When `to_nfc` gives no value, the text is written as passed; the checks below run on the
    // bytes actually written.
    const std::optional<std::string> normalized = to_nfc(text);
    const std::span<const std::uint8_t> b = as_bytes(normalized ? std::string_view(*normalized) : text);
    if (b.size() > kMaxText) return record(VaultError::Arg);
    // Zero bytes and a leading byte-order mark are tested on the normalised bytes, the same bytes
    // `Decoder::str` later refuses them in.
    if (std::ranges::find(b, std::uint8_t{0}) != b.end()) return record(VaultError::Arg);
    if (b.size() >= 3 && std::equal(std::begin(kBom), std::end(kBom), b.begin())) {
        return record(VaultError::Arg);
    }
    // The cast is exact, since the size was checked against 65535 above.
    u16(static_cast<std::uint16_t>(b.size()));
    append(b);
    return *this;
}

Encoder& Encoder::vbytes(std::span<const std::uint8_t> b) {
    if (error_) return *this;
    // Without this check, 2^32 bytes would wrap in the cast and be written with length 0.
    if (b.size() > 0xFFFFFFFFull) return record(VaultError::Arg);
    u32(static_cast<std::uint32_t>(b.size()));
    append(b);
    return *this;
}

WipingBuffer Encoder::take_buffer() { return std::exchange(buf_, WipingBuffer()); }

Result<std::vector<std::uint8_t>> Encoder::finish() {
    WipingBuffer buf = take_buffer();
    const std::optional<VaultError> error = std::exchange(error_, std::nullopt);
    // On error the buffer is wiped as it goes out of scope.
    if (error) return fail(*error);
    return buf.take();
}

Result<SecretBytes> Encoder::finish_secret() {
    // The ordinary buffer is wiped as it goes out of scope, in both outcomes.
    const WipingBuffer buf = take_buffer();
    const std::optional<VaultError> error = std::exchange(error_, std::nullopt);
    if (error) return fail(*error);
    // The copy is made while `buf` is still alive; a view of it would dangle once it is wiped.
    return SecretBytes::copy_of(buf.span());
}

}  // namespace vault_core::canon
