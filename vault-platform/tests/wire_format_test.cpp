// The core's reader and writer of the boundary wire format, the status
// messages a host sees for an argument it sent wrong, and the buffer and
// version functions.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/src/wire_records.hpp"

namespace vault_platform::wire {
namespace {

using vault_test::from_hex;
using vault_test::to_hex;

// Reads the status's error buffer as text of exactly len bytes; it has no terminator.
std::string status_message(const CallStatus& st) {
    return std::string(reinterpret_cast<const char*>(st.error_buffer.data), st.error_buffer.len);
}

Bytes hex(std::string_view h) { return from_hex(h); }

// A reading failure of `T` from `bytes`, as the text after the argument line.
template <typename T>
std::string failure(const Bytes& bytes) {
    // A value that reads successfully gives "<read>", so a case that should fail shows up as a
    // mismatch and not as a crash.
    auto v = lift_bytes<T>(bytes);
    if (v) return "<read>";
    return v.error().message;
}

// Integers are big-endian; lengths and counts are 4-byte signed values, so ffffffff is -1 and
// 80000000 is the most negative value. Each message gives the bytes remaining against the bytes
// needed.
TEST(WireFormat, ReadingFailuresCarryTheExactTexts) {
    struct Case {
        const char* what;
        std::string got;
        std::string want;
    };
    // Byte strings are read one byte at a time (count 5 with 2 bytes fails at the third byte with
    // 0 < 1), while text needs its whole length at once (2 < 5). A huge list count fails only when
    // its first element runs out of bytes.
    const Case cases[] = {
        {"u64 cut 3 bytes in", failure<std::uint64_t>(hex("000000")),
         "not enough bytes remaining in buffer (3 < 8)"},
        {"empty u32", failure<std::uint32_t>({}), "not enough bytes remaining in buffer (0 < 4)"},
        {"short byte string", failure<Bytes>(hex("00000005aabb")), "not enough bytes remaining in buffer (0 < 1)"},
        {"short text needs it all at once", failure<std::string>(hex("000000056162")),
         "not enough bytes remaining in buffer (2 < 5)"},
        {"negative text length", failure<std::string>(hex("ffffffff")),
         "out of range integral type conversion attempted"},
        {"negative byte-string count", failure<Bytes>(hex("80000000")),
         "out of range integral type conversion attempted"},
        {"negative list count", failure<std::vector<DocBlob>>(hex("fffffffe")),
         "out of range integral type conversion attempted"},
        {"bool byte 2", failure<bool>(hex("02")), "unexpected byte for Boolean"},
        {"option tag 2", failure<std::optional<std::string>>(hex("02")), "unexpected tag byte for Option"},
        {"RoleOut 0", failure<RoleOut>(hex("00000000")), "Invalid RoleOut enum value: 0"},
        {"RoleOut 4", failure<RoleOut>(hex("00000004")), "Invalid RoleOut enum value: 4"},
        {"RoleOut read signed", failure<RoleOut>(hex("ffffffff")), "Invalid RoleOut enum value: -1"},
        {"RotationReasonOut 3", failure<RotationReasonOut>(hex("00000003")),
         "Invalid RotationReasonOut enum value: 3"},
        {"CachedDocState 0", failure<CachedDocState>(hex("00000000")), "Invalid CachedDocState enum value: 0"},
        {"PlatformError 2", failure<PlatformError>(hex("00000002")), "Invalid PlatformError enum value: 2"},
        {"one byte left over", failure<std::uint32_t>(hex("0000000100")),
         "junk data left in buffer after lifting (count: 1)"},
        {"huge list count on few bytes", failure<std::vector<RotationRow>>(hex("7fffffff")),
         "not enough bytes remaining in buffer (0 < 4)"},
        {"huge byte-string count", failure<Bytes>(hex("7fffffff01")), "not enough bytes remaining in buffer (0 < 1)"},
        {"huge text length", failure<std::string>(hex("7fffffff61")),
         "not enough bytes remaining in buffer (1 < 2147483647)"},
    };
    // Each result is compared with its full expected text, so any change in a message's wording
    // shows up here.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Only the longest valid prefix of a broken sequence counts: e2 82 starts a 3-byte sequence and 28
// breaks it, giving 2 bytes; c0, a surrogate ed a0 and f4 90 above U+10FFFF are wrong from the
// second byte on, giving 1.
TEST(WireFormat, InvalidUtf8IsRefusedWithIndexAndMaximalSubpart) {
    struct Case {
        const char* text_hex;
        const char* want;
    };
    const Case cases[] = {
        {"61ff", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"c0af", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong lead
        {"c328", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"6162e228a1", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"e2822878", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"e080af", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong 3-byte
        {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
        {"f0908028", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"f4908080", "invalid utf-8 sequence of 1 bytes from index 0"},    // above U+10FFFF
        {"f5808080", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"c3a961e282", "incomplete utf-8 byte sequence from index 3"},
        {"f09f94", "incomplete utf-8 byte sequence from index 0"},
        {"c3", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        const Bytes body = hex(c.text_hex);
        Writer w;
        // bytes() writes the same length prefix as text() would, so unchecked bytes reach the text
        // reader.
        w.bytes(body);  // same prefix as a text of these bytes
        EXPECT_EQ(failure<std::string>(Bytes(w.view().begin(), w.view().end())), c.want) << c.text_hex;
    }
    Writer ok;
    // Valid two- and four-byte sequences must come back unchanged.
    ok.text("T1 \xC3\xA1\xF0\x9F\x94\x91");
    auto v = lift_bytes<std::string>(Bytes(ok.view().begin(), ok.view().end()));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "T1 \xC3\xA1\xF0\x9F\x94\x91");
}

// Enum and variant cases are written as 4-byte indexes that start at 1; optionals use a 1-byte
// tag, 00 for absent and 01 for present.
TEST(WireFormat, EmptyValuesAndEnumCasesHaveTheirFixedBytes) {
    struct Case {
        const char* what;
        CallBuffer buffer;
        const char* want;
    };
    std::vector<Case> cases = {
        {"empty text", lower(std::string()), "00000000"},
        {"absent optional", lower(std::optional<std::string>()), "00"},
        {"present empty text", lower(std::optional<std::string>("")), "0100000000"},
        {"empty list", lower(std::vector<DocBlob>()), "00000000"},
        {"u32 1", lower(std::uint32_t{1}), "00000001"},
        {"u64 1", lower(std::uint64_t{1}), "0000000000000001"},
        {"SessionState Locked", lower(SessionState::Locked), "00000002"},
        {"Retry with 2 left", lower(RecoveryConfirmOutcome::retry(2)), "0000000202"},
        {"Confirmed", lower(RecoveryConfirmOutcome::confirmed()), "00000001"},
        {"Compromise", lower(RotationReasonOut::Compromise), "00000002"},
        {"Viewer", lower(RoleOut::Viewer), "00000003"},
        {"Connected", lower(ProfileKindOut::Connected), "00000004"},
        {"Wait", lower(PendingPersonaAction::Wait), "00000005"},
        {"PurgeDue", lower(CachedDocState::PurgeDue), "00000003"},
    };
    for (auto& c : cases) {
        // Takes over the buffer so it is freed when the loop step ends.
        OwnedBuffer owned(c.buffer);
        EXPECT_EQ(to_hex(owned.bytes()), c.want) << c.what;
    }
}

// Variant index 1, then the code and the message, each as a 4-byte length and its bytes. "session
// handle inválido" has 23 characters, but á takes two bytes, so its length is 0x18 = 24.
TEST(WireFormat, PlatformErrorEncodesAsItsSingleCase) {
    OwnedBuffer b(lower(PlatformError("E_SESSION", "session handle inválido")));
    const std::string want = "00000001" "00000009" + to_hex(vault_test::bytes_of("E_SESSION")) + "00000018" +
                             to_hex(vault_test::bytes_of("session handle inválido"));
    EXPECT_EQ(to_hex(b.bytes()), want);
    auto back = lift_bytes<PlatformError>(Bytes(b.bytes().begin(), b.bytes().end()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, PlatformError("E_SESSION", "session handle inválido"));
}

TEST(WireFormat, StatusMessagesNameTheArgument) {
    // A record argument named req with one extra byte.
    Writer w;
    write_value(w, SessionOpened{1, "u", "d", 2, 3});
    // One extra byte after a complete record.
    w.u8(0);
    auto req = lift<SessionOpened>(w.into_call_buffer());
    ASSERT_FALSE(req.has_value());
    CallStatus st{0, {0, 0, nullptr}};
    // Prefixes the reading error with the argument's name and sets code 2.
    set_arg_failure(&st, "req", req.error());
    EXPECT_EQ(st.code, 2);
    EXPECT_EQ(status_message(st), "Failed to convert arg 'req':\njunk data left in buffer after lifting (count: 1)");
    // Frees the error buffer at once, since the temporary is destroyed at the end of the
    // statement.
    OwnedBuffer(st.error_buffer);

    // A top-level boolean of 2.
    auto flag = lift_bool(2);
    ASSERT_FALSE(flag.has_value());
    CallStatus st2{0, {0, 0, nullptr}};
    set_arg_failure(&st2, "dek_rotate_required", flag.error());
    EXPECT_EQ(status_message(st2), "Failed to convert arg 'dek_rotate_required':\nunexpected byte for Boolean");
    OwnedBuffer(st2.error_buffer);
    EXPECT_EQ(lift_bool(0), false);
    EXPECT_EQ(lift_bool(1), true);

    // A call error carries the encoded PlatformError.
    CallStatus st3{0, {0, 0, nullptr}};
    // A call error sets code 1 and carries the encoded PlatformError instead of a text message.
    set_call_error(&st3, PlatformError("E_ARG", "map"));
    EXPECT_EQ(st3.code, 1);
    OwnedBuffer err(st3.error_buffer);
    EXPECT_EQ(to_hex(err.bytes()), "00000001" "00000005" + to_hex(vault_test::bytes_of("E_ARG")) + "00000003" +
                                       to_hex(vault_test::bytes_of("map")));
}

TEST(WireFormat, TopLevelTextAndSecretsTakeTheirOwnForms) {
    // Top-level text is raw and taken without a UTF-8 check; empty may be null.
    EXPECT_EQ(lift_text(CallBuffer{0, 0, nullptr}), "");
    const Bytes raw = {'a', 0xFF, 'b'};
    // The 0xFF byte passes, because top-level text is not checked as UTF-8.
    EXPECT_EQ(lift_text(make_buffer(raw)), std::string("a\xFF" "b"));
    // Top-level text is written raw, without a length prefix.
    OwnedBuffer t(lower_text("abc"));
    EXPECT_EQ(to_hex(t.bytes()), "616263");

    // Secrets are read in the length-prefixed form; lower() writes 00000020 before the 32 bytes.
    auto key = lift_secret_bytes(lower(Bytes(32, 7)));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);
    // The count says 2, but only 1 byte follows.
    EXPECT_FALSE(lift_secret_bytes(make_buffer(hex("0000000201"))).has_value());
    // The count says 1, but 2 bytes follow, leaving one over.
    EXPECT_FALSE(lift_secret_bytes(make_buffer(hex("000000010102"))).has_value());
    EXPECT_EQ(lift_secret_text(lower_text("T1-ABCD")).view(), "T1-ABCD");

    // Optional secrets use the option form: 00 when absent, or 01 followed by the length and the
    // bytes.
    OwnedBuffer none(lower_secret(std::nullopt));
    EXPECT_EQ(to_hex(none.bytes()), "00");
    OwnedBuffer some(lower_secret(SecureBuf::from_bytes(hex("aabb"))));
    EXPECT_EQ(to_hex(some.bytes()), "0100000002aabb");
}

TEST(WireFormat, BufferFunctions) {
    CallStatus st{0, {0, 0, nullptr}};
    CallBuffer empty = vault_platform_buffer_alloc(0, &st);
    EXPECT_EQ(empty.capacity, 0u);
    EXPECT_EQ(empty.len, 0u);
    vault_platform_buffer_free(empty, &st);

    // A new buffer of 5 has len 5, and every byte is zero.
    CallBuffer five = vault_platform_buffer_alloc(5, &st);
    ASSERT_EQ(five.capacity, 5u);
    ASSERT_EQ(five.len, 5u);
    EXPECT_EQ(to_hex({five.data, 5}), "0000000000");

    // Enough room: the very same buffer.
    CallBuffer same = vault_platform_buffer_reserve(five, 0, &st);
    EXPECT_EQ(same.data, five.data);
    EXPECT_EQ(same.capacity, 5u);
    std::memcpy(same.data, "hello", 5);
    // The additional amount is counted beyond len, so capacity must reach at least 5 + 100, with
    // the old bytes kept.
    CallBuffer grown = vault_platform_buffer_reserve(same, 100, &st);
    EXPECT_EQ(grown.len, 5u);
    EXPECT_GE(grown.capacity, 105u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown.data), 5), "hello");
    vault_platform_buffer_free(grown, &st);

    // Empty input gives a buffer with no memory at all.
    CallBuffer none = vault_platform_buffer_from_bytes(BorrowedBytes{0, nullptr}, &st);
    EXPECT_EQ(none.capacity, 0u);
    EXPECT_EQ(none.data, nullptr);
    const std::uint8_t src[] = {1, 2, 3};
    CallBuffer copy = vault_platform_buffer_from_bytes(BorrowedBytes{3, src}, &st);
    EXPECT_EQ(copy.len, 3u);
    // The bytes are copied into new memory, never aliased.
    EXPECT_NE(copy.data, src);
    EXPECT_EQ(to_hex({copy.data, 3}), "010203");
    vault_platform_buffer_free(copy, &st);

    // A placeholder pointer in an empty buffer is never touched.
    std::uint8_t placeholder = 0;
    // With capacity 0 the pointer is ignored, so a stack address is fine.
    vault_platform_buffer_free(CallBuffer{0, 0, &placeholder}, &st);

    // The buffer functions never write their status.
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(st.error_buffer.data, nullptr);
    // The contract version this core reports, which a host checks against its own.
    EXPECT_EQ(vault_platform_contract_version(), 30u);
}

TEST(WireFormatDeathTest, BrokenBuffersEndTheProcess) {
    std::uint8_t byte = 0;
    // A len above capacity, null data with nonzero capacity, a negative length and a request of
    // 2^63 bytes each abort with a message; the caret is escaped for the death-test regex.
    EXPECT_DEATH(vault_platform_buffer_free(CallBuffer{1, 2, &byte}, nullptr), "len above capacity");
    EXPECT_DEATH(vault_platform_buffer_free(CallBuffer{4, 0, nullptr}, nullptr), "null data");
    EXPECT_DEATH(vault_platform_buffer_from_bytes(BorrowedBytes{-1, &byte}, nullptr), "negative len");
    EXPECT_DEATH(vault_platform_buffer_alloc(std::uint64_t{1} << 63, nullptr), "2\\^63");
}

}  // namespace
}  // namespace vault_platform::wire

namespace vault_platform::wire {
namespace {

// The checksum list macro is expanded once into an array, which pins both the count and the order
// of the exported functions.
TEST(Contract, ChecksumsCoverEveryFunctionOnce) {
    struct Entry {
        const char* name;
        std::uint16_t value;
    };
// Each entry of the list becomes an Entry with its name turned into a string.
#define VAULT_TEST_ENTRY(name, value) Entry{#name, value},
    const Entry entries[] = {VAULT_PLATFORM_CHECKSUMS(VAULT_TEST_ENTRY)};
#undef VAULT_TEST_ENTRY
    ASSERT_EQ(std::size(entries), 101u);
    EXPECT_EQ(VAULT_PLATFORM_CHECKSUM_COUNT, 101);
    // Spot-checks the first, middle and last positions, so a function inserted or moved elsewhere
    // is caught.
    EXPECT_STREQ(entries[0].name, "vault_platform_checksum_constructor_vaultplatform_new");
    EXPECT_STREQ(entries[1].name, "vault_platform_checksum_method_vaultplatform_prepared_abort");
    EXPECT_STREQ(entries[80].name, "vault_platform_checksum_method_platformstore_has_cc");
    EXPECT_STREQ(entries[100].name, "vault_platform_checksum_method_nativeinviteshare_present");
    // The compile-time constant and the exported function must agree.
    EXPECT_EQ(VAULT_PLATFORM_CONTRACT_VERSION, vault_platform_contract_version());
}

}  // namespace
}  // namespace vault_platform::wire
