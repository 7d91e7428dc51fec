/*
 * Table-driven tests of the platform's base types: UUID text parsing and formatting, the
 * conversion of core errors to PlatformError and its text form, and the SecureBuf and SecureText
 * holders. Each table row pairs an input with either the expected value in hex or the exact E_ARG
 * detail, and SCOPED_TRACE names the row that fails. The tests go through public calls only and
 * share no state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/secure.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Exactly one of hex and detail should be set: the loop takes the success branch when hex is
// present and otherwise reads detail.
struct ParseCase {
    const char* name;
    std::string text;
    std::optional<std::string> hex;     // the 16 bytes on success
    std::optional<std::string> detail;  // the E_ARG detail on failure
};

// The rows pin the order of the parser's checks: byte length and hyphen positions yield "uuid:
// formato" before any digit is judged. Only 36 bytes with hyphens in place reach the hex check, so
// é plus 35 characters (37 bytes) fails on format while é plus 34 characters (36 bytes) fails on
// hex.
TEST(Uuid, ParseTable) {
    const std::vector<ParseCase> cases = {
        {"zeros", "00000000-0000-0000-0000-000000000000", "00000000000000000000000000000000", {}},
        {"lower", "0123abcd-4567-89ef-0123-456789abcdef", "0123abcd456789ef0123456789abcdef", {}},
        {"upper", "0123ABCD-4567-89EF-0123-456789ABCDEF", "0123abcd456789ef0123456789abcdef", {}},
        {"mixed", "fFfFfFfF-0000-0000-0000-00000000000a", "ffffffff00000000000000000000000a", {}},
        {"empty", "", {}, "uuid: formato"},
        {"35 chars", "00000000-0000-0000-0000-00000000000", {}, "uuid: formato"},
        {"37 chars", "00000000-0000-0000-0000-0000000000000", {}, "uuid: formato"},
        {"first hyphen at 9", "000000000-000-0000-0000-000000000000", {}, "uuid: formato"},
        {"no hyphens", "000000000000000000000000000000000000", {}, "uuid: formato"},
        // 36 characters but 37 bytes: the length counts bytes.
        {"36 chars with multi-byte", "\xc3\xa9""0000000-0000-0000-0000-000000000000", {}, "uuid: formato"},
        // 36 bytes whose first two are one character: hyphens in place, not hex.
        {"36 bytes with multi-byte", "\xc3\xa9""000000-0000-0000-0000-000000000000", {}, "uuid: hex"},
        {"g in a digit", "0000000g-0000-0000-0000-000000000000", {}, "uuid: hex"},
        {"extra hyphen", "00000000-0000-0000-0000-0000-0000000", {}, "uuid: hex"},
        {"space", "00000000-0000-0000-0000-00000000000 ", {}, "uuid: hex"},
        {"braces", "{0000000-0000-0000-0000-00000000000}", {}, "uuid: hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = uuid::parse(c.text);
        if (c.hex) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(to_hex(*r), *c.hex);
        } else {
            ASSERT_FALSE(r.has_value());
            // The whole PlatformError is compared, code and detail, so a changed message text
            // fails the row.
            EXPECT_EQ(r.error(), PlatformError("E_ARG", *c.detail));
        }
    }
}

// Parsing upper-case text and formatting it again gives lower case, so parse then format
// normalises case.
TEST(Uuid, FormatIsLowerCaseGroupsAndNormalisesParsedText) {
    vault_core::Id zero{};
    EXPECT_EQ(uuid::format(zero), "00000000-0000-0000-0000-000000000000");

    auto bytes = from_hex("0123abcd456789ef0123456789abcdef");
    vault_core::Id id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    EXPECT_EQ(uuid::format(id), "0123abcd-4567-89ef-0123-456789abcdef");

    auto parsed = uuid::parse("0123ABCD-4567-89EF-0123-456789ABCDEF");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(uuid::format(*parsed), "0123abcd-4567-89ef-0123-456789abcdef");
}

// An absent text succeeds with no value, but an empty string is present and fails exactly as parse
// does.
TEST(Uuid, ParseOpt) {
    auto absent = uuid::parse_opt(std::nullopt);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());

    auto empty = uuid::parse_opt(std::string());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), PlatformError("E_ARG", "uuid: formato"));

    auto bad = uuid::parse_opt(std::string("0000000x-0000-0000-0000-000000000000"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), PlatformError("E_ARG", "uuid: hex"));

    auto ok = uuid::parse_opt(std::string("00000000-0000-0000-0000-000000000001"));
    ASSERT_TRUE(ok && ok->has_value());
    // Text order is byte order: the final hex pair 01 lands at index 15.
    EXPECT_EQ((**ok)[15], 1);
}

// Converting VaultError::Arg gives E_ARG with the fixed detail "vault-core"; to_string and
// operator<< both join code and detail with ": ".
TEST(PlatformErrorTest, FromVaultErrorAndTextForm) {
    auto e = PlatformError::from(vault_core::VaultError::Arg);
    EXPECT_EQ(e.code, "E_ARG");
    EXPECT_EQ(e.detail, "vault-core");
    EXPECT_EQ(e.to_string(), "E_ARG: vault-core");
    std::ostringstream os;
    os << e;
    EXPECT_EQ(os.str(), "E_ARG: vault-core");

    // The recovery-code detail does not cross.
    auto cr = PlatformError::from(vault_core::VaultError::cr_format(vault_core::CrFormatDetail::length(7)));
    // A length-7 format detail still collapses to E_CR_FORMAT with the same fixed detail.
    EXPECT_EQ(cr, PlatformError("E_CR_FORMAT", "vault-core"));

    EXPECT_EQ(PlatformError("E_SESSION", "session handle inválido").to_string(), "E_SESSION: session handle inválido");
}

// Bytes 00 to 09, so each index equals its byte value and slice results can be read off directly.
SecureBuf ten_bytes() { return SecureBuf::from_bytes(from_hex("00010203040506070809")); }

TEST(SecureBufTest, ConversionsAndErrors) {
    struct SliceCase {
        std::size_t start, end;
        std::optional<std::string> hex;  // nullopt: "secure buffer: rango"
    };
    // Ranges are half-open: start equal to end gives empty, even at 10; start above end or end
    // past 10 fails. Example: 2..5 gives 02 03 04.
    const std::vector<SliceCase> slices = {
        {0, 0, ""},        {3, 3, ""},   {10, 10, ""}, {0, 10, "00010203040506070809"},
        {2, 5, "020304"},  {4, 3, {}},   {0, 11, {}},  {11, 11, {}},
    };
    auto buf = ten_bytes();
    for (const auto& c : slices) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        auto r = buf.slice_to_secret(c.start, c.end);
        if (c.hex) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(to_hex(r->span()), *c.hex);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), PlatformError("E_ARG", "secure buffer: rango"));
        }
    }
    EXPECT_EQ(buf.size(), 10u);  // a failing call changes nothing

    // to_secret_exact accepts only the buffer's own length; 0, 9 and 11 all fail with the
    // "longitud" detail.
    auto exact = buf.to_secret_exact(10);
    ASSERT_TRUE(exact);
    EXPECT_EQ(to_hex(exact->span()), "00010203040506070809");
    for (std::size_t wrong : {0u, 9u, 11u}) {
        auto r = buf.to_secret_exact(wrong);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_ARG", "secure buffer: longitud"));
    }

    // to_key32 needs exactly 32 bytes; 0, 31 and 33 fail with the generic core detail, not a
    // secure-buffer one.
    for (std::size_t len : {0u, 31u, 33u}) {
        auto r = SecureBuf::from_bytes(Bytes(len, 7)).to_key32();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_ARG", "vault-core"));
    }
    Bytes key_bytes(32);
    for (std::size_t i = 0; i < 32; ++i) key_bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto key = SecureBuf::from_bytes(key_bytes).to_key32();
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->ct_eq(key_bytes));
}

TEST(SecureBufTest, CopiesFromGuardedHoldersAndHandsOver) {
    auto key = vault_core::Key32::random();
    auto from_key = SecureBuf::from_key32(key);
    EXPECT_TRUE(key.ct_eq(from_key.bytes()));

    auto secret = vault_core::SecretBytes::from_slice(from_hex("cafe"));
    auto from_secret = SecureBuf::from_secret(secret);
    EXPECT_EQ(to_hex(from_secret.bytes()), "cafe");

    // Growth keeps the content (the old block is wiped, not the data).
    from_secret.append(Bytes(1000, 0x11));
    // Append grows the buffer to 2 + 1000 = 1002 bytes with the first byte 0xca still in place and
    // 0x11 last.
    EXPECT_EQ(from_secret.size(), 1002u);
    EXPECT_EQ(from_secret.bytes()[0], 0xca);
    EXPECT_EQ(from_secret.bytes()[1001], 0x11);

    // into_vec_for_native hands all 1002 bytes over and leaves the buffer empty.
    auto native = from_secret.into_vec_for_native();
    EXPECT_EQ(native.size(), 1002u);
    EXPECT_TRUE(from_secret.empty());

    auto moved = std::move(from_key);
    EXPECT_EQ(moved.size(), 32u);
    EXPECT_TRUE(from_key.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
}

// Both the stream and debug forms print only the length: 32 for the key, 14 for the recovery text.
TEST(SecureBufTest, DebugFormsShowOnlyLengths) {
    Bytes key_bytes(32, 0xAB);
    auto buf = SecureBuf::from_bytes(key_bytes);
    std::ostringstream os;
    os << buf;
    EXPECT_EQ(os.str(), "SecureBuf(len=32)");
    EXPECT_EQ(buf.debug(), "SecureBuf(len=32)");

    auto text = SecureText::from_text("ABCD-EFGH-JKMN");
    EXPECT_EQ(text.view(), "ABCD-EFGH-JKMN");
    std::ostringstream ts;
    ts << text;
    EXPECT_EQ(ts.str(), "SecureText(len=14)");
}

}  // namespace
}  // namespace vault_platform
