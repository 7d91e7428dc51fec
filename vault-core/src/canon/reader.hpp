#pragma once
// The canonical reader for whole records, the counterpart of `Encoder`:
// fields are read in byte order straight into the record being filled, the
// first error is kept, and every read after it does nothing and gives an
// empty value. `finish` reports that first error, else bytes left over.
// Built on `Decoder`, so every value keeps exactly one accepted byte form.

#include "vault-core/src/canon/decoder.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vault_core::canon {

class Reader {
public:
    // No header, for encodings that are not messages.
    explicit Reader(std::span<const std::uint8_t> input) : d_(input) {}

    // A message: the domain must be `domain` and the version 1, checked
    // before any field (see `Decoder::header`).
    static Reader message(std::span<const std::uint8_t> input, std::string_view domain) {
        Reader r(input);
        if (auto h = r.d_.header(domain); !h) r.error_ = h.error();
        return r;
    }

    std::uint8_t u8() {
        return read([](Decoder& d) { return d.u8(); });
    }
    bool bool_() {
        return read([](Decoder& d) { return d.bool_(); });
    }
    std::uint16_t u16() {
        return read([](Decoder& d) { return d.u16(); });
    }
    std::uint32_t u32() {
        return read([](Decoder& d) { return d.u32(); });
    }
    std::uint64_t u64() {
        return read([](Decoder& d) { return d.u64(); });
    }
    std::uint64_t ts() {
        return read([](Decoder& d) { return d.ts(); });
    }
    Id uuid() {
        return read([](Decoder& d) { return d.uuid(); });
    }
    template <std::size_t N>
        requires(N == 32 || N == 64)
    std::array<std::uint8_t, N> bytes() {
        return read([](Decoder& d) { return d.template bytes<N>(); });
    }
    std::string str() {
        return read([](Decoder& d) { return d.str(); });
    }
    template <typename E>
    E enum_() {
        return read([](Decoder& d) { return d.template enum_<E>(); });
    }

    // 32 bytes straight into guarded memory; after an error, a zero key that
    // the caller drops with the rest of the record.
    Key32 key32();

    // A view of a length-prefixed byte string inside the input (no copy);
    // empty after an error.
    std::span<const std::uint8_t> vbytes() {
        return read([](Decoder& d) { return d.vbytes(); });
    }
    // The same bytes copied out, for records that keep them.
    std::vector<std::uint8_t> vbytes_copy() {
        const auto view = vbytes();
        return {view.begin(), view.end()};
    }

    // Tag 0: nothing; tag 1: the value `read(Reader&)` gives; any other tag
    // "E_CANON_OPT".
    template <typename ReadFn>
    auto opt(ReadFn&& read_value) -> std::optional<std::invoke_result_t<ReadFn&, Reader&>> {
        using T = std::invoke_result_t<ReadFn&, Reader&>;
        const std::uint8_t tag = u8();
        if (failed() || tag == 0) return std::nullopt;
        if (tag != 1) {
            error_ = VaultError::CanonOpt;
            return std::nullopt;
        }
        T value = read_value(*this);
        if (failed()) return std::nullopt;
        return std::optional<T>(std::move(value));
    }

    // A 16-bit count, then that many elements read by `read(Reader&)`, each
    // key (`key(const T&)`) strictly above the one before, else
    // "E_CANON_ORDER". A forged count reserves at most
    // `Decoder::kMaxArrayReserve` elements. After an error the elements read
    // so far are dropped (which wipes any secret they hold).
    template <typename ReadFn, typename KeyFn>
    auto arr(ReadFn&& read_item, KeyFn&& key) -> std::vector<std::invoke_result_t<ReadFn&, Reader&>> {
        using T = std::invoke_result_t<ReadFn&, Reader&>;
        const std::uint16_t count = u16();
        if (failed()) return {};
        std::vector<T> out;
        out.reserve(std::min<std::size_t>(count, Decoder::kMaxArrayReserve));
        for (std::size_t i = 0; i < count; ++i) {
            T item = read_item(*this);
            if (failed()) return {};
            if (!out.empty() && !key_less(key_bytes(key(out.back())), key_bytes(key(item)))) {
                error_ = VaultError::CanonOrder;
                return {};
            }
            out.push_back(std::move(item));
        }
        return out;
    }

    // A rule of the record beyond the encoding: when `ok` is false and no
    // error came before, `error` becomes the record's error.
    void require(bool ok, VaultError error) {
        if (!ok && !error_) error_ = error;
    }

    bool failed() const { return error_.has_value(); }

    // The first error, else "E_CANON_TRAILING" for bytes left over.
    Status finish() const {
        if (error_) return fail(*error_);
        return d_.finish();
    }
    // The record that was filled, or what `finish()` reports.
    template <typename T>
    Result<std::remove_cvref_t<T>> finish(T&& value) const {
        if (auto st = finish(); !st) return fail(st.error());
        return std::forward<T>(value);
    }

private:
    template <typename F>
    auto read(F&& f) -> typename std::invoke_result_t<F&, Decoder&>::value_type {
        using T = typename std::invoke_result_t<F&, Decoder&>::value_type;
        if (error_) return T{};
        auto r = f(d_);
        if (!r) {
            error_ = r.error();
            return T{};
        }
        return std::move(*r);
    }

    Decoder d_;
    std::optional<VaultError> error_;
};

}  // namespace vault_core::canon
