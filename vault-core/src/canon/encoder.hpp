#pragma once
// The canonical writer: one deterministic byte form for every signed, MACed,
// hashed, associated or sealed value. Writes chain and never fail on their
// own; the first error is kept and returned by `finish`.

#include "vault-core/src/canon/order.hpp"
#include "vault-core/src/canon/wiping_buffer.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vault_core::canon {

inline constexpr std::uint8_t kMessageVersion = 1;

class Encoder {
public:
    // Room for most messages without regrowth.
    static constexpr std::size_t kInitialCapacity = 96;

    // A header: the domain as `str`, then the version byte.
    static Encoder message(std::string_view domain, std::uint8_t version);
    static Encoder message_v1(std::string_view domain);
    // No header, for encodings that are not messages.
    static Encoder message_raw();

    Encoder(Encoder&&) noexcept = default;
    Encoder& operator=(Encoder&&) noexcept = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() = default;

    Encoder& u8(std::uint8_t v);
    Encoder& bool_(bool v);
    Encoder& u16(std::uint16_t v);
    Encoder& u32(std::uint32_t v);
    Encoder& u64(std::uint64_t v);
    // A time in whole seconds since 1970, as the caller passes it.
    Encoder& ts(std::uint64_t seconds);
    Encoder& uuid(IdView id);

    // A fixed array of 16, 32 or 64 raw bytes, no length.
    template <std::size_t N>
        requires(N == 16 || N == 32 || N == 64)
    Encoder& bytes(std::span<const std::uint8_t, N> b) {
        append(b);
        return *this;
    }
    template <std::size_t N>
        requires(N == 16 || N == 32 || N == 64)
    Encoder& bytes(const std::array<std::uint8_t, N>& b) {
        return bytes(std::span<const std::uint8_t, N>(b));
    }

    // UTF-8 text, brought to NFC, with a 16-bit length. Ill-formed UTF-8, a
    // leading byte-order mark, a zero byte or more than 65535 bytes after NFC
    // record "E_ARG" and write nothing.
    Encoder& str(std::string_view text);
    // A 32-bit length, then the bytes; 2^32 bytes or more record "E_ARG".
    Encoder& vbytes(std::span<const std::uint8_t> b);

    // One byte, the case's code (codes start at 1).
    template <typename E>
        requires std::is_enum_v<E>
    Encoder& enum_(E value) {
        return u8(static_cast<std::uint8_t>(value));
    }

    // 0, or 1 followed by the value written by `write(Encoder&, const T&)`.
    template <typename T, typename WriteFn>
    Encoder& opt(const std::optional<T>& value, WriteFn&& write) {
        if (!value) return u8(0);
        u8(1);
        std::forward<WriteFn>(write)(*this, *value);
        return *this;
    }

    // A 16-bit count, then the items. `key(item)` gives each item's key (a
    // byte string); keys must already be strictly ascending, else
    // "E_CANON_ORDER" and nothing of the array is written. More than 65535
    // items: "E_ARG". The encoder checks the order, it never sorts.
    template <std::ranges::forward_range R, typename KeyFn, typename WriteFn>
        requires std::ranges::sized_range<R>
    Encoder& arr(const R& items, KeyFn&& key, WriteFn&& write) {
        if (error_) return *this;
        const auto count = std::ranges::size(items);
        if (count > 0xFFFF) return record(VaultError::Arg);
        auto it = std::ranges::begin(items);
        const auto end = std::ranges::end(items);
        if (it != end) {
            auto prev = key(*it);
            for (auto next = std::next(it); next != end; ++next) {
                auto cur = key(*next);
                if (!key_less(key_bytes(prev), key_bytes(cur))) return record(VaultError::CanonOrder);
                prev = std::move(cur);
            }
        }
        u16(static_cast<std::uint16_t>(count));
        for (const auto& item : items) write(*this, item);
        return *this;
    }

    // Whether an error has been recorded (it can no longer be replaced).
    bool failed() const { return error_.has_value(); }
    std::size_t size() const { return buf_.size(); }

    // Consume the encoder: the bytes, or the first recorded error. The
    // internal buffer is wiped and released either way; the encoder is left
    // empty.
    Result<std::vector<std::uint8_t>> finish();
    // As `finish`, but the bytes come back in guarded memory; for encodings
    // that hold key material.
    Result<SecretBytes> finish_secret();

private:
    Encoder();
    Encoder& record(VaultError e) {
        if (!error_) error_ = e;
        return *this;
    }
    void append(std::span<const std::uint8_t> b);
    void put_be(std::uint64_t v, int width);
    WipingBuffer take_buffer();

    WipingBuffer buf_;
    std::optional<VaultError> error_;
};

}  // namespace vault_core::canon
