/*
 * Checks the error, role and invariant helpers declared in error.hpp against expectations written
 * out by hand in the test. A hand-kept list of the published error codes is walked by index,
 * casting each index to VaultError::Case, so the list's order must match the enumeration exactly.
 * Each case's code, case name and code lookup must round-trip. A table of named constants pins
 * down the code and diagnostic text, including the detail a CR-format error carries. Role codes
 * and the process-ending invariant helpers are checked last.
 */
#include "vault-core/src/error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

namespace vault_core {
namespace {

// The published list, in enumeration order; written out independently of the
// table the library is built from, so a dropped, added or misspelt case fails.
constexpr std::array<const char*, 188> kPublished = {
    "E_ACCOUNT_DELETED", "E_ACCOUNT_STATE", "E_ACTIVATION_CHALLENGE", "E_ACTIVATION_PROOF", "E_AEAD_AUTH", "E_ARG",
    "E_AUTH", "E_BIOMETRIC_CANCELLED", "E_BIOMETRIC_CHANGED", "E_BIOMETRIC_LOCKOUT", "E_BLOB_AUTH", "E_BLOB_TOO_LARGE",
    "E_BLOB_TYPE", "E_BOOTSTRAP_DONE", "E_BOOTSTRAP_STATE", "E_CANON_BOOL", "E_CANON_DOMAIN", "E_CANON_ENUM",
    "E_CANON_OPT", "E_CANON_ORDER", "E_CANON_TRAILING", "E_CANON_TRUNCATED", "E_CANON_UTF8", "E_CANON_VERSION",
    "E_CONSENT_INVITATION", "E_CONSENT_MISMATCH", "E_CONSENT_PENDING", "E_CR_CHECKSUM", "E_CR_CONFIRM_FAILED", "E_CR_MISMATCH",
    "E_CR_NO_WRAP", "E_CR_VERSION", "E_DEK_WRAP_AUTH", "E_DEK_WRAP_VERSION", "E_DEL_ALREADY", "E_DEL_FAMILY_HAS_ADULTS",
    "E_DEL_FAMILY_MULTI_ADMIN", "E_DEL_NOT_PENDING", "E_DEL_TOO_LATE", "E_DEV_LIMIT", "E_DEVAUTH_CANCELLED", "E_DEVAUTH_CC_INVALID",
    "E_DEVAUTH_CODE", "E_DEVAUTH_COMMIT", "E_DEVAUTH_CONSUMED", "E_DEVAUTH_CONTEXT", "E_DEVAUTH_DUP", "E_DEVAUTH_EXPIRED",
    "E_DEVAUTH_IN_PROGRESS", "E_DEVAUTH_NOT_FOUND", "E_DEVAUTH_REPLAY", "E_DEVAUTH_SIG", "E_DEVICE_REVOKED", "E_DEVICE_STATE",
    "E_DOC_REKEY_PENDING", "E_DOC_ROTATE_REQUIRED", "E_ENV_LENGTH", "E_ENV_MAGIC", "E_ENV_TOO_LARGE", "E_ENV_TYPE",
    "E_ENV_VERSION", "E_ENV_VERSION_FUTURE", "E_EXPORT_BLOB_AUTH", "E_EXPORT_BLOB_LEN", "E_EXPORT_CANCELLED", "E_EXPORT_HEADER_MISMATCH",
    "E_EXPORT_KEY_MISMATCH", "E_EXPORT_LOCKED", "E_EXPORT_MANIFEST_LEN", "E_EXPORT_MANIFEST_SCHEMA", "E_EXPORT_NO_SPACE", "E_EXPORT_SOURCE_CORRUPT",
    "E_EXPORT_SOURCE_UNAVAILABLE", "E_EXPORT_TRUNCATED", "E_EXPORT_VERSION_FUTURE", "E_EXPORT_WRITE", "E_FAMILY_NOT_EMPTY", "E_FS_NO_SPACE",
    "E_FS_PROTECTION", "E_FS_READ", "E_FS_WRITE", "E_GRANT_CONTEXT", "E_GRANT_LAST_MANAGER", "E_GRANT_MISSING",
    "E_GRANT_NOT_FOR_ME", "E_GRANT_OLD_CP", "E_GRANT_OWNER_EXISTS", "E_GRANT_ROLE", "E_GRANT_ROLE_FORBIDDEN", "E_GRANT_SIG",
    "E_GRANT_STALE_KEYS", "E_GRANT_VERSION", "E_HEADER_AUTH", "E_HEADER_BLOB_MISMATCH", "E_HEADER_FORBIDDEN_KEY", "E_HEADER_SCHEMA",
    "E_HEADER_TOO_LARGE", "E_HISTORY_STALE", "E_ID_CONTEXT", "E_ID_NO_WRAP", "E_ID_ROTATE_INCOMPLETE", "E_ID_SELFSIG",
    "E_IDR_COVERAGE", "E_IDR_CP_STALE", "E_IDR_NO_DEVICE", "E_IDR_TIME", "E_IDR_VERSION", "E_INTERNAL",
    "E_INV_ALREADY_MEMBER", "E_INV_CONSUMED", "E_INV_EXPIRED", "E_INV_FORMAT", "E_INV_KEYS_MISSING", "E_INV_NOT_FOUND",
    "E_INV_NO_LOCAL_KEY", "E_INV_OWNER_EXISTS", "E_INV_PERSONA_STATE", "E_INV_PROOF", "E_INV_SELF", "E_INV_STATE",
    "E_INV_TOKEN", "E_INVITE_CONTEXT", "E_INVITE_EXPIRED", "E_INVITE_FORMAT", "E_INVITE_PROOF", "E_INVITE_USED",
    "E_KEYSTORE_UNAVAILABLE", "E_LOCKED", "E_LOW_BATTERY", "E_MRZ_CHARSET", "E_MRZ_CHECK_BIRTH", "E_MRZ_CHECK_EXPIRY",
    "E_MRZ_CHECK_NUMBER", "E_MRZ_CHECK_OPTIONAL", "E_MRZ_COMPOSITE", "E_MRZ_DATE", "E_MRZ_LENGTH", "E_MRZ_TYPE_UNSUPPORTED",
    "E_NET", "E_NO_BLOBS", "E_NO_IDENTITY", "E_NO_SPACE", "E_NOT_SUPPORTED", "E_OOB_MISMATCH",
    "E_PARAMS_VERSION", "E_PEER_KEY_CHANGED", "E_PEER_PIN_MISMATCH", "E_PEER_ROTATION_SIG", "E_PEER_SELF_SIG", "E_PEER_UNPINNED",
    "E_PEER_UNVERIFIED", "E_PERM", "E_PERSONA_CONFLICT", "E_PERSONA_LAST_ADMIN", "E_PERSONA_STATE", "E_PROFILE_AEAD",
    "E_PROFILE_SCHEMA", "E_RECOVERY_UNAVAILABLE", "E_ROLLBACK", "E_ROT_CONFLICT", "E_ROT_COVERAGE", "E_ROT_GRANT_SET",
    "E_ROT_IK_MISMATCH", "E_ROT_INCOMPLETE", "E_ROT_NOT_MEMBER", "E_ROT_ORPHAN", "E_ROT_OWNER_RULE", "E_ROT_REVOKED_UNKNOWN",
    "E_ROT_TIME", "E_ROT_VERSION", "E_ROTATE_STALE", "E_SELF_KEY_CHANGED", "E_SESSION", "E_SIG_FUTURE",
    "E_SIG_INVALID", "E_SIG_REVOKED_KEY", "E_SRV_AUTH", "E_SRV_CONFLICT", "E_SRV_DENIED", "E_SRV_FORBIDDEN",
    "E_SRV_GRANT_MISMATCH", "E_SRV_INCOMPLETE_SET", "E_SRV_NETWORK", "E_SRV_VERSION", "E_TOO_MANY_BLOBS", "E_TRIP_SCHEMA",
    "E_TRIP_TOO_LARGE", "E_CR_FORMAT",
};

// "E_DEVAUTH_CC_INVALID" -> "DevauthCcInvalid".
std::string expected_name(std::string_view code) {
    std::string out;
    bool start = true;
    for (char c : code.substr(2)) {
        if (c == '_') {
            start = true;
            continue;
        }
        // The cast to unsigned char keeps std::tolower defined for every char value.
        out += start ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        start = false;
    }
    return out;
}

// One pass checks code text, uniqueness, case name and parsing back for every case, so an entry
// moved in either list shows up as a mismatch at the first index that moved.
TEST(VaultErrorTest, CasesMatchThePublishedCodesInOrder) {
    // ASSERT rather than EXPECT: with a different count, the casts below could produce values
    // outside the enumeration.
    ASSERT_EQ(VaultError::case_count, kPublished.size());
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < kPublished.size(); ++i) {
        const VaultError e{static_cast<VaultError::Case>(i)};
        EXPECT_EQ(e.code(), kPublished[i]) << "case " << i;
        // The set holds string_views into the codes the library returns, so any code text that
        // appears twice is reported.
        EXPECT_TRUE(seen.insert(e.code()).second) << "duplicate " << e.code();
        EXPECT_EQ(case_name(e.kind()), expected_name(kPublished[i]));
        auto back = VaultError::from_code(kPublished[i]);
        ASSERT_TRUE(back.has_value()) << kPublished[i];
        EXPECT_EQ(back->kind(), e.kind());
    }
    // An unknown code and the empty string both give no value rather than some fallback case.
    EXPECT_FALSE(VaultError::from_code("E_NOPE").has_value());
    EXPECT_FALSE(VaultError::from_code("").has_value());
}

TEST(VaultErrorTest, NamedConstantsAndDiagnostics) {
    struct Row {
        VaultError error;
        const char* code;
        const char* diagnostic;
    };
    // The CrFormat rows show that the diagnostic adds the detail in parentheses while code() stays
    // "E_CR_FORMAT" for every detail.
    const Row rows[] = {
        {VaultError::AeadAuth, "E_AEAD_AUTH", "AeadAuth"},
        {VaultError::DevauthCcInvalid, "E_DEVAUTH_CC_INVALID", "DevauthCcInvalid"},
        {VaultError::IdSelfsig, "E_ID_SELFSIG", "IdSelfsig"},
        {VaultError::NoBlobs, "E_NO_BLOBS", "NoBlobs"},
        {VaultError::NotSupported, "E_NOT_SUPPORTED", "NotSupported"},
        {VaultError::RotateStale, "E_ROTATE_STALE", "RotateStale"},
        {VaultError::Internal, "E_INTERNAL", "Internal"},
        {VaultError::cr_format(CrFormatDetail::prefix()), "E_CR_FORMAT", "CrFormat(Prefix)"},
        {VaultError::cr_format(CrFormatDetail::length(7)), "E_CR_FORMAT", "CrFormat(Length { got: 7 })"},
        {VaultError::cr_format(CrFormatDetail::invalid_char(3)), "E_CR_FORMAT",
         "CrFormat(InvalidChar { position: 3 })"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.code(), row.code);
        EXPECT_EQ(row.error.diagnostic(), row.diagnostic);
        std::ostringstream text;
        // Streaming a VaultError writes only the code, never the detail, even for CrFormat.
        text << row.error;
        EXPECT_EQ(text.str(), row.code) << "text form is the code alone";
    }
    EXPECT_EQ(CrFormatDetail::length(7).diagnostic(), "Length { got: 7 }");
    EXPECT_EQ(VaultError::cr_format(CrFormatDetail::length(4)).cr_format_detail(), CrFormatDetail::length(4));
    EXPECT_FALSE(VaultError::Arg.cr_format_detail().has_value());
    // The detail takes part in equality: lengths 4 and 5 give two different errors under one code.
    EXPECT_NE(VaultError::cr_format(CrFormatDetail::length(4)), VaultError::cr_format(CrFormatDetail::length(5)));
    // The plain CrFormat constant compares equal to a CR-format error whose detail is Prefix.
    EXPECT_EQ(VaultError::cr_format(CrFormatDetail::prefix()), VaultError::CrFormat);
}

// Roles are encoded as 1 to 3; 0 and out-of-range bytes such as 4 and 255 give no role.
TEST(RoleTest, CodesAndNames) {
    EXPECT_EQ(role_from_code(1), Role::Owner);
    EXPECT_EQ(role_from_code(2), Role::Manager);
    EXPECT_EQ(role_from_code(3), Role::Viewer);
    for (int bad : {0, 4, 255}) EXPECT_FALSE(role_from_code(static_cast<std::uint8_t>(bad)).has_value());
    EXPECT_EQ(role_name(Role::Owner), "Owner");
    EXPECT_EQ(role_name(Role::Manager), "Manager");
    EXPECT_EQ(role_name(Role::Viewer), "Viewer");
}

TEST(InvariantTest, EndsTheProcessWithOneDiagnosticLine) {
    // EXPECT_DEATH runs the call in a child process and matches its stderr against the pattern, so
    // both the prefix and the message must appear on the line the helper writes.
    EXPECT_DEATH(invariant_failure("sodium_init failed"), "tolvek-helper: invariante rota: sodium_init failed");
    // invariant_eq reports both operands in order, left first, when they differ.
    EXPECT_DEATH(invariant_eq(-1, 0), "left: -1, right: 0");
}

}  // namespace
}  // namespace vault_core
