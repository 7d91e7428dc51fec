#include "TolvekHelper/bridge/codec.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tolvek {

namespace {

[[noreturn]] void default_stop(std::string_view why) {
    std::fprintf(stderr, "tolvek-helper: %.*s\n", static_cast<int>(why.size()), why.data());
    std::fflush(stderr);
    std::abort();
}

std::atomic<StopHandler> stop_handler{&default_stop};

}  // namespace

void bridge_stop(std::string_view why) {
    stop_handler.load()(why);
    default_stop(why);  // a handler that returned
}

void set_stop_handler(StopHandler handler) { stop_handler.store(handler != nullptr ? handler : &default_stop); }

BridgeInternalError BridgeInternalError::panic(std::string message) {
    BridgeInternalError e(corePanic);
    e.message_ = std::move(message);
    return e;
}

const char* BridgeInternalError::what() const noexcept {
    switch (kind_) {
    case bufferOverflow:
        return "Reading the requested value would read past the end of the buffer";
    case incompleteData:
        return "The buffer still has data after lifting its containing value";
    case unexpectedOptionalTag:
        return "Unexpected optional tag; should be 0 or 1";
    case unexpectedEnumCase:
        return "Raw enum value doesn't match any cases";
    case unexpectedNullPointer:
        return "Raw pointer value was null";
    case unexpectedCallStatusCode:
        return "Unexpected CallStatus code";
    case unexpectedCallError:
        return "CALL_ERROR but no errorClass specified";
    case unexpectedStaleHandle:
        return "The object in the handle map has been dropped already";
    case corePanic:
        return message_.c_str();
    }
    return "BridgeInternalError";
}

namespace {

template <typename Text>
Text decode_lossy(std::span<const std::uint8_t> s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    Text out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest prefix of a well-formed sequence is one replacement.
        std::size_t k = 1;
        for (; k <= need && i + k < s.size(); ++k) {
            const std::uint8_t c = s[i + k];
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
        }
        if (k == need + 1) {
            out.append(reinterpret_cast<const char*>(s.data() + i), k);
        } else {
            out += kReplacement;
        }
        i += k;
    }
    return out;
}

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> s) { return decode_lossy<std::string>(s); }

std::span<const std::uint8_t> ByteCursor::take(std::size_t n) {
    if (remaining() < n) throw BridgeInternalError(BridgeInternalError::bufferOverflow);
    const auto out = view_.subspan(static_cast<std::size_t>(offset_), n);
    offset_ += static_cast<std::int64_t>(n);
    return out;
}

std::size_t ByteCursor::checked_count(std::int32_t n) {
    if (n < 0) bridge_stop("negative length or count in a buffer from the core");
    return static_cast<std::size_t>(n);
}

void ByteWriter::writeCount(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        bridge_stop("value too large for the boundary wire format");
    writeInt(static_cast<std::int32_t>(n));
}

namespace detail {
void (*before_core_entry)() = nullptr;
}  // namespace detail

CallBuffer make_call_buffer(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        bridge_stop("value too large for a buffer of the core");
    if (detail::before_core_entry != nullptr) detail::before_core_entry();
    CallStatus status{0, {0, 0, nullptr}};
    const CallBuffer out =
        vault_platform_buffer_from_bytes(BorrowedBytes{static_cast<std::int32_t>(bytes.size()), bytes.data()}, &status);
    if (status.code != 0) bridge_stop("vault_platform_buffer_from_bytes failed");
    return out;
}

void free_call_buffer(CallBuffer buffer) {
    if (detail::before_core_entry != nullptr) detail::before_core_entry();
    CallStatus status{0, {0, 0, nullptr}};
    vault_platform_buffer_free(buffer, &status);
    if (status.code != 0) bridge_stop("vault_platform_buffer_free failed");
}

namespace detail {

std::span<const std::uint8_t> lift_view(const CallBuffer& buffer) {
    if (buffer.data == nullptr) bridge_stop("a buffer from the core without data");
    if (buffer.len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        bridge_stop("a buffer from the core too long to read");
    return {buffer.data, static_cast<std::size_t>(buffer.len)};
}

}  // namespace detail

std::string Codec<std::string>::read(ByteCursor& c) {
    const auto bytes = c.readBytes(c.readInt<std::int32_t>());
    return decode_utf8_lossy(bytes);
}

void Codec<std::string>::write(const std::string& v, ByteWriter& w) {
    w.writeCount(v.size());
    w.writeBytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

std::string Codec<std::string>::lift(CallBuffer buffer) {
    detail::BufferReturn give_back{buffer};
    if (buffer.data == nullptr) return {};
    return decode_utf8_lossy({buffer.data, static_cast<std::size_t>(buffer.len)});
}

WipedString Codec<WipedString>::read(ByteCursor& c) {
    const auto bytes = c.readBytes(c.readInt<std::int32_t>());
    return decode_lossy<WipedString>(bytes);
}

void Codec<WipedString>::write(const WipedString& v, ByteWriter& w) {
    w.writeCount(v.size());
    w.writeBytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

WipedString Codec<WipedString>::lift(CallBuffer buffer) {
    detail::BufferReturn give_back{buffer};
    if (buffer.data == nullptr) return {};
    return decode_lossy<WipedString>({buffer.data, static_cast<std::size_t>(buffer.len)});
}

CallBuffer Codec<std::string>::lower(std::string_view v) {
    return make_call_buffer({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

}  // namespace tolvek
