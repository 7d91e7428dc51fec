/*
 * Encodes and decodes the call protocol shared with the host. `Reader` consumes a byte span
 * big-endian, failing with a WireError without moving past the data on any short read except in
 * `bytes`; `Writer` appends in the same layout. CallBuffers are heap blocks counted in
 * `live_count`, wiped over their whole capacity and freed when an `OwnedBuffer` holding them is
 * destroyed. The lift functions take ownership of a buffer from the host and release it on return;
 * the lower functions make new buffers for the host, which gives them back through the exported
 * free or reserve.
 */
#include "vault-platform/src/wire.hpp"

#include <atomic>

#include <cstring>
#include <limits>
#include <new>

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-platform/src/wire_records.hpp"

namespace vault_platform::wire {

namespace {

// Counts travel as signed 32-bit values, so no length above 2^31 - 1 can be written.
constexpr std::size_t kMaxCount = std::numeric_limits<std::int32_t>::max();
// Capacities must stay below 2^63, which keeps the sums in `vault_platform_buffer_reserve` from
// overflowing.
constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 63;

std::unexpected<WireError> fail(std::string message) { return std::unexpected(WireError{std::move(message)}); }

std::unexpected<WireError> short_read(std::size_t remaining, std::size_t needed) {
    return fail("not enough bytes remaining in buffer (" + std::to_string(remaining) + " < " +
                std::to_string(needed) + ")");
}

// The first ill-formed sequence of `s`, as the text a reader reports: its
// index and the length of its maximal subpart (the longest prefix of a
// well-formed sequence), or "incomplete" when `s` ends inside such a prefix.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        // The usual UTF-8 limits on the second byte: E0 raises the floor to A0 and F0 to 90
        // against overlong forms, ED lowers the ceiling to 9F against surrogates, and F4 to 8F to
        // stop above U+10FFFF.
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
            // Continuation bytes, C0, C1 and F5 to FF can never start a sequence.
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        for (std::size_t k = 1; k <= need; ++k) {
            // The buffer ends before the sequence does: "E2 82" at the end reports "incomplete"
            // from the index of E2.
            if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const std::uint8_t c = s[i + k];
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            // `k` counts the lead plus the valid continuations before the bad byte; "E2 41"
            // reports a sequence of 1 byte.
            if (!ok) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
        }
        i += need + 1;
    }
    return std::nullopt;
}

// Every buffer that crosses the boundary must satisfy these; a null data pointer is allowed only
// for an empty buffer.
void check_buffer(const CallBuffer& b) {
    if (b.len > b.capacity) vault_core::invariant_failure("CallBuffer: len above capacity");
    if (b.capacity >= kMaxCapacity) vault_core::invariant_failure("CallBuffer: capacity of 2^63 or more");
    if (b.data == nullptr && (b.capacity != 0 || b.len != 0))
        vault_core::invariant_failure("CallBuffer: null data with a non-zero size");
}

// Relaxed order suffices because the count is only read as a total by `live_buffers` and orders no
// other memory.
std::atomic<std::int64_t> live_count{0};

std::uint8_t* allocate(std::uint64_t capacity) {
    if (capacity >= kMaxCapacity) vault_core::invariant_failure("CallBuffer: size of 2^63 or more");
    // Allocation failure ends the program through the invariant failure instead of throwing across
    // the C boundary.
    auto* p = new (std::nothrow) std::uint8_t[capacity];
    if (p == nullptr) vault_core::invariant_failure("CallBuffer: out of memory");
    live_count.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void free_buffer(const CallBuffer& b) {
    check_buffer(b);
    if (b.capacity == 0) return;  // nothing allocated; a placeholder is never touched
    // The whole capacity is zeroed, not just `len`, so bytes beyond the used length are wiped too.
    vault_core::crypto::primitives::memzero(std::span<std::uint8_t>(b.data, b.capacity));
    delete[] b.data;
    live_count.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

std::int64_t live_buffers() { return live_count.load(std::memory_order_relaxed); }

std::unexpected<WireError> invalid_enum(std::string_view enum_name, std::int32_t index) {
    return fail("Invalid " + std::string(enum_name) + " enum value: " + std::to_string(index));
}

WireError junk_left(std::size_t n) {
    return WireError{"junk data left in buffer after lifting (count: " + std::to_string(n) + ")"};
}

// ---- Reader -----------------------------------------------------------------------

WResult<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
    // Nothing is consumed on failure; on success the returned view points into the reader's bytes,
    // which must outlive it.
    if (remaining() < n) return short_read(remaining(), n);
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}

WResult<std::uint8_t> Reader::u8() {
    auto b = take(1);
    if (!b) return std::unexpected(std::move(b.error()));
    return (*b)[0];
}

WResult<std::uint32_t> Reader::u32() {
    auto b = take(4);
    if (!b) return std::unexpected(std::move(b.error()));
    std::uint32_t v = 0;
    // Most significant byte first: 00 00 01 02 reads as 258.
    for (auto x : *b) v = (v << 8) | x;
    return v;
}

WResult<std::uint64_t> Reader::u64() {
    auto b = take(8);
    if (!b) return std::unexpected(std::move(b.error()));
    std::uint64_t v = 0;
    for (auto x : *b) v = (v << 8) | x;
    return v;
}

WResult<std::int32_t> Reader::i32() {
    auto v = u32();
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::int32_t>(*v);
}

WResult<bool> Reader::boolean() {
    auto b = u8();
    if (!b) return std::unexpected(std::move(b.error()));
    if (*b > 1) return fail("unexpected byte for Boolean");
    return *b == 1;
}

WResult<bool> Reader::tag() {
    auto b = u8();
    if (!b) return std::unexpected(std::move(b.error()));
    if (*b > 1) return fail("unexpected tag byte for Option");
    return *b == 1;
}

WResult<std::size_t> Reader::count() {
    auto v = i32();
    if (!v) return std::unexpected(std::move(v.error()));
    // A negative count such as FF FF FF FF (-1) is rejected before it could become a huge size.
    if (*v < 0) return fail("out of range integral type conversion attempted");
    return static_cast<std::size_t>(*v);
}

WResult<std::string> Reader::text() {
    auto n = count();
    if (!n) return std::unexpected(std::move(n.error()));
    // The text is validated as UTF-8 before any string is built, so invalid text is never copied.
    auto b = take(*n);  // the whole text at once
    if (!b) return std::unexpected(std::move(b.error()));
    if (auto e = utf8_error(*b)) return fail(std::move(*e));
    return std::string(b->begin(), b->end());
}

WResult<Bytes> Reader::bytes() {
    auto n = count();
    if (!n) return std::unexpected(std::move(n.error()));
    // Read as a list of bytes: a short string fails at its first missing byte.
    if (remaining() < *n) {
        // The reader is left at the end and reports 0 remaining against 1 needed, the failure of
        // reading the first missing byte.
        pos_ = bytes_.size();
        return short_read(0, 1);
    }
    auto b = take(*n);
    return Bytes(b->begin(), b->end());
}

// ---- Writer -----------------------------------------------------------------------

void Writer::u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Writer::count(std::size_t n) {
    // A larger length cannot be represented as a wire count, so it ends the program rather than
    // write a wrong prefix.
    if (n > kMaxCount) vault_core::invariant_failure("wire: length or count above 2^31 - 1");
    u32(static_cast<std::uint32_t>(n));
}

void Writer::text(std::string_view s) {
    count(s.size());
    // The raw bytes follow the count with no UTF-8 check on the way out.
    out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::bytes(std::span<const std::uint8_t> b) {
    count(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
}

// Copies the written bytes into a new buffer; the writer keeps its own copy.
CallBuffer Writer::into_call_buffer() const { return make_buffer(view()); }

// ---- buffers ----------------------------------------------------------------------

OwnedBuffer::OwnedBuffer(CallBuffer b) : b_(b) { check_buffer(b_); }

OwnedBuffer::~OwnedBuffer() { free_buffer(b_); }

// The self-check keeps a buffer from being freed and then kept; the source is left empty so its
// destructor frees nothing.
OwnedBuffer& OwnedBuffer::operator=(OwnedBuffer&& o) noexcept {
    if (this != &o) {
        free_buffer(b_);
        b_ = std::exchange(o.b_, CallBuffer{0, 0, nullptr});
    }
    return *this;
}

std::span<const std::uint8_t> OwnedBuffer::bytes() const {
    // An empty buffer gives an empty span even when its data pointer is null.
    if (b_.len == 0) return {};
    return {b_.data, static_cast<std::size_t>(b_.len)};
}

CallBuffer make_buffer(std::span<const std::uint8_t> bytes) {
    // Empty input allocates nothing, so the live count is unchanged.
    if (bytes.empty()) return CallBuffer{0, 0, nullptr};
    CallBuffer b{bytes.size(), bytes.size(), allocate(bytes.size())};
    std::memcpy(b.data, bytes.data(), bytes.size());
    return b;
}

std::string lift_text(CallBuffer buffer) {
    // The host's buffer is owned from here and wiped and freed when `owned` goes out of scope,
    // after the copy.
    OwnedBuffer owned(buffer);
    auto b = owned.bytes();
    return std::string(b.begin(), b.end());
}

SecureText lift_secret_text(CallBuffer buffer) {
    OwnedBuffer owned(buffer);
    auto b = owned.bytes();
    // The bytes are not checked as UTF-8 here; the source buffer is wiped on return.
    return SecureText::from_text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

WResult<SecureBuf> lift_secret_bytes(CallBuffer buffer) {
    OwnedBuffer owned(buffer);
    Reader r(owned.bytes());
    auto n = r.count();
    if (!n) return std::unexpected(std::move(n.error()));
    // Matches `Reader::bytes`: too few bytes after the count report 0 remaining against 1 needed.
    if (r.remaining() < *n) return short_read(0, 1);
    // Extra bytes are rejected: a count of 2 followed by 3 bytes reports junk count 1.
    if (r.remaining() != *n) return std::unexpected(junk_left(r.remaining() - *n));
    // Skips the 4-byte count; after the checks above, exactly the counted bytes remain.
    return SecureBuf::from_bytes(owned.bytes().subspan(4));
}

WResult<bool> lift_bool(std::int8_t value) {
    if (value == 0) return false;
    if (value == 1) return true;
    return fail("unexpected byte for Boolean");
}

CallBuffer lower_text(std::string_view text) {
    return make_buffer({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

CallBuffer lower_secret(const std::optional<SecureBuf>& value) {
    Writer w;
    // An option tag, then the counted bytes: a 2-byte secret gives 01 00 00 00 02 and the two
    // bytes, 7 in all; absent gives the single byte 00.
    w.u8(value ? 1 : 0);
    if (value) w.bytes(value->bytes());
    return w.into_call_buffer();
}

std::string arg_failure_message(std::string_view arg_name, const WireError& e) {
    return "Failed to convert arg '" + std::string(arg_name) + "':\n" + e.message;
}

void set_call_error(CallStatus* status, const PlatformError& e) {
    // A PlatformError travels as an expected error, encoded with `lower`; argument conversion
    // failures use the unexpected code below.
    status->code = VAULT_CALL_ERROR;
    status->error_buffer = lower(e);
}

void set_arg_failure(CallStatus* status, std::string_view arg_name, const WireError& e) {
    status->code = VAULT_CALL_UNEXPECTED;
    status->error_buffer = lower_text(arg_failure_message(arg_name, e));
}

}  // namespace vault_platform::wire

// ---- the exported buffer and version functions ------------------------------------

using vault_platform::wire::OwnedBuffer;

extern "C" {

CallBuffer vault_platform_buffer_alloc(uint64_t size, CallStatus* /*status*/) {
    // The status argument is never written; an empty request allocates nothing and returns the
    // empty buffer.
    if (size == 0) return CallBuffer{0, 0, nullptr};
    auto* p = vault_platform::wire::allocate(size);
    // Zero-filled so the host never reads leftover heap contents.
    std::memset(p, 0, size);
    return CallBuffer{size, size, p};
}

CallBuffer vault_platform_buffer_from_bytes(BorrowedBytes bytes, CallStatus* /*status*/) {
    // A negative or null-with-length input ends the program rather than being read.
    if (bytes.len < 0) vault_core::invariant_failure("BorrowedBytes: negative len");
    if (bytes.data == nullptr && bytes.len != 0) vault_core::invariant_failure("BorrowedBytes: null data");
    if (bytes.len == 0) return CallBuffer{0, 0, nullptr};
    return vault_platform::wire::make_buffer({bytes.data, static_cast<std::size_t>(bytes.len)});
}

// The temporary owner wipes and frees the buffer as it is destroyed; the buffer must not be used
// afterwards.
void vault_platform_buffer_free(CallBuffer buffer, CallStatus* /*status*/) { OwnedBuffer owned(buffer); }

CallBuffer vault_platform_buffer_reserve(CallBuffer buffer, uint64_t additional, CallStatus* /*status*/) {
    vault_platform::wire::check_buffer(buffer);
    // Enough room already: the same buffer comes back untouched.
    if (buffer.capacity - buffer.len >= additional) return buffer;
    // Written as a subtraction so the check itself cannot overflow; with `len` below 2^63 the
    // right side is positive.
    if (additional >= vault_platform::wire::kMaxCapacity - buffer.len)
        vault_core::invariant_failure("CallBuffer: size of 2^63 or more");
    const std::uint64_t needed = buffer.len + additional;
    // Grows at least to double: capacity 10, len 8, additional 5 needs 13 and gets 20.
    std::uint64_t capacity = std::max<std::uint64_t>(needed, buffer.capacity * 2);
    // When doubling would reach 2^63, only the exact need is allocated, which the check above
    // keeps below the limit.
    if (capacity >= vault_platform::wire::kMaxCapacity) capacity = needed;
    CallBuffer grown{capacity, buffer.len, vault_platform::wire::allocate(capacity)};
    if (buffer.len != 0) std::memcpy(grown.data, buffer.data, buffer.len);
    // The old buffer is released only after the copy, so the caller must use the returned buffer
    // from here on.
    OwnedBuffer old(buffer);  // wiped and released
    return grown;
}

uint32_t vault_platform_contract_version(void) { return VAULT_PLATFORM_CONTRACT_VERSION; }

}  // extern "C"
