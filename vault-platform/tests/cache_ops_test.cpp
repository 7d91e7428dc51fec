/*
 * Exercises the platform's local cache: per-session reads and writes of family, membership and
 * peer snapshots, plus identity snapshots that are read by user id with no session at all. Each
 * test builds a VaultPlatform over a FakeStore and a temporary directory, then opens sessions
 * through PlatformProbe. The tests check three things: ids are parsed in any case and returned in
 * lower case, rows are scoped to the session's user or device, and malformed or foreign input is
 * refused with E_ARG. TearDown requires the store's call log to be empty, so no cache operation
 * may reach the store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/fake_store.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_platform {
namespace {

using vault_test::upper;
using vault_test::FakeStore;
using vault_test::Id;
using vault_test::make_id;
using vault_test::PlatformProbe;
using vault_test::TempDir;

// The error every cache call gives for a handle the registry does not hold; it is compared by
// value, so both the code and the message must match.
const PlatformError kUnknownSession("E_SESSION", "session handle inválido");

// uuid::format yields lower-case text, which is the form the cache is expected to return ids in.
std::string text(const Id& id) { return uuid::format(id); }
// Unwraps a result that should have succeeded. On failure it records a non-fatal failure that
// prints the error, and returns a value-initialized T so the test can go on.
template <class T>
T ok(PResult<T> r) {
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(T{});
}

// Returns the error of a result, or a sentinel "<ok>" error when it succeeded, so an EXPECT_EQ
// against the expected error fails with a readable value instead of touching an absent error.
template <class T>
PlatformError err(const PResult<T>& r) {
    if (r.has_value()) return PlatformError("<ok>", "");
    return r.error();
}

// The single family id that every row built by family_for belongs to, so the stores of two users
// collide on the same family.
const Id kFamily = make_id(0xF1);

// One row of every kind, all of family F, the grant made out to `user`.
CachedFamily family_for(const Id& user, std::uint8_t tag) {
    CachedFamily f;
    f.family_id = text(kFamily);
    // The persona is id 0x30 and its profile_ct is `{tag}`, so the copies stored for two users can
    // be told apart when read back.
    f.personas.push_back(CachedPersona{text(make_id(0x30)), text(kFamily), text(user), 1, 1, Bytes{tag}});
    // The grant is made out to `user` as grantee; cache_store_family refuses a family whose grant
    // names a user other than the session's. Its grantee ik_pub and cp_grant also carry `tag`.
    f.grants.push_back(GrantRow{text(kFamily), text(make_id(0x30)), text(make_id(0x31)), text(user), Bytes(32, tag),
                                Bytes(32, 2), RoleOut::Manager, 1, 77, Bytes{tag}, Bytes(64, 3)});
    // Value-initialized, so fields not set below are zero or empty.
    CachedDocument d{};
    d.document_id = text(make_id(0x32));
    d.persona_id = text(make_id(0x30));
    d.family_id = text(kFamily);
    d.created_at = "2026-01-01";
    d.cp_version = d.dek_version = d.header_version = 1;
    d.header_ct = Bytes{tag};
    d.blobs = {DocBlob{text(make_id(0x33)), 46}};
    f.documents.push_back(d);
    CachedTripPart t{};
    t.trip_part_id = text(make_id(0x34));
    t.persona_id = text(make_id(0x30));
    t.family_id = text(kFamily);
    t.cp_version = t.dek_version = t.part_version = 1;
    f.trip_parts.push_back(t);
    CachedEmergencyContact c{};
    c.id = text(make_id(0x35));
    c.family_id = text(kFamily);
    c.owner_user_id = text(user);
    c.contact_user_id = text(make_id(0x36));
    c.level = "read";
    c.state = "dormant";
    f.emergency_contacts.push_back(c);
    return f;
}

// Each test gets its own platform over a fresh temporary directory and its own fake store.
class CacheOps : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = VaultPlatform::create(store, dir.path().string());
        ASSERT_TRUE(p.has_value()) << p.error();
        platform = std::move(*p);
        // Arms the helper that forbids store calls made while the platform holds its core locks;
        // it is installed after creation so it sees every later call.
        vault_test::forbid_store_calls_under_core_locks(*store, *platform);
    }
    // The call log must be empty when the test ends, so every cache call, including refused ones,
    // must work without the store.
    void TearDown() override { EXPECT_TRUE(store->calls().empty()) << "the cache never calls the store"; }

    // An open session of a new identity of `user` on the default device.
    Handle open(const Id& user, std::uint32_t bundle_version = 1) {
        // The identity is kept in the fixture so tests can build matching cache rows from
        // identities.back() after opening.
        identities.push_back(vault_test::make_identity(user, bundle_version));
        return PlatformProbe::open_session(*platform, vault_test::open_session(identities.back())).session;
    }

    // The snapshot the cache should hold for `id` on the default device. It has a 110-byte blob of
    // 7s, the identity's bundle version, the given cr_version and its public keys row, and leaves
    // the last field empty.
    CachedIdentity identity_of(const vault_test::TestIdentity& id, std::uint32_t cr_version = 1) {
        return CachedIdentity{text(vault_test::default_device()), Bytes(110, 7), id.verified.bundle_version,
                              cr_version, vault_test::keys_row(id.record), {}};
    }

    // Declared before `platform`, so the platform is destroyed before the temporary directory is
    // removed.
    TempDir dir;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<VaultPlatform> platform;
    std::vector<vault_test::TestIdentity> identities;
};

// Every argument below carries a malformed id, so a session error rather than E_ARG proves the
// session is checked before any id is parsed.
TEST_F(CacheOps, AClosedSessionIsRefusedBeforeAnyIdIsRead) {
    const Id user = make_id(0x01);
    const Handle h = open(user);
    // Taking the handle out of the registry closes it without going through session_lock.
    ASSERT_TRUE(PlatformProbe::registry(*platform).remove(h).has_value());  // closed
    const std::string bad = "not-an-id";
    CachedPeer peer{vault_test::keys_row(identities.back().record), {}};
    peer.keys.user_id = bad;
    CachedFamily family;
    family.family_id = bad;
    CachedIdentity identity = identity_of(identities.back());
    identity.device_id = bad;

    struct Case {
        const char* name;
        std::function<PlatformError(Handle)> call;
    };
    const std::vector<Case> cases = {
        {"cache_family", [&](Handle s) { return err(platform->cache_family(s, bad)); }},
        {"cache_memberships", [&](Handle s) { return err(platform->cache_memberships(s)); }},
        {"cache_store_family", [&](Handle s) { return err(platform->cache_store_family(s, family)); }},
        {"cache_store_memberships",
         [&](Handle s) { return err(platform->cache_store_memberships(s, {CachedMembership{bad, "admin", ""}})); }},
        {"cache_peer", [&](Handle s) { return err(platform->cache_peer(s, bad)); }},
        {"cache_store_peer", [&](Handle s) { return err(platform->cache_store_peer(s, peer)); }},
        {"cache_store_identity", [&](Handle s) { return err(platform->cache_store_identity(s, identity)); }},
    };
    // A second user's open session runs the same calls, showing the malformed ids do fail with
    // E_ARG once the session check passes.
    const Handle live = open(make_id(0x02));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(h), kUnknownSession);
        // h + 1000 is a handle that was never issued, covering unknown handles as well as closed
        // ones.
        EXPECT_EQ(c.call(h + 1000), kUnknownSession);
        // cache_memberships takes no id, so with an open session it has nothing to refuse.
        if (std::string_view(c.name) != "cache_memberships") {
            EXPECT_EQ(c.call(live).code, "E_ARG") << "with an open session the id is what fails";
        }
    }
}

TEST_F(CacheOps, IdentityIsReadWithoutASessionAndStoredOnlyForTheSessionsDevice) {
    const Id user = make_id(0x03);
    // A well-formed id with nothing cached reads as an empty optional, not an error; "x" fails on
    // its length with the format error.
    EXPECT_EQ(ok(platform->cache_identity(text(user))), std::optional<CachedIdentity>());
    EXPECT_EQ(err(platform->cache_identity("x")), PlatformError("E_ARG", "uuid: formato"));

    const Handle h = open(user);
    const auto& id = identities.back();

    CachedIdentity other_device = identity_of(id);
    other_device.device_id = text(make_id(0xEE));
    // A well-formed device id that is not the session's device is refused.
    EXPECT_EQ(err(platform->cache_store_identity(h, other_device)), PlatformError("E_ARG", "dispositivo de otra sesión"));
    CachedIdentity malformed = identity_of(id);
    // Replacing the first character with 'z' keeps the length but breaks the hex, so the hex error
    // comes instead of the format error.
    malformed.device_id[0] = 'z';
    EXPECT_EQ(err(platform->cache_store_identity(h, malformed)), PlatformError("E_ARG", "uuid: hex"));
    // Neither refused write left a row behind.
    EXPECT_EQ(ok(platform->cache_identity(text(user))), std::optional<CachedIdentity>()) << "nothing was written";

    CachedIdentity stored = identity_of(id, 3);
    // An upper-case device id is accepted; the read below expects it back in lower case.
    stored.device_id = upper(stored.device_id);
    ASSERT_TRUE(platform->cache_store_identity(h, stored).has_value());
    // Readable with no session open at all, ids in lower case.
    ASSERT_TRUE(PlatformProbe::registry(*platform).remove(h).has_value());
    auto back = platform->cache_identity(upper(text(user)));
    ASSERT_TRUE(back.has_value() && back->has_value());
    // Built afresh from identity_of, so its device id is the lower-case default device.
    CachedIdentity expected = identity_of(id, 3);
    EXPECT_EQ(**back, expected);

    // The identity's keys half is the peer snapshot of the user's own id.
    const Handle again = open(user);
    // Bundle version 2 of the same user, stored below as a peer snapshot of the user's own id.
    const auto next = vault_test::make_identity(user, 2);
    ASSERT_TRUE(platform->cache_store_peer(again, CachedPeer{vault_test::keys_row(next.record), {}}).has_value());
    back = platform->cache_identity(text(user));
    ASSERT_TRUE(back.has_value() && back->has_value());
    // own_keys follow the newer peer row, while bundle_version keeps the 1 stored with the
    // identity.
    EXPECT_EQ((*back)->own_keys, vault_test::keys_row(next.record));
    EXPECT_EQ((*back)->bundle_version, 1u);
}

TEST_F(CacheOps, EachUserSeesOnlyTheFamilyRowsItStored) {
    const Id ana = make_id(0x04);
    const Id ben = make_id(0x05);
    const Handle ha = open(ana);
    const Handle hb = open(ben);
    // Nothing is cached for the family yet, which reads as an empty optional.
    EXPECT_EQ(ok(platform->cache_family(ha, text(kFamily))), std::optional<CachedFamilySnapshot>());

    CachedFamily for_ana = family_for(ana, 0xA);
    CachedFamily for_ben = family_for(ben, 0xB);
    // The second user's copy names the family in upper case, yet it lands under the same family as
    // the first user's.
    for_ben.family_id = upper(for_ben.family_id);
    ASSERT_TRUE(platform->cache_store_family(ha, for_ana).has_value());
    ASSERT_TRUE(platform->cache_store_family(hb, for_ben).has_value());

    // Both users stored under one family id, and each session reads back only its own copy; the
    // lookup id's case does not matter.
    auto seen_by_ana = platform->cache_family(ha, upper(text(kFamily)));
    ASSERT_TRUE(seen_by_ana.has_value() && seen_by_ana->has_value()) << err(seen_by_ana);
    EXPECT_EQ((*seen_by_ana)->family, for_ana);
    auto seen_by_ben = platform->cache_family(hb, text(kFamily));
    ASSERT_TRUE(seen_by_ben.has_value() && seen_by_ben->has_value());
    EXPECT_EQ((*seen_by_ben)->family.family_id, text(kFamily)) << "ids come back in lower case";
    EXPECT_EQ((*seen_by_ben)->family.grants.front().grantee_user_id, text(ben));
    EXPECT_EQ((*seen_by_ben)->family.personas.front().profile_ct, Bytes{0xB});

    // A grant made out to someone else is refused for this session's user.
    EXPECT_EQ(err(platform->cache_store_family(ha, for_ben)), PlatformError("E_ARG", "grant de otro usuario"));
}

TEST_F(CacheOps, MembershipsAndPeersGoThroughTheSessionsUser) {
    const Id ana = make_id(0x06);
    const Id ben = make_id(0x07);
    const Handle ha = open(ana);
    const Handle hb = open(ben);

    // No memberships stored yet gives an empty optional for the session's user.
    EXPECT_EQ(ok(platform->cache_memberships(ha)), std::optional<std::vector<CachedMembership>>());
    const std::vector<CachedMembership> mine = {{upper(text(kFamily)), "admin", "2026-02-03"}};
    // Stored with an upper-case family id, and read back below with the id in lower case and the
    // other fields unchanged.
    ASSERT_TRUE(platform->cache_store_memberships(ha, mine).has_value());
    EXPECT_EQ(ok(platform->cache_memberships(ha)),
              std::optional(std::vector<CachedMembership>{{text(kFamily), "admin", "2026-02-03"}}));
    // The other user's session sees none of the first user's memberships.
    EXPECT_EQ(ok(platform->cache_memberships(hb)), std::optional<std::vector<CachedMembership>>());

    const auto peer_id = vault_test::make_identity(make_id(0x08), 4);
    const CachedPeer peer{vault_test::keys_row(peer_id.record), {}};
    ASSERT_TRUE(platform->cache_store_peer(ha, peer).has_value());
    // Peers are scoped to the session's user: the upper-case lookup finds the peer for the first
    // user, and the second user's session sees nothing.
    EXPECT_EQ(ok(platform->cache_peer(ha, upper(text(make_id(0x08))))), std::optional(peer));
    EXPECT_EQ(ok(platform->cache_peer(hb, text(make_id(0x08)))), std::optional<CachedPeer>());
    // An empty id fails on its length with the format error.
    EXPECT_EQ(err(platform->cache_peer(ha, "")), PlatformError("E_ARG", "uuid: formato"));

    CachedPeer older = peer;
    // Bundle version 3 is lower than the 4 already cached for this peer, so the write is refused
    // as a rollback.
    older.keys.bundle_version = 3;
    EXPECT_EQ(err(platform->cache_store_peer(ha, older)), PlatformError("E_ROLLBACK", "copia local más nueva"));
}

}  // namespace
}  // namespace vault_platform
