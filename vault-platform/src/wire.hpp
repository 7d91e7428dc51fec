#pragma once
// The core's half of the boundary wire format: a strict reader and a writer
// of big-endian scalars, length-prefixed text and byte strings, optional
// values, lists, enums and records, and the top-level forms of arguments and
// results inside `CallBuffer`s. A reading failure is the exact text the host
// sees in a status-2 message; writing never fails.
//
// The codecs of the interface records and enums are generated from
// vault-platform/interface/vault_platform.iface (wire_records.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-platform/interface/vault_platform.h"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/records.hpp"
#include "vault-platform/src/secure.hpp"

namespace vault_platform::wire {

// Why a value could not be read: the text that follows "Failed to convert
// arg '<name>':" and a line feed in a status-2 message.
struct WireError {
    std::string message;
    friend bool operator==(const WireError&, const WireError&) = default;
};

template <typename T>
using WResult = std::expected<T, WireError>;

std::unexpected<WireError> invalid_enum(std::string_view enum_name, std::int32_t index);

// A read cursor over borrowed bytes. Every step checks what remains before it
// reads; nothing is allocated for a length or count the bytes cannot hold.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    WResult<std::uint8_t> u8();
    WResult<std::uint32_t> u32();
    WResult<std::uint64_t> u64();
    WResult<std::int32_t> i32();
    // 0 or 1, else "unexpected byte for Boolean".
    WResult<bool> boolean();
    // An optional's tag: 0 or 1, else "unexpected tag byte for Option".
    WResult<bool> tag();
    // A length or count: a signed 32-bit value that must not be negative.
    WResult<std::size_t> count();
    // Valid UTF-8 with its length prefix.
    WResult<std::string> text();
    // A byte string, read as a list of bytes.
    WResult<Bytes> bytes();

    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    WResult<std::span<const std::uint8_t>> take(std::size_t n);

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Appends encodings to a buffer that is wiped whenever it is released or
// grows, since results and callback arguments may carry keys.
class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    // A length or count; one above 2^31 - 1 is a broken invariant.
    void count(std::size_t n);
    void text(std::string_view s);
    void bytes(std::span<const std::uint8_t> b);

    std::span<const std::uint8_t> view() const { return {out_.data(), out_.size()}; }
    // A new core-allocated buffer holding the bytes written.
    CallBuffer into_call_buffer() const;

private:
    WipedBytes out_;
};

// Codec<T>::read(Reader&) -> WResult<T> and Codec<T>::write(Writer&, const T&)
// for every type that crosses: the primitives and containers here, the
// records and enums in wire_records.hpp.
template <typename T>
struct Codec;

template <>
struct Codec<std::uint8_t> {
    static WResult<std::uint8_t> read(Reader& r) { return r.u8(); }
    static void write(Writer& w, std::uint8_t v) { w.u8(v); }
};
template <>
struct Codec<std::uint32_t> {
    static WResult<std::uint32_t> read(Reader& r) { return r.u32(); }
    static void write(Writer& w, std::uint32_t v) { w.u32(v); }
};
template <>
struct Codec<std::uint64_t> {
    static WResult<std::uint64_t> read(Reader& r) { return r.u64(); }
    static void write(Writer& w, std::uint64_t v) { w.u64(v); }
};
template <>
struct Codec<bool> {
    static WResult<bool> read(Reader& r) { return r.boolean(); }
    static void write(Writer& w, bool v) { w.boolean(v); }
};
template <>
struct Codec<std::string> {
    static WResult<std::string> read(Reader& r) { return r.text(); }
    static void write(Writer& w, const std::string& v) { w.text(v); }
};
template <>
struct Codec<Bytes> {
    static WResult<Bytes> read(Reader& r) { return r.bytes(); }
    static void write(Writer& w, const Bytes& v) { w.bytes(v); }
};

template <typename T>
struct Codec<std::optional<T>> {
    static WResult<std::optional<T>> read(Reader& r) {
        auto present = r.tag();
        if (!present) return std::unexpected(std::move(present.error()));
        if (!*present) return std::optional<T>();
        auto v = Codec<T>::read(r);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
    static void write(Writer& w, const std::optional<T>& v) {
        w.u8(v ? 1 : 0);
        if (v) Codec<T>::write(w, *v);
    }
};

template <typename T>
struct Codec<std::vector<T>> {
    static WResult<std::vector<T>> read(Reader& r) {
        auto n = r.count();
        if (!n) return std::unexpected(std::move(n.error()));
        std::vector<T> out;
        // Every item takes at least one byte: a count the remaining bytes
        // cannot hold reserves no more than they could.
        out.reserve(std::min(*n, r.remaining()));
        for (std::size_t i = 0; i < *n; ++i) {
            auto v = Codec<T>::read(r);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.count(v.size());
        for (const auto& item : v) Codec<T>::write(w, item);
    }
};

// ---- whole values ------------------------------------------------------------

// "junk data left in buffer after lifting (count: {n})".
WireError junk_left(std::size_t n);

// One value of T from exactly these bytes.
template <typename T>
WResult<T> lift_bytes(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    auto v = Codec<T>::read(r);
    if (!v) return v;
    if (r.remaining() != 0) return std::unexpected(junk_left(r.remaining()));
    return v;
}

template <typename T>
void write_value(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

// ---- core-allocated buffers ---------------------------------------------------

// A CallBuffer the core owns: released (and wiped) when this goes. A buffer
// that breaks the structure's invariants ends the process.
class OwnedBuffer {
public:
    OwnedBuffer() = default;
    explicit OwnedBuffer(CallBuffer b);
    ~OwnedBuffer();
    OwnedBuffer(OwnedBuffer&& o) noexcept : b_(std::exchange(o.b_, CallBuffer{0, 0, nullptr})) {}
    OwnedBuffer& operator=(OwnedBuffer&& o) noexcept;
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;

    std::span<const std::uint8_t> bytes() const;
    // Hands the buffer over (to the host, or back to a C caller).
    CallBuffer release() { return std::exchange(b_, CallBuffer{0, 0, nullptr}); }

private:
    CallBuffer b_{0, 0, nullptr};
};

// Buffers allocated and not yet released, across the process: a leak check
// for tests (the host must give back every buffer it received).
std::int64_t live_buffers();

// A new buffer holding a copy of the bytes (empty: capacity 0, null data).
CallBuffer make_buffer(std::span<const std::uint8_t> bytes);

// Top-level argument forms. Each takes the buffer over and releases it,
// whether reading succeeds or not.
template <typename T>
WResult<T> lift(CallBuffer buffer) {
    OwnedBuffer owned(buffer);
    return lift_bytes<T>(owned.bytes());
}
// Top-level text: the bytes as they are, without a UTF-8 check.
std::string lift_text(CallBuffer buffer);
// The secret forms of the two: the typed recovery code, a key.
SecureText lift_secret_text(CallBuffer buffer);
WResult<SecureBuf> lift_secret_bytes(CallBuffer buffer);
// A top-level boolean: 0 or 1.
WResult<bool> lift_bool(std::int8_t value);

// Top-level result forms.
template <typename T>
CallBuffer lower(const T& value) {
    Writer w;
    Codec<T>::write(w, value);
    return w.into_call_buffer();
}
CallBuffer lower_text(std::string_view text);
// Optional secret bytes (a loaded key) in the wire form.
CallBuffer lower_secret(const std::optional<SecureBuf>& value);

// ---- call status ----------------------------------------------------------------

// "Failed to convert arg '{name}':", a line feed, then the failure's text.
std::string arg_failure_message(std::string_view arg_name, const WireError& e);
// Status 1 with the error encoded in the error buffer.
void set_call_error(CallStatus* status, const PlatformError& e);
// Status 2 with the message as raw UTF-8 (the argument that could not be read).
void set_arg_failure(CallStatus* status, std::string_view arg_name, const WireError& e);

}  // namespace vault_platform::wire
