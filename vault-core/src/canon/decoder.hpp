#pragma once
// The strict canonical reader: it accepts exactly one byte form per value and
// stops at the first error. It borrows its input and never changes it.

#include "vault-core/src/canon/order.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vault_core::canon {

namespace detail {
template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
    using type = T;
};
}  // namespace detail

class Decoder {
public:
    // A forged array count never reserves more than this many elements.
    static constexpr std::size_t kMaxArrayReserve = 256;

    explicit Decoder(std::span<const std::uint8_t> input) : input_(input) {}

    // The domain string and the version byte. With an expected domain, a
    // different text fails with "E_CANON_DOMAIN" before the version is read;
    // a version other than 1 fails with "E_CANON_VERSION". Returns the domain.
    Result<std::string> header(std::optional<std::string_view> expected);

    Result<std::uint8_t> u8();
    Result<bool> bool_();
    Result<std::uint16_t> u16();
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<std::uint64_t> ts();
    Result<Id> uuid();

    // A fixed array of 32 or 64 bytes.
    template <std::size_t N>
        requires(N == 32 || N == 64)
    Result<std::array<std::uint8_t, N>> bytes() {
        auto span = take(N);
        if (!span) return fail(span.error());
        std::array<std::uint8_t, N> out;
        std::memcpy(out.data(), span->data(), N);
        return out;
    }

    // 32 bytes copied straight into guarded memory.
    Result<Key32> key32();

    // Valid UTF-8 in NFC, no zero byte, no leading byte-order mark, else
    // "E_CANON_UTF8". Never normalises.
    Result<std::string> str();

    // A 32-bit length and a view of that many input bytes (no copy).
    Result<std::span<const std::uint8_t>> vbytes();
    // A view of the next n input bytes, no length field.
    Result<std::span<const std::uint8_t>> take(std::size_t n);

    // One byte mapped through `EnumCodes<E>`; an unknown code fails with
    // "E_CANON_ENUM".
    template <typename E>
    Result<E> enum_() {
        auto code = u8();
        if (!code) return fail(code.error());
        const std::optional<E> value = EnumCodes<E>::from_code(*code);
        if (!value) return fail(VaultError::CanonEnum);
        return *value;
    }

    // Tag 0: nothing; tag 1: the value read by `read(Decoder&)`; otherwise
    // "E_CANON_OPT".
    template <typename ReadFn>
    auto opt(ReadFn&& read)
        -> Result<std::optional<typename detail::ResultValue<std::invoke_result_t<ReadFn&, Decoder&>>::type>> {
        using T = typename detail::ResultValue<std::invoke_result_t<ReadFn&, Decoder&>>::type;
        auto tag = u8();
        if (!tag) return fail(tag.error());
        if (*tag == 0) return std::optional<T>();
        if (*tag != 1) return fail(VaultError::CanonOpt);
        auto value = read(*this);
        if (!value) return fail(value.error());
        return std::optional<T>(std::move(*value));
    }

    // A 16-bit count, then that many elements read by `read(Decoder&)`, each
    // key (`key(const T&)`) strictly above the one before, else
    // "E_CANON_ORDER".
    template <typename ReadFn, typename KeyFn>
    auto arr(ReadFn&& read, KeyFn&& key)
        -> Result<std::vector<typename detail::ResultValue<std::invoke_result_t<ReadFn&, Decoder&>>::type>> {
        using T = typename detail::ResultValue<std::invoke_result_t<ReadFn&, Decoder&>>::type;
        auto count = u16();
        if (!count) return fail(count.error());
        std::vector<T> out;
        out.reserve(std::min<std::size_t>(*count, kMaxArrayReserve));
        for (std::size_t i = 0; i < *count; ++i) {
            auto item = read(*this);
            if (!item) return fail(item.error());
            if (!out.empty() && !key_less(key_bytes(key(out.back())), key_bytes(key(*item)))) {
                return fail(VaultError::CanonOrder);
            }
            out.push_back(std::move(*item));
        }
        return out;
    }

    // The end check of a whole record: bytes left fail with "E_CANON_TRAILING".
    Status finish() const;

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return input_.size() - pos_; }

private:
    template <typename T>
    Result<T> read_be(std::size_t width);

    std::span<const std::uint8_t> input_;
    std::size_t pos_ = 0;
};

}  // namespace vault_core::canon
