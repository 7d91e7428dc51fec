#pragma once
// The host's half of the boundary wire format: the byte cursor and writer,
// the primitive, string, byte-string, optional and list codecs, the whole-
// buffer `lift` and `lower`, the bridge's failure type and `PlatformError`.
//
// The host reads what the core sends without trusting it: a malformed but
// bounded value raises `BridgeInternalError`; a broken invariant of the
// boundary (a negative length or count, a failed buffer operation) stops the
// process. Unlike the core, a boolean byte other than 0 reads as true, and
// text is decoded with U+FFFD in place of each ill-formed sequence.
//
// Every record and enum codec is generated from the interface definition
// (records.hpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "TolvekHelper/bridge/platform_error.hpp"
#include "TolvekHelper/bridge/wiped.hpp"

#include "vault-platform/interface/vault_platform.h"

namespace tolvek {

using Bytes = std::vector<std::uint8_t>;

// The secrets of the store's callbacks.
using SecretData = WipedBytes;

// Everything that goes wrong at the boundary other than a PlatformError.
class BridgeInternalError : public std::exception {
public:
    enum Kind {
        bufferOverflow,
        incompleteData,
        unexpectedOptionalTag,
        unexpectedEnumCase,
        unexpectedNullPointer,
        unexpectedCallStatusCode,
        unexpectedCallError,
        unexpectedStaleHandle,
        corePanic,
    };

    explicit BridgeInternalError(Kind kind) : kind_(kind) {}
    // corePanic with the core's message.
    static BridgeInternalError panic(std::string message);

    Kind kind() const { return kind_; }
    const char* what() const noexcept override;

    friend bool operator==(const BridgeInternalError& a, const BridgeInternalError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    Kind kind_;
    std::string message_;
};

// A broken invariant of the boundary: a diagnostic on standard error, then
// the end of the process. Tests and the fuzz target may install their own
// handler, which must not return.
[[noreturn]] void bridge_stop(std::string_view why);
using StopHandler = void (*)(std::string_view why);
void set_stop_handler(StopHandler handler);

// Decodes UTF-8, putting U+FFFD in place of each maximal ill-formed subpart.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// A read-only view of bytes and an offset. A read that fails leaves the
// offset where it was; a length is checked against the bytes left before
// anything is allocated.
class ByteCursor {
public:
    explicit ByteCursor(std::span<const std::uint8_t> view) : view_(view) {}

    // Big-endian; one byte for 8-bit types.
    template <typename T>
    T readInt() {
        static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
        const auto b = take(sizeof(T));
        std::make_unsigned_t<T> v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<std::make_unsigned_t<T>>((v << 8) | b[i]);
        return static_cast<T>(v);
    }
    // `count` bytes as a new array; a negative count stops the process.
    template <typename Out = Bytes>
    Out readBytes(std::int32_t count) {
        const auto b = take(checked_count(count));
        return Out(b.begin(), b.end());
    }
    // A list's count, for the list reader: negative stops the process.
    std::size_t readCount() { return checked_count(readInt<std::int32_t>()); }

    std::int64_t offset() const { return offset_; }
    std::size_t remaining() const { return view_.size() - static_cast<std::size_t>(offset_); }

private:
    std::span<const std::uint8_t> take(std::size_t n);
    static std::size_t checked_count(std::int32_t n);

    std::span<const std::uint8_t> view_;
    std::int64_t offset_ = 0;
};

// A growable byte array; every write appends. Wiped when released.
class ByteWriter {
public:
    template <typename T>
    void writeInt(T v) {
        static_assert(std::is_integral_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
        const auto u = static_cast<std::make_unsigned_t<T>>(v);
        for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
            bytes_.push_back(static_cast<std::uint8_t>(u >> shift));
    }
    // A length or count; one that does not fit 32 signed bits cannot be
    // encoded and stops the process.
    void writeCount(std::size_t n);
    void writeBytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }

private:
    SecretData bytes_;
};

// ---- core-allocated buffers ---------------------------------------------------

namespace detail {
// Runs before every buffer call into the core: the contract check, once the
// call runtime is part of the program (runtime.cpp sets it at start-up).
extern void (*before_core_entry)();
}  // namespace detail

// A new CallBuffer holding a copy of the bytes (vault_platform_buffer_from_bytes).
CallBuffer make_call_buffer(std::span<const std::uint8_t> bytes);
// Gives a buffer back to the core (vault_platform_buffer_free).
void free_call_buffer(CallBuffer buffer);

// ---- converters ----------------------------------------------------------------

// Codec<T>: read(ByteCursor&) -> T, write(const T&, ByteWriter&), and for a
// buffer codec lift(CallBuffer) -> T and lower(const T&) -> CallBuffer.
template <typename T>
struct Codec;

// The whole-buffer steps shared by every type that travels in a buffer.
template <typename T>
struct BufferCodec {
    // Reads the value in place from a buffer the core handed over, requires
    // that it ends there, and gives the buffer back (also when reading fails).
    static T lift(CallBuffer buffer);
    // Writes the value and copies it into a new buffer for the core.
    static CallBuffer lower(const T& value) {
        ByteWriter writer;
        Codec<T>::write(value, writer);
        return make_call_buffer(writer.bytes());
    }
};

namespace detail {
// Gives a lifted buffer back whatever happens to the read.
struct BufferReturn {
    CallBuffer buffer;
    ~BufferReturn() { free_call_buffer(buffer); }
};
std::span<const std::uint8_t> lift_view(const CallBuffer& buffer);
}  // namespace detail

template <typename T>
T BufferCodec<T>::lift(CallBuffer buffer) {
    detail::BufferReturn give_back{buffer};
    ByteCursor cursor(detail::lift_view(buffer));
    T value = Codec<T>::read(cursor);
    if (cursor.remaining() != 0) throw BridgeInternalError(BridgeInternalError::incompleteData);
    return value;
}

template <>
struct Codec<std::uint8_t> {
    static std::uint8_t read(ByteCursor& c) { return c.readInt<std::uint8_t>(); }
    static void write(std::uint8_t v, ByteWriter& w) { w.writeInt(v); }
};
template <>
struct Codec<std::uint32_t> {
    static std::uint32_t read(ByteCursor& c) { return c.readInt<std::uint32_t>(); }
    static void write(std::uint32_t v, ByteWriter& w) { w.writeInt(v); }
};
template <>
struct Codec<std::uint64_t> {
    static std::uint64_t read(ByteCursor& c) { return c.readInt<std::uint64_t>(); }
    static void write(std::uint64_t v, ByteWriter& w) { w.writeInt(v); }
};
template <>
struct Codec<bool> {
    // Any byte other than 0 is true.
    static bool read(ByteCursor& c) { return c.readInt<std::int8_t>() != 0; }
    static void write(bool v, ByteWriter& w) { w.writeInt(static_cast<std::uint8_t>(v ? 1 : 0)); }
};

// A string inside a value carries its length; as a whole argument or result
// it is raw UTF-8 (lift/lower here).
template <>
struct Codec<std::string> {
    static std::string read(ByteCursor& c);
    static void write(const std::string& v, ByteWriter& w);
    static std::string lift(CallBuffer buffer);
    static CallBuffer lower(std::string_view v);
};

// The same, in wiped memory: for the texts the core opens from envelopes.
template <>
struct Codec<WipedString> {
    static WipedString read(ByteCursor& c);
    static void write(const WipedString& v, ByteWriter& w);
    static WipedString lift(CallBuffer buffer);
};

template <>
struct Codec<Bytes> : BufferCodec<Bytes> {
    static Bytes read(ByteCursor& c) { return c.readBytes(c.readInt<std::int32_t>()); }
    static void write(const Bytes& v, ByteWriter& w) {
        w.writeCount(v.size());
        w.writeBytes(v);
    }
};

// The same encoding, for the secrets of the store's callbacks.
template <>
struct Codec<SecretData> : BufferCodec<SecretData> {
    static SecretData read(ByteCursor& c) { return c.readBytes<SecretData>(c.readInt<std::int32_t>()); }
    static void write(const SecretData& v, ByteWriter& w) {
        w.writeCount(v.size());
        w.writeBytes(v);
    }
};

template <typename T>
struct Codec<std::optional<T>> : BufferCodec<std::optional<T>> {
    static std::optional<T> read(ByteCursor& c) {
        switch (c.readInt<std::int8_t>()) {
        case 0:
            return std::nullopt;
        case 1:
            return Codec<T>::read(c);
        default:
            throw BridgeInternalError(BridgeInternalError::unexpectedOptionalTag);
        }
    }
    static void write(const std::optional<T>& v, ByteWriter& w) {
        w.writeInt(static_cast<std::uint8_t>(v ? 1 : 0));
        if (v) Codec<T>::write(*v, w);
    }
};

template <typename T>
struct Codec<std::vector<T>> : BufferCodec<std::vector<T>> {
    static std::vector<T> read(ByteCursor& c) {
        const std::size_t n = c.readCount();
        std::vector<T> out;
        // Each item takes a byte at least: no more room than the bytes left.
        out.reserve(std::min(n, c.remaining()));
        for (std::size_t i = 0; i < n; ++i) out.push_back(Codec<T>::read(c));
        return out;
    }
    static void write(const std::vector<T>& v, ByteWriter& w) {
        w.writeCount(v.size());
        for (const auto& item : v) Codec<T>::write(item, w);
    }
};

// The whole-buffer steps as free functions: lift<SessionOpened>(buffer),
// lower(value).
template <typename T>
T lift(CallBuffer buffer) {
    return Codec<T>::lift(buffer);
}
template <typename T>
CallBuffer lower(const T& value) {
    return Codec<T>::lower(value);
}

using StringCodec = Codec<std::string>;
using SecretDataCodec = Codec<SecretData>;
using OptionSecretDataCodec = Codec<std::optional<SecretData>>;

// ---- hashing ----------------------------------------------------------------------

// Feeds values in order into one hash, so that equal values hash alike.
class HashFeed {
public:
    template <typename T>
    void add(const T& v) {
        if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            mix(static_cast<std::size_t>(v));
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, WipedString>) {
            mix(std::hash<std::string_view>{}(v));
        } else if constexpr (requires { v.has_value(); *v; }) {
            mix(v.has_value() ? 1 : 0);
            if (v) add(*v);
        } else if constexpr (requires { v.size(); v.begin(); }) {
            mix(v.size());
            for (const auto& item : v) add(item);
        } else {
            mix(std::hash<T>{}(v));
        }
    }
    std::size_t value() const { return h_; }

private:
    void mix(std::size_t x) { h_ ^= x + 0x9E3779B97F4A7C15ull + (h_ << 6) + (h_ >> 2); }
    std::size_t h_ = 0;
};

}  // namespace tolvek
