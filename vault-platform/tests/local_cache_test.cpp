/*
 * Tests LocalDb's cache of a peer's public keys and rotation chain, and of the local user's own
 * identity row with its keys. Each case opens a fresh database in a temporary directory. It writes
 * through cache_put_keys or cache_put_identity and reads back through cache_keys or
 * cache_identity. A second connection, the sqlite command line or a full dump then inspects or
 * alters the file. Versions may only move forward, compared unsigned. Shape checks reject a
 * snapshot with nothing written, a failed write leaves the earlier snapshot whole, and stored
 * values outside their range read back as database errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vault-platform/src/local_db.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_platform {
namespace {

using vault_test::id_n;
using vault_test::upper;
using vault_test::SideDb;
using vault_test::sqlite_cli;
using vault_test::sqlite_dump;
using vault_test::TempDir;

// Stored into a signed 64-bit column, this value reads back from SQLite as -1.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

const vault_core::Id kUser = id_n(0x11);
const vault_core::Id kPeer = id_n(0x22);
const vault_core::Id kDevice = id_n(0xD1);

// kRollback: a store whose versions would go backwards. kDbError: SQLite failing a write, or a
// stored value that does not decode.
const PlatformError kRollback("E_ROLLBACK", "copia local más nueva");
const PlatformError kDbError("E_FS_WRITE", "local_state sqlite");

// Byte fields are filled from the low byte of bundle, so rows of different versions differ. Bundle
// 4 gives two 32-byte keys of 0x04 and 0x44 and a 64-byte signature of 0x84. The creation time is
// kU64Max and 255 is the format version.
PublicKeysRow keys_of(const vault_core::Id& user, std::uint32_t bundle) {
    auto b = static_cast<std::uint8_t>(bundle);
    return PublicKeysRow{uuid::format(user), bundle, Bytes(32, b), Bytes(32, static_cast<std::uint8_t>(b + 0x40)),
                         kU64Max, Bytes(64, static_cast<std::uint8_t>(b + 0x80)), 255, 1};
}

// Rotation from → from+1 with four 32-byte keys, a reason and two 64-byte signatures. rotated_at
// is 2^63+100−from; for from=2 that is 2^63+98, which the signed column shows as
// −9223372036854775710.
RotationRow rotation_of(const vault_core::Id& user, std::uint32_t from,
                        RotationReasonOut reason = RotationReasonOut::Routine) {
    auto b = static_cast<std::uint8_t>(from);
    return RotationRow{uuid::format(user),
                       from,
                       from + 1,
                       Bytes(32, b),
                       Bytes(32, static_cast<std::uint8_t>(b + 1)),
                       Bytes(32, static_cast<std::uint8_t>(b + 2)),
                       Bytes(32, static_cast<std::uint8_t>(b + 3)),
                       reason,
                       (1ULL << 63) + 100 - from,  // falls as the version rises
                       Bytes(64, static_cast<std::uint8_t>(b + 4)),
                       Bytes(64, static_cast<std::uint8_t>(b + 5))};
}

// Keys at `bundle` with the chain of rotations 1 -> 2 -> ... -> bundle.
CachedPeer peer_at(const vault_core::Id& user, std::uint32_t bundle) {
    // bundle 1 gives an empty chain; bundle 4 gives rotations 1→2, 2→3 and 3→4.
    CachedPeer p{keys_of(user, bundle), {}};
    for (std::uint32_t v = 1; v < bundle; ++v) p.rotations.push_back(rotation_of(user, v));
    return p;
}

// The 3-byte blob carries both versions, so rows that differ only in bundle or cr compare unequal.
OwnKeysRow own_row(std::uint32_t bundle, std::uint32_t cr) {
    return OwnKeysRow{kDevice, Bytes{0x07, static_cast<std::uint8_t>(bundle), static_cast<std::uint8_t>(cr)}, bundle,
                      cr};
}

// Throws on failure so a test stops at the open instead of using an invalid LocalDb.
LocalDb open(const TempDir& dir) {
    auto db = LocalDb::open_dir(dir.path());
    if (!db) throw std::runtime_error("open_dir: " + db.error().to_string());
    return std::move(*db);
}

TEST(PeerCache, RoundTripSortsTheChainAndKeepsEveryValue) {
    TempDir dir;
    auto db = open(dir);
    // Nothing cached reads as success holding an empty optional, not as an error.
    auto none = db.cache_keys(kUser, kPeer);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    CachedPeer in = peer_at(kPeer, 4);
    in.rotations[1].reason = RotationReasonOut::Compromise;
    in.rotations[0].rotated_at = kU64Max;
    // Stored in the order 3, 1, 2; the id text in upper case.
    in.rotations = {in.rotations[2], in.rotations[0], in.rotations[1]};
    in.keys.user_id = upper(in.keys.user_id);
    in.rotations[0].user_id = upper(in.rotations[0].user_id);
    ASSERT_TRUE(db.cache_put_keys(kUser, kPeer, in));

    auto got = db.cache_keys(kUser, kPeer);
    ASSERT_TRUE(got && *got);
    CachedPeer expected = peer_at(kPeer, 4);
    expected.rotations[1].reason = RotationReasonOut::Compromise;
    expected.rotations[0].rotated_at = kU64Max;
    EXPECT_EQ(**got, expected);

    // Stored forms: 64-bit times as signed integers, reasons numbered from 0.
    EXPECT_EQ(sqlite_cli(dir / "tolvek.db", "SELECT keys_created_at, format_version FROM l_peer_keys;"), "-1|255\n");
    // Routine is stored as 0 and Compromise as 1. Rotation 1's kU64Max time shows as −1, and the
    // others as the signed form of 2^63+100−from.
    EXPECT_EQ(sqlite_cli(dir / "tolvek.db",
                         "SELECT old_bundle_version, reason, rotated_at FROM l_identity_rotations "
                         "ORDER BY old_bundle_version;"),
              "1|0|-1\n2|1|-9223372036854775710\n3|0|-9223372036854775711\n");

    // Scoped by the local user.
    EXPECT_FALSE(*db.cache_keys(kPeer, kPeer));
    // An empty chain reads as an empty list.
    ASSERT_TRUE(db.cache_put_keys(kUser, kUser, peer_at(kUser, 1)));
    auto own = db.cache_keys(kUser, kUser);
    ASSERT_TRUE(own && *own);
    EXPECT_EQ(**own, peer_at(kUser, 1));
}

TEST(PeerCache, EqualVersionReplacesTheChainOlderIsRefused) {
    TempDir dir;
    auto db = open(dir);
    const auto file = dir / "tolvek.db";
    ASSERT_TRUE(db.cache_put_keys(kUser, kPeer, peer_at(kPeer, 4)));

    // Same version, shorter chain: only the new rotations remain.
    CachedPeer same = peer_at(kPeer, 4);
    // A store at the same version replaces the whole chain rather than merging; only rotation 3
    // remains.
    same.rotations = {same.rotations[2]};
    ASSERT_TRUE(db.cache_put_keys(kUser, kPeer, same));
    EXPECT_EQ(**db.cache_keys(kUser, kPeer), same);

    // Older keys: refused, keys and chain untouched.
    const std::string before = sqlite_dump(file);
    auto r = db.cache_put_keys(kUser, kPeer, peer_at(kPeer, 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRollback);
    EXPECT_EQ(sqlite_dump(file), before);

    // Newer keys pass; a repeated rotation keeps the later row.
    CachedPeer newer = peer_at(kPeer, 5);
    RotationRow again = newer.rotations[0];
    again.reason = RotationReasonOut::Compromise;
    // Rotation 1 appears twice; the later copy, marked Compromise, is the one kept, so four
    // rotations remain, not five.
    newer.rotations.push_back(again);
    ASSERT_TRUE(db.cache_put_keys(kUser, kPeer, newer));
    auto got = db.cache_keys(kUser, kPeer);
    ASSERT_TRUE(got && *got);
    ASSERT_EQ((*got)->rotations.size(), 4u);
    EXPECT_EQ((*got)->rotations[0], again);
}

TEST(PeerCache, BundleVersionIsComparedUnsigned) {
    TempDir dir;
    auto db = open(dir);
    // Bundle 4294967295 against 1: signed 32-bit it would read as −1 and let 1 pass; unsigned, 1
    // is older and refused.
    CachedPeer top{keys_of(kPeer, 4294967295u), {}};
    ASSERT_TRUE(db.cache_put_keys(kUser, kPeer, top));
    auto r = db.cache_put_keys(kUser, kPeer, CachedPeer{keys_of(kPeer, 1), {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRollback);
    EXPECT_EQ((*db.cache_keys(kUser, kPeer))->keys.bundle_version, 4294967295u);
}

// name labels the trace; mutate breaks one field of an otherwise valid snapshot; detail is the
// expected E_ARG text.
struct ShapeCase {
    const char* name;
    std::function<void(CachedPeer&)> mutate;
    const char* detail;
};

// The checks shared by peer and identity stores, all made before any write.
const std::vector<ShapeCase>& shape_cases() {
    static const std::vector<ShapeCase> cases = {
        {"keys id malformed", [](CachedPeer& p) { p.keys.user_id.pop_back(); }, "uuid: formato"},
        {"keys id not hex", [](CachedPeer& p) { p.keys.user_id[0] = 'g'; }, "uuid: hex"},
        {"keys of another user", [](CachedPeer& p) { p.keys.user_id = uuid::format(id_n(0x99)); },
         "claves de otro usuario"},
        {"identity key short", [](CachedPeer& p) { p.keys.ik_pub.pop_back(); }, "ik_pub: 32 bytes"},
        {"signing key long", [](CachedPeer& p) { p.keys.sk_pub.push_back(0); }, "sk_pub: 32 bytes"},
        {"keys signature short", [](CachedPeer& p) { p.keys.keys_sig.resize(63); }, "keys_sig: 64 bytes"},
        {"rotation key before signature",
         [](CachedPeer& p) {
             // Both fields of rotation 1 are broken, and the error names old_ik_pub, so a
             // rotation's keys are checked before its signatures.
             p.rotations[1].old_ik_pub.push_back(0);
             p.rotations[1].sig_new.resize(10);
         },
         "old_ik_pub: 32 bytes"},
        {"rotation new signing key", [](CachedPeer& p) { p.rotations[0].new_sk_pub.clear(); },
         "new_sk_pub: 32 bytes"},
        {"rotation old signature", [](CachedPeer& p) { p.rotations[0].sig_old.resize(65); }, "sig_old: 64 bytes"},
        {"rotation new signature", [](CachedPeer& p) { p.rotations[1].sig_new.resize(10); }, "sig_new: 64 bytes"},
        {"rotation id malformed", [](CachedPeer& p) { p.rotations[1].user_id = ""; }, "uuid: formato"},
        {"rotation of another user", [](CachedPeer& p) { p.rotations[1].user_id = uuid::format(id_n(0x99)); },
         "rotación de otro usuario"},
    };
    return cases;
}

TEST(PeerCache, MalformedOrForeignSnapshotWritesNothing) {
    for (const auto& c : shape_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open(dir);
        const auto file = dir / "tolvek.db";
        // Bundle 3 is newer than the stored bundle 2, so only the shape fault can cause the
        // refusal, and the dump must not change.
        ASSERT_TRUE(db.cache_put_keys(kUser, kPeer, peer_at(kPeer, 2)));
        const std::string before = sqlite_dump(file);
        CachedPeer next = peer_at(kPeer, 3);
        c.mutate(next);
        auto r = db.cache_put_keys(kUser, kPeer, next);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_ARG", c.detail));
        EXPECT_EQ(sqlite_dump(file), before);
    }
}

TEST(PeerCache, StoredValuesDecodeOrFailAsDatabaseErrors) {
    struct Case {
        const char* name;
        const char* tamper;
        // Empty check means the read itself must fail with kDbError.
        std::function<void(const CachedPeer&)> check;  // null: the read fails
    };
    const std::vector<Case> cases = {
        {"reason 7 reads as routine", "UPDATE l_identity_rotations SET reason=7",
         [](const CachedPeer& p) {
             // A reason that fits in a byte but is neither 0 nor 1 decodes as Routine.
             for (const auto& r : p.rotations) EXPECT_EQ(r.reason, RotationReasonOut::Routine);
         }},
        {"reason 1 reads as compromise", "UPDATE l_identity_rotations SET reason=1",
         [](const CachedPeer& p) { EXPECT_EQ(p.rotations[0].reason, RotationReasonOut::Compromise); }},
        {"keys of any length come back", "UPDATE l_peer_keys SET ik_pub=x'01'",
         [](const CachedPeer& p) { EXPECT_EQ(p.keys.ik_pub, Bytes{0x01}); }},
        {"reason above a byte", "UPDATE l_identity_rotations SET reason=256", nullptr},
        {"format version above a byte", "UPDATE l_peer_keys SET format_version=300", nullptr},
        {"negative params version", "UPDATE l_peer_keys SET params_version=-1", nullptr},
        {"bundle version above 32 bits", "UPDATE l_peer_keys SET bundle_version=4294967296", nullptr},
        {"time that is not a number", "UPDATE l_identity_rotations SET rotated_at='soon'", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open(dir);
        SideDb side(dir / "tolvek.db");
        ASSERT_TRUE(db.cache_put_keys(kUser, kPeer, peer_at(kPeer, 3)));
        side.exec(c.tamper);
        auto got = db.cache_keys(kUser, kPeer);
        if (c.check) {
            ASSERT_TRUE(got && *got);
            c.check(**got);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), kDbError);
        }
    }
}

TEST(IdentityCache, RoundTripAndNoneWithoutTheKeysHalf) {
    TempDir dir;
    auto db = open(dir);
    SideDb side(dir / "tolvek.db");
    auto none = db.cache_identity(kUser);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(db.cache_put_identity(kUser, own_row(3, 2), peer_at(kUser, 3)));
    auto got = db.cache_identity(kUser);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->first, own_row(3, 2));
    // The identity read is the own-keys row plus the keys half stored under the user's own id.
    EXPECT_EQ((*got)->second, peer_at(kUser, 3));
    EXPECT_FALSE(*db.cache_identity(kPeer));

    // A peer store of one's own id is the keys half of the identity.
    ASSERT_TRUE(db.cache_put_keys(kUser, kUser, peer_at(kUser, 4)));
    got = db.cache_identity(kUser);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->first, own_row(3, 2));
    EXPECT_EQ((*got)->second, peer_at(kUser, 4));

    // The own-keys row is still there, but without the keys half the identity reads as none.
    side.exec("DELETE FROM l_peer_keys");
    got = db.cache_identity(kUser);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);

    // A stored device id of another length does not decode.
    side.exec("UPDATE l_user_keys SET device_id=x'0102'");
    got = db.cache_identity(kUser);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kDbError);
}

TEST(IdentityCache, BundleAndRecoveryVersionsMoveForwardAsAPair) {
    struct Case {
        std::uint32_t stored_bundle, stored_cr, bundle, cr;
        bool refused;
    };
    // Bundle is compared first, unsigned; only on an equal bundle does cr decide, and it may not
    // go back. So (1, 4294967295) → (2, 0) passes, but (4294967295, 0) → (1, anything) is refused.
    const std::vector<Case> cases = {
        {3, 2, 3, 2, false},            // equal pair
        {3, 2, 3, 1, true},             // same bundle, older recovery key
        {3, 2, 3, 3, false},            // same bundle, newer recovery key
        {3, 2, 4, 1, false},            // newer bundle wins over an older recovery key
        {3, 2, 2, 9, true},             // older bundle, whatever the recovery key
        {3, 2, 2, 2, true},             // both older
        {4294967295u, 0, 1, 4294967295u, true},  // unsigned comparison
        {1, 4294967295u, 2, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stored (" << c.stored_bundle << ", " << c.stored_cr << "), new ("
                                          << c.bundle << ", " << c.cr << ")");
        TempDir dir;
        auto db = open(dir);
        const auto file = dir / "tolvek.db";
        // The stored chain holds one rotation; an accepted store with an empty chain must read
        // back empty, so the chain is replaced.
        CachedPeer stored_keys{keys_of(kUser, c.stored_bundle), {rotation_of(kUser, 0)}};
        ASSERT_TRUE(db.cache_put_identity(kUser, own_row(c.stored_bundle, c.stored_cr), stored_keys));
        const std::string before = sqlite_dump(file);

        CachedPeer keys{keys_of(kUser, c.bundle), {}};
        auto r = db.cache_put_identity(kUser, own_row(c.bundle, c.cr), keys);
        auto got = db.cache_identity(kUser);
        ASSERT_TRUE(got && *got);
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), kRollback);
            EXPECT_EQ(sqlite_dump(file), before);
            EXPECT_EQ((*got)->first, own_row(c.stored_bundle, c.stored_cr));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ((*got)->first, own_row(c.bundle, c.cr));
            EXPECT_EQ((*got)->second, keys);
        }
    }
}

TEST(IdentityCache, NewerOwnKeysRefuseTheWholeStore) {
    TempDir dir;
    auto db = open(dir);
    const auto file = dir / "tolvek.db";
    ASSERT_TRUE(db.cache_put_identity(kUser, own_row(1, 1), peer_at(kUser, 1)));
    // The own keys moved on through a peer store of the user's own id.
    ASSERT_TRUE(db.cache_put_keys(kUser, kUser, peer_at(kUser, 3)));
    const std::string before = sqlite_dump(file);

    // The pair (2, 1) is newer than the stored row, but its keys are older.
    auto r = db.cache_put_identity(kUser, own_row(2, 1), peer_at(kUser, 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kRollback);
    EXPECT_EQ(sqlite_dump(file), before);
}

TEST(IdentityCache, InvalidSnapshotWritesNothing) {
    std::vector<ShapeCase> cases = shape_cases();
    // The row says bundle 3 while its keys say 2; the pair must agree before anything is written.
    cases.push_back({"row and keys disagree on the bundle", [](CachedPeer& p) { p.keys.bundle_version = 2; },
                     "bundle_version distinto"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto db = open(dir);
        const auto file = dir / "tolvek.db";
        ASSERT_TRUE(db.cache_put_identity(kUser, own_row(2, 1), peer_at(kUser, 2)));
        const std::string before = sqlite_dump(file);
        CachedPeer next = peer_at(kUser, 3);
        c.mutate(next);
        auto r = db.cache_put_identity(kUser, own_row(3, 1), next);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_ARG", c.detail));
        EXPECT_EQ(sqlite_dump(file), before);
    }
}

TEST(IdentityCache, DatabaseFailureKeepsTheEarlierSnapshotWhole) {
    TempDir dir;
    auto db = open(dir);
    SideDb side(dir / "tolvek.db");
    const auto file = dir / "tolvek.db";
    ASSERT_TRUE(db.cache_put_identity(kUser, own_row(2, 1), peer_at(kUser, 2)));
    // The chain's last insert fails after the row and the keys were written.
    side.exec("CREATE TRIGGER refuse BEFORE INSERT ON l_identity_rotations WHEN NEW.old_bundle_version=2 "
              "BEGIN SELECT RAISE(ABORT, 'no'); END;");
    const std::string before = sqlite_dump(file);
    auto r = db.cache_put_identity(kUser, own_row(3, 1), peer_at(kUser, 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kDbError);
    // The dump matches the earlier one, so the row, the keys and the first rotation were rolled
    // back together.
    EXPECT_EQ(sqlite_dump(file), before);
}

}  // namespace
}  // namespace vault_platform
