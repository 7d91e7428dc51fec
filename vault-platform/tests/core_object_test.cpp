/*
 * Exercises the VaultPlatform core object over a FakeStore and a real database file in a temporary
 * directory: construction, unlock, lock, state and info, the two-phase prepared commit,
 * replacement of the account key, logout and wipe, and races among these from many threads.
 * Changes are small commit functors prepared through PlatformProbe, and their effects are checked
 * by reading the sealed local-state rows back through PlatformProbe and SideDb. Failures are
 * forced by renaming the local-state table, by queued FakeStore failures, and by a store hook that
 * runs another operation at a chosen store call. The fixture keeps the store's check against calls
 * made under a core mutex throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/tests/support/accounts.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/tests/support/results.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/fake_store.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_platform {
namespace {

using vault_test::upper;

namespace fs = std::filesystem;
using vault_core::CoreSession;
using vault_core::Key32;
using vault_test::FakeStore;
using vault_test::Id;
using vault_test::make_account;
using vault_test::make_id;
using vault_test::PlatformProbe;
using vault_test::SideDb;
using vault_test::StoreOp;
using vault_test::TempDir;
using vault_test::TestAccount;

// Exact errors compared by value. kCommitApplied is what an abort gets for a change already
// applied but not yet written, which can only be retried. kUserClosed is what an unlock gets when
// a logout or wipe of its user overlapped it.
const PlatformError kUnknownSession("E_SESSION", "session handle inválido");
const PlatformError kDbError("E_FS_WRITE", "local_state sqlite");
const PlatformError kKeystore("E_KEYSTORE_UNAVAILABLE", "secure store nativo");
const PlatformError kCommitApplied("E_SESSION",
                                   "commit ya aplicado; persistencia pendiente: reintentar prepared_commit");
const PlatformError kUnknownPrepared("E_SESSION", "prepared handle inválido");
const PlatformError kUserClosed("E_SESSION",
                                "desbloqueo descartado: se cerró la sesión o se borró el usuario mientras tanto");

// The device of every session these tests open.
const Id kDevice = make_id(0xD1);
const Id kPersona = make_id(0xE1);
// The prompt passed to session_unlock; the unlock test checks it reaches the store's key load
// unchanged.
constexpr std::string_view kReason = "Desbloquear la bóveda";

// The value of a result that must have succeeded.
using vault_test::error_of;
using vault_test::must;

// A copy of the key's bytes, for comparison with what the fake store holds.
Bytes bytes_of(const Key32& k) { return Bytes(k.span().begin(), k.span().end()); }

// A change that raises the session's watermark of one persona's key
// version, and counts how often it was applied.
struct RaiseMark {
    // The value written as the session's CpVersion watermark for kPersona.
    std::uint32_t value;
    // A shared counter, so the test can still count commits after the change has been moved into
    // the prepared op.
    std::shared_ptr<std::atomic<int>> commits = std::make_shared<std::atomic<int>>(0);

    // Qualified for rvalues, so committing consumes the change; it counts first, then applies the
    // watermark.
    vault_core::Status commit(CoreSession& s) && {
        ++*commits;
        s.apply_watermark({value, {vault_core::WatermarkKind::Persona, kPersona}, vault_core::Counter::CpVersion});
        return {};
    }
};

// A change whose core rule refuses to apply.
struct RefusedChange {
    // Fails with GrantContext, which the platform reports as E_GRANT_CONTEXT with detail
    // "vault-core".
    vault_core::Status commit(CoreSession&) && { return vault_core::fail(vault_core::VaultError::GrantContext); }
};

// A change that moves the session to a new identity with a new account key,
// as a compromise rotation does.
struct ReplaceAccountKey {
    vault_test::TestIdentity next;
    Key32 cc;

    vault_core::Status commit(CoreSession& s) && {
        // `verified` is copied before the keys are moved out of `next`, because adopt_identity
        // takes both. The new account key comes in at the session's cr_version plus one, at time
        // 60000.
        const auto verified = next.verified;
        return s.adopt_identity(std::move(next.ik), std::move(next.sk), verified.bundle_version, verified,
                                vault_core::NewAccountKey{std::move(cc), s.cr_version() + 1}, 60'000);
    }
};

class CoreObject : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = VaultPlatform::create(store, dir.path().string());
        ASSERT_TRUE(p.has_value()) << p.error();
        platform = std::move(*p);
        vault_test::forbid_store_calls_under_core_locks(*store, *platform);
    }

    // A new account; its account key is put into the store unless told not.
    TestAccount account(std::uint8_t n, bool with_cc = true) {
        // The key is stored under the formatted user id, which is the key the store is asked with.
        auto a = make_account(make_id(n));
        if (with_cc) store->cc[uuid::format(a.identity.user_id)] = bytes_of(a.cc);
        return a;
    }

    PResult<SessionOpened> try_unlock(const TestAccount& a, const Id& device = kDevice) {
        return platform->session_unlock(vault_test::unlock_request(a, device), kReason);
    }

    // Returns 0 on failure after recording it, so a later call with the handle fails visibly.
    Handle unlock(const TestAccount& a, const Id& device = kDevice) {
        auto r = try_unlock(a, device);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? r->session : 0;
    }

    template <class Value>
    Handle prepare(Handle session, Value value, PreparedKind kind = PreparedKind::ProfileUpdate) {
        auto h = PlatformProbe::registry(*platform).prepare(
            session, std::nullopt, [&](CoreSession&) -> PResult<PreparedOp> { return PreparedOp(kind, std::move(value)); });
        EXPECT_TRUE(h.has_value()) << h.error();
        return h.value_or(0);
    }

    // A move to a new identity under `new_cc`, prepared as the compromise
    // rotation prepares one (the local state staged under the new key).
    Handle prepare_key_change(Handle session, const TestAccount& a, const Key32& new_cc) {
        // The local state is staged under the K_local of new_cc, and the new identity has bundle
        // version 2 under the same user id.
        auto h = PlatformProbe::prepare_key_change(
            *platform, session, vault_core::derive::k_local(new_cc),
            PreparedOp(PreparedKind::CompromiseRotation,
                       ReplaceAccountKey{vault_test::make_identity(a.identity.user_id, 2), vault_test::clone(new_cc)}));
        EXPECT_TRUE(h.has_value()) << h.error();
        return h.value_or(0);
    }

    // The persona watermark in the sealed local state of (user, kDevice),
    // opened under the K_local of `cc`; nothing when there is no row.
    std::optional<std::uint32_t> stored_mark(const TestAccount& a, const Key32& cc) {
        // Kind 6 is the watermarks row and kind 1 the pins row, as the later checks name them.
        auto env = PlatformProbe::db(*platform).load(a.identity.user_id, kDevice, 6);
        EXPECT_TRUE(env.has_value());
        if (!env || !*env) return std::nullopt;
        // Opening binds the row to user and device; a failure here means the row was sealed under
        // another key.
        auto marks = vault_core::Watermarks::open(vault_core::derive::k_local(cc), **env, a.identity.user_id, kDevice);
        EXPECT_TRUE(marks.has_value()) << "local state does not open under that key";
        if (!marks) return std::nullopt;
        // The stored persona mark, or nothing when the opened watermarks hold none for kPersona.
        return marks->get({vault_core::WatermarkKind::Persona, kPersona}, vault_core::Counter::CpVersion);
    }

    // Whether the row of `kind` of (user, kDevice) opens under the K_local of `cc`.
    bool opens_under(const TestAccount& a, std::uint8_t kind, const Key32& cc) {
        auto env = PlatformProbe::db(*platform).load(a.identity.user_id, kDevice, kind);
        if (!env || !*env) return false;
        const vault_core::Aad::LocalState aad{a.identity.user_id, kDevice, kind};
        return vault_core::envelope::aead::open(**env, vault_core::derive::k_local(cc), aad).has_value();
    }

    bool has_row(const TestAccount& a, std::uint8_t kind) {
        auto env = PlatformProbe::db(*platform).load(a.identity.user_id, kDevice, kind);
        return env && *env;
    }

    std::optional<Handle> session_of(const TestAccount& a) {
        return PlatformProbe::registry(*platform).find_by_user(a.identity.user_id);
    }

    // The database file that a successful create makes inside the data directory.
    fs::path db_file() const { return dir / "tolvek.db"; }

    // Declared first, so the platform is destroyed before the directory goes.
    TempDir dir;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<VaultPlatform> platform;
};

// ---- construction --------------------------------------------------------------

TEST(CoreObjectCreate, NeedsAnOpenableDatabaseAndNeverCallsTheStore) {
    TempDir dir;
    auto store = std::make_shared<FakeStore>();
    // A data directory that does not exist makes the database unopenable.
    auto missing = VaultPlatform::create(store, (dir / "missing").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(error_of(missing), kDbError);
    // Only the test's own reference is left after the failed create.
    EXPECT_EQ(store.use_count(), 1) << "a failed construction keeps no reference to the store";

    auto made = VaultPlatform::create(store, dir.path().string());
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(fs::exists(dir / "tolvek.db"));
    // A live platform holds exactly one reference to the store, released when the platform is
    // reset.
    EXPECT_EQ(store.use_count(), 2);
    made->reset();
    EXPECT_EQ(store.use_count(), 1);
    // Neither create touched the store.
    EXPECT_TRUE(store->calls().empty());
}

// ---- unlock, lock, info ------------------------------------------------------------

TEST_F(CoreObject, UnlockLockAndUnlockAgainKeepsPinsAndWatermarks) {
    const auto a = account(1);
    auto req = vault_test::unlock_request(a, kDevice);
    // The user id is sent in upper case; the opened session reports it in lower case.
    req.user_id = upper(req.user_id);
    auto opened = platform->session_unlock(req, kReason);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->user_id, uuid::format(a.identity.user_id));
    EXPECT_EQ(opened->device_id, uuid::format(kDevice));
    EXPECT_EQ(opened->bundle_version, 1u);
    EXPECT_EQ(opened->cr_version, 1u);
    // session_info returns the same SessionOpened the unlock gave.
    EXPECT_EQ(platform->session_info(opened->session), *opened);

    // The key is read first, with the caller's prompt and the id in lower case.
    const auto calls = store->calls();
    ASSERT_FALSE(calls.empty());
    // The fields are op, user id, two empty values and the prompt.
    EXPECT_EQ(calls.front(), (vault_test::StoreCall{StoreOp::LoadCc, uuid::format(a.identity.user_id), {}, {},
                                                    std::string(kReason)}));
    // No pins row (kind 1) exists after the unlock.
    EXPECT_FALSE(has_row(a, 1)) << "an unlock writes nothing";

    const Handle h = opened->session;
    // Raises the mark to 4 before the lock, so the next unlock can be checked for it.
    ASSERT_TRUE(platform->prepared_commit(h, prepare(h, RaiseMark{4})).has_value());
    store->clear_log();
    ASSERT_TRUE(platform->session_lock(h).has_value());
    // The lock's only store call is ClearTemp; the state goes to the database, not the store.
    EXPECT_EQ(store->ops(), std::vector<StoreOp>{StoreOp::ClearTemp});
    EXPECT_EQ(error_of(platform->session_info(h)), kUnknownSession);
    // A locked handle is unknown to both info and a second lock.
    EXPECT_EQ(error_of(platform->session_lock(h)), kUnknownSession);

    const Handle again = unlock(a);
    // Handles are not reused after a lock.
    EXPECT_NE(again, h);
    // The second session must load the mark of 4 and the user's own pin that the lock sealed.
    auto seen = PlatformProbe::registry(*platform).read(again, [&](const CoreSession& s) -> PResult<bool> {
        const auto mark = s.watermarks().get({vault_core::WatermarkKind::Persona, kPersona},
                                             vault_core::Counter::CpVersion);
        return mark == 4u && s.pins().get(a.identity.user_id).has_value();
    });
    EXPECT_EQ(seen, true) << "the new session sees the watermark and the own pin the locked one saved";
}

TEST_F(CoreObject, FailedUnlocksOpenNoSession) {
    struct Case {
        const char* name;
        std::function<void(TestAccount&, UnlockRequest&)> setup;
        PlatformError error;
        bool store_asked = true;
    };
    const TestAccount other = make_account(make_id(0x7F));
    // Cases with a malformed request id expect no store call, since ids are parsed before the key
    // is read; every other case reaches the store.
    const std::vector<Case> cases = {
        {"no account key", [&](TestAccount& a, UnlockRequest&) { store->cc.clear(); (void)a; },
         PlatformError("E_NO_IDENTITY", "sin CC en el secure store")},
        {"key of 31 bytes",
         [&](TestAccount& a, UnlockRequest&) { store->cc[uuid::format(a.identity.user_id)].pop_back(); },
         PlatformError("E_ARG", "vault-core")},
        {"authentication cancelled",
         [&](TestAccount&, UnlockRequest&) { store->queue_auth(PlatformError("E_BIOMETRIC_CANCELLED", "x")); },
         PlatformError("E_BIOMETRIC_CANCELLED", "x")},
        {"malformed user id", [](TestAccount&, UnlockRequest& r) { r.user_id = "nope"; },
         PlatformError("E_ARG", "uuid: formato"), false},
        {"malformed device id", [](TestAccount&, UnlockRequest& r) { r.device_id[0] = 'g'; },
         PlatformError("E_ARG", "uuid: hex"), false},
        {"short own key", [](TestAccount&, UnlockRequest& r) { r.own_keys.ik_pub.pop_back(); },
         PlatformError("E_ARG", "ik_pub: 32 bytes")},
        {"bad own rotation",
         [](TestAccount& a, UnlockRequest& r) {
             auto next = vault_test::make_identity(a.identity.user_id, 2);
             auto row = vault_test::rotation_row(
                 vault_test::rotation(a.identity, next, vault_core::RotationReason::Routine, 10));
             row.sig_new.resize(63);
             r.own_rotations = {row};
         },
         PlatformError("E_ARG", "sig_new: 64 bytes")},
        {"account key of another user",
         [&](TestAccount& a, UnlockRequest&) { store->cc[uuid::format(a.identity.user_id)] = bytes_of(other.cc); },
         PlatformError("E_SELF_KEY_CHANGED", "vault-core")},
        {"local state sealed under another key",
         [&](TestAccount& a, UnlockRequest&) {
             // Empty pins sealed under the other account's key and planted as this user's kind 1
             // row, so opening the local state fails authentication.
             auto env = vault_core::TofuPins{}.seal(vault_core::derive::k_local(other.cc), a.identity.user_id, kDevice);
             const LocalStateItem item{1, env.value()};
             ASSERT_TRUE(PlatformProbe::db(*platform).put_all(a.identity.user_id, kDevice, {&item, 1}));
         },
         PlatformError("E_AEAD_AUTH", "vault-core")},
        {"store fails during the migration",
         [&](TestAccount&, UnlockRequest&) { store->fail(StoreOp::LoadLocalState, kKeystore); }, kKeystore},
    };
    // Each case uses a fresh account, so nothing a case leaves behind can affect the next.
    std::uint8_t n = 0x20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestAccount a = account(n++);
        auto req = vault_test::unlock_request(a, kDevice);
        c.setup(a, req);
        // The log is cleared after setup, so only the unlock's own calls are counted.
        store->clear_log();
        auto r = platform->session_unlock(req, kReason);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(error_of(r), c.error);
        EXPECT_EQ(store->calls().empty(), !c.store_asked);
        // A failed unlock leaves neither a session nor a prepared op.
        EXPECT_EQ(session_of(a), std::nullopt);
        EXPECT_EQ(PlatformProbe::registry(*platform).prepared_len(), 0u);
    }
}

TEST_F(CoreObject, StateCountsEverySessionAndAsksTheStoreInLowerCase) {
    const auto a = account(2);
    const auto none = account(3, false);
    const std::string a_text = uuid::format(a.identity.user_id);

    // With no session, the state comes from HasCc, asked with the id in lower case.
    EXPECT_EQ(platform->session_state(upper(a_text)), SessionState::Locked);
    EXPECT_EQ(store->calls().back(), (vault_test::StoreCall{StoreOp::HasCc, a_text, {}, {}, {}}));
    // An account whose key was never stored reads as NoIdentity.
    EXPECT_EQ(platform->session_state(uuid::format(none.identity.user_id)), SessionState::NoIdentity);

    store->clear_log();
    // A malformed id fails before any store call.
    EXPECT_EQ(error_of(platform->session_state("0000")), PlatformError("E_ARG", "uuid: formato"));
    EXPECT_TRUE(store->calls().empty());

    const Handle first = unlock(a);
    // Two sessions of one user are allowed and get distinct handles.
    const Handle second = unlock(a);
    EXPECT_NE(first, second);
    store->clear_log();
    EXPECT_EQ(platform->session_state(a_text), SessionState::Unlocked);
    EXPECT_TRUE(store->calls().empty()) << "an open session answers without the store";
    ASSERT_TRUE(platform->session_lock(first).has_value());
    // The user stays Unlocked while any of its sessions is open, and becomes Locked only after the
    // last one closes.
    EXPECT_EQ(platform->session_state(a_text), SessionState::Unlocked);
    EXPECT_EQ(platform->session_info(second)->session, second);
    ASSERT_TRUE(platform->session_lock(second).has_value());
    EXPECT_EQ(platform->session_state(a_text), SessionState::Locked);

    // With no session open the answer depends on the store, so its failure becomes the error of
    // session_state.
    store->fail(StoreOp::HasCc, kKeystore);
    EXPECT_EQ(error_of(platform->session_state(a_text)), kKeystore);
}

TEST_F(CoreObject, TrustedDeviceIsTheNewestPinsRowWhileTheKeyIsStored) {
    const auto a = account(4);
    const std::string a_text = uuid::format(a.identity.user_id);
    // No pins row yet gives nothing, but the key check is still asked of the store in lower case.
    EXPECT_EQ(must(platform->trusted_device(upper(a_text))), std::nullopt);
    EXPECT_EQ(store->calls().back(), (vault_test::StoreCall{StoreOp::HasCc, a_text, {}, {}, {}}));

    const Id older = make_id(0xA0);
    const Id newer = make_id(0xB0);
    {
        // SideDb writes raw rows of user, device, kind, a one-byte body and a time straight into
        // the table.
        SideDb side(db_file());
        auto plant = [&](const Id& device, std::uint8_t kind, int at) {
            ASSERT_EQ(side.exec("INSERT INTO l_local_state VALUES (x'" + vault_test::to_hex(a.identity.user_id) +
                                "', x'" + vault_test::to_hex(device) + "', " + std::to_string(kind) + ", x'00', " +
                                std::to_string(at) + ")"),
                      SQLITE_OK);
        };
        plant(newer, 1, 200);
        plant(older, 1, 100);
        // Pins rows at times 200 and 100 plus a kind 6 row at 300; the newer pins row wins, and
        // the later watermarks row is ignored.
        plant(older, 6, 300);  // only pins rows count
    }
    EXPECT_EQ(must(platform->trusted_device(upper(a_text))), uuid::format(newer));

    // Without a stored key no device is reported, even though the rows remain.
    store->cc.clear();
    EXPECT_EQ(must(platform->trusted_device(a_text)), std::nullopt);
    EXPECT_EQ(error_of(platform->trusted_device("x")), PlatformError("E_ARG", "uuid: formato"));
}

// ---- two-phase commit ------------------------------------------------------------

TEST_F(CoreObject, CommitWhoseWriteFailsIsFinishedByTheSameCall) {
    const auto a = account(5);
    const Handle h = unlock(a);
    RaiseMark change{5};
    auto commits = change.commits;
    const Handle p = prepare(h, std::move(change));

    SideDb side(db_file());
    // Renaming the table makes the commit's write fail while the core step still succeeds.
    ASSERT_EQ(side.exec("ALTER TABLE l_local_state RENAME TO l_hidden"), SQLITE_OK);
    EXPECT_EQ(error_of(platform->prepared_commit(h, p)), kDbError);
    // The change was applied once, cannot be aborted, and stays pending as the session's
    // unpersisted commit.
    EXPECT_EQ(*commits, 1);
    EXPECT_EQ(error_of(platform->prepared_abort(h, p)), kCommitApplied);
    EXPECT_EQ(must(PlatformProbe::registry(*platform).unpersisted(h)), p);

    ASSERT_EQ(side.exec("ALTER TABLE l_hidden RENAME TO l_local_state"), SQLITE_OK);
    ASSERT_TRUE(platform->prepared_commit(h, p).has_value());
    // The retry repeats only the write; the commit count stays at 1 and the mark of 5 is now
    // sealed.
    EXPECT_EQ(*commits, 1) << "a retry repeats only the write";
    EXPECT_EQ(stored_mark(a, a.cc), 5u);
    EXPECT_TRUE(has_row(a, 1));
    // Once written, the prepared handle is gone for both abort and commit.
    EXPECT_EQ(error_of(platform->prepared_abort(h, p)), kUnknownPrepared);
    EXPECT_EQ(error_of(platform->prepared_commit(h, p)), kUnknownPrepared);
    // The session is free for the next change.
    const Handle next = prepare(h, RaiseMark{6});
    EXPECT_TRUE(platform->prepared_abort(h, next).has_value());
}

TEST_F(CoreObject, CommitRefusals) {
    const auto a = account(6);
    const auto b = account(7);
    const Handle ha = unlock(a);
    const Handle hb = unlock(b);

    // An unknown prepared handle fails on its own; with session 0 the session check fails first.
    EXPECT_EQ(error_of(platform->prepared_commit(ha, 12345)), kUnknownPrepared);
    EXPECT_EQ(error_of(platform->prepared_commit(0, 12345)), kUnknownSession);
    const Handle pb = prepare(hb, RaiseMark{2});
    // A prepared handle may only be committed through the session that made it.
    EXPECT_EQ(error_of(platform->prepared_commit(ha, pb)),
              PlatformError("E_SESSION", "prepared handle ligado a otra sesión"));
    EXPECT_TRUE(platform->prepared_abort(hb, pb).has_value());

    const Handle refused = prepare(ha, RefusedChange{});
    // A refused core rule comes back as its mapped error and writes nothing, and the session can
    // prepare and commit again.
    EXPECT_EQ(error_of(platform->prepared_commit(ha, refused)), PlatformError("E_GRANT_CONTEXT", "vault-core"));
    EXPECT_FALSE(has_row(a, 6)) << "nothing is written for a refused change";
    const Handle again = prepare(ha, RaiseMark{3});
    EXPECT_TRUE(platform->prepared_commit(ha, again).has_value());
}

class AccountKeyReplacement : public CoreObject {
protected:
    void SetUp() override {
        // Leaves a key-replacing commit that is applied but whose key write failed once, so the
        // store keeps the old key, nothing is sealed and one key write is pending.
        CoreObject::SetUp();
        h = unlock(a);
        p = prepare_key_change(h, a, new_cc);
        store->fail(StoreOp::StoreCc, kKeystore, 1);
        EXPECT_EQ(error_of(platform->prepared_commit(h, p)), kKeystore);
        EXPECT_EQ(store->cc[a_text], bytes_of(a.cc)) << "the old key stays until the new one is stored";
        EXPECT_FALSE(has_row(a, 1)) << "nothing is sealed under a key the store does not have";
        EXPECT_EQ(PlatformProbe::cc_write_pending(*platform), 1u);
    }

    // After the new key reached the store, the local state opens under it.
    void expect_new_key_everywhere() {
        EXPECT_EQ(store->cc[a_text], bytes_of(new_cc));
        // The watermarks row exists and opens under the new key; stored_mark is empty only because
        // no persona mark was set, and has_row rules out a missing row.
        EXPECT_TRUE(stored_mark(a, new_cc) == std::nullopt && has_row(a, 6));
        EXPECT_EQ(PlatformProbe::cc_write_pending(*platform), 0u);
    }

    // Members are set in declaration order, so `a` exists before a_text reads it.
    TestAccount a = account(8);
    std::string a_text = uuid::format(a.identity.user_id);
    Key32 new_cc = Key32::random();
    Handle h = 0;
    Handle p = 0;
};

TEST_F(AccountKeyReplacement, RetriedCommitStoresTheKeyThenWrites) {
    ASSERT_TRUE(platform->prepared_commit(h, p).has_value());
    expect_new_key_everywhere();
    // The failed StoreCc and its successful retry make two calls; the session now reports bundle
    // version 2 and cr_version 2 from ReplaceAccountKey.
    EXPECT_EQ(store->count(StoreOp::StoreCc), 2u);
    EXPECT_EQ(platform->session_info(h)->bundle_version, 2u);
    EXPECT_EQ(platform->session_info(h)->cr_version, 2u);
}

TEST_F(AccountKeyReplacement, LockStoresTheKeyBeforeSealingAndStaysOpenWhenItCannot) {
    store->fail(StoreOp::StoreCc, kKeystore, 1);
    // A lock that cannot store the pending key fails before sealing or clearing, and the session
    // stays open.
    EXPECT_EQ(error_of(platform->session_lock(h)), kKeystore);
    EXPECT_TRUE(platform->session_info(h).has_value()) << "the session stays open";
    EXPECT_FALSE(has_row(a, 1));
    EXPECT_EQ(store->count(StoreOp::ClearTemp), 0u);

    // The second lock stores the key, seals under it and closes the session.
    ASSERT_TRUE(platform->session_lock(h).has_value());
    expect_new_key_everywhere();
    EXPECT_EQ(error_of(platform->session_info(h)), kUnknownSession);
}

TEST_F(AccountKeyReplacement, LogoutDropsTheUnstoredKeyWithTheSession) {
    ASSERT_TRUE(platform->session_logout(h).has_value());
    // Logout drops the pending key and deletes the stored one, so the store holds no key for the
    // user and the commit handle is gone with its session.
    EXPECT_EQ(PlatformProbe::cc_write_pending(*platform), 0u);
    EXPECT_FALSE(store->cc.contains(a_text));
    EXPECT_EQ(error_of(platform->prepared_commit(h, p)), kUnknownSession);
}

// The core step of a key-replacing commit, replayed alone: the committing
// call has applied the change but not reached the store when a lock runs.
// The lock must find the new key marked, store it before it seals anything
// under it, and stay open when the store refuses.
TEST_F(CoreObject, LockRightAfterAKeyReplacingCommitStoresTheNewKeyFirst) {
    for (const bool store_refuses : {false, true}) {
        SCOPED_TRACE(store_refuses ? "store refuses once" : "store takes the key");
        const auto a = account(store_refuses ? 0x31 : 0x30);
        const std::string a_text = uuid::format(a.identity.user_id);
        const Key32 new_cc = Key32::random();
        const Handle h = unlock(a);
        const Handle p = prepare_key_change(h, a, new_cc);
        // Runs only the core step of the commit through the probe, leaving its key write pending
        // for the lock to find.
        ASSERT_EQ(must(PlatformProbe::registry(*platform).commit(h, p)), true);
        EXPECT_EQ(PlatformProbe::cc_write_pending(*platform), 1u);

        if (store_refuses) {
            store->fail(StoreOp::StoreCc, kKeystore, 1);
            EXPECT_EQ(error_of(platform->session_lock(h)), kKeystore);
            EXPECT_TRUE(platform->session_info(h).has_value()) << "the session keeps the only copy of the key";
            EXPECT_EQ(store->cc[a_text], bytes_of(a.cc));
            // The refused lock sealed no watermarks row.
            EXPECT_FALSE(has_row(a, 6));
        }
        ASSERT_TRUE(platform->session_lock(h).has_value());
        EXPECT_EQ(store->cc[a_text], bytes_of(new_cc));
        EXPECT_TRUE(has_row(a, 6));
        // The watermarks row opens under the new key, and the empty result means only that no
        // persona mark was set.
        EXPECT_EQ(stored_mark(a, new_cc), std::nullopt) << "the local state opens under the stored key";
        EXPECT_EQ(PlatformProbe::cc_write_pending(*platform), 0u);
        // The committing call resumes: its change is saved, its session closed.
        EXPECT_EQ(error_of(platform->prepared_commit(h, p)), kUnknownSession);
    }
}

TEST_F(CoreObject, LockFailures) {
    const auto a = account(9);
    SideDb side(db_file());

    // A commit that still has to be written is written first; when that
    // fails the session stays open.
    Handle h = unlock(a);
    const Handle p = prepare(h, RaiseMark{7});
    ASSERT_EQ(side.exec("ALTER TABLE l_local_state RENAME TO l_hidden"), SQLITE_OK);
    EXPECT_EQ(error_of(platform->prepared_commit(h, p)), kDbError);
    // The lock tries the pending write first; when that fails, the session stays open.
    EXPECT_EQ(error_of(platform->session_lock(h)), kDbError);
    EXPECT_TRUE(platform->session_info(h).has_value());

    // Without a pending commit a failed write closes the session and leaves
    // the temporary files.
    ASSERT_EQ(side.exec("ALTER TABLE l_hidden RENAME TO l_local_state"), SQLITE_OK);
    ASSERT_TRUE(platform->session_lock(h).has_value());
    // With the table restored, the lock writes the pending commit's mark of 7.
    EXPECT_EQ(stored_mark(a, a.cc), 7u);
    h = unlock(a);
    ASSERT_EQ(side.exec("ALTER TABLE l_local_state RENAME TO l_hidden"), SQLITE_OK);
    store->clear_log();
    // With no pending commit a failed write still closes the session, and ClearTemp is never
    // called.
    EXPECT_EQ(error_of(platform->session_lock(h)), kDbError);
    EXPECT_EQ(error_of(platform->session_info(h)), kUnknownSession);
    EXPECT_EQ(store->count(StoreOp::ClearTemp), 0u);
    ASSERT_EQ(side.exec("ALTER TABLE l_hidden RENAME TO l_local_state"), SQLITE_OK);

    // A failed clear_temp is the lock's result; the state is saved anyway.
    h = unlock(a);
    ASSERT_TRUE(platform->prepared_commit(h, prepare(h, RaiseMark{8})).has_value());
    store->fail(StoreOp::ClearTemp, kKeystore);
    // The ClearTemp failure is the lock's result, yet the session is closed and the mark of 8 is
    // saved.
    EXPECT_EQ(error_of(platform->session_lock(h)), kKeystore);
    EXPECT_EQ(error_of(platform->session_info(h)), kUnknownSession);
    EXPECT_EQ(stored_mark(a, a.cc), 8u);
}

// ---- logout and wipe ----------------------------------------------------------------

void write_file(const fs::path& path) {
    // Creates the parent folders and a file with placeholder content.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "sealed";
}

TEST_F(CoreObject, LogoutClosesEverySessionOfItsUserAndWipesOnlyThatUser) {
    const auto a = account(0x10);
    const auto b = account(0x11);
    const Handle a1 = unlock(a);
    const Handle a2 = unlock(a);
    const Handle b1 = unlock(b);
    // Locking and reopening gives the second user sealed local state, which must survive the first
    // user's logout.
    ASSERT_TRUE(platform->session_lock(b1).has_value());
    const Handle b2 = unlock(b);

    store->clear_log();
    // An unknown handle fails before any store call.
    EXPECT_EQ(error_of(platform->session_logout(777)), kUnknownSession);
    EXPECT_TRUE(store->calls().empty()) << "an unknown handle wipes nothing";

    ASSERT_TRUE(platform->session_logout(a1).has_value());
    // Logging out through one session closes the user's other session too.
    EXPECT_EQ(error_of(platform->session_info(a2)), kUnknownSession)
        << "no session of the wiped user may live on to write its state back";
    EXPECT_TRUE(platform->session_info(b2).has_value());
    EXPECT_FALSE(store->cc.contains(uuid::format(a.identity.user_id)));
    EXPECT_TRUE(store->cc.contains(uuid::format(b.identity.user_id)));
    // With the key deleted, the user reads as NoIdentity.
    EXPECT_EQ(platform->session_state(uuid::format(a.identity.user_id)), SessionState::NoIdentity);
    EXPECT_TRUE(has_row(b, 1));
}

TEST_F(CoreObject, WipeRemovesTheUsersRowsKeysTablesAndEveryOutboxFileNoOtherUserNeeds) {
    const auto a = account(0x12);
    const auto b = account(0x13);
    const auto& ua = a.identity.user_id;
    const auto& ub = b.identity.user_id;
    const Handle a1 = unlock(a);
    const Handle a2 = unlock(a);
    const Handle b1 = unlock(b);
    ASSERT_TRUE(platform->session_lock(b1).has_value());  // b keeps local state
    const Handle b2 = unlock(b);

    auto& db = PlatformProbe::db(*platform);
    const Id created = make_id(0x41), updated = make_id(0x42), others = make_id(0x43), cached = make_id(0x44);
    const Id blob = make_id(0x50);
    const std::string blob_file = uuid::format(blob) + ".bin";
    // The first user has a pending upload (created) and a pending update (updated), and the second
    // user a pending upload (others); all three name the same blob file.
    ASSERT_TRUE(db.outbox_put(ua, OutboxRow{created, make_id(1), make_id(2), 1, {1}, {2}, {{blob, 10}}, 0}));
    UpdateRow update{};
    update.document_id = updated;
    update.uploads = {blob};
    ASSERT_TRUE(db.update_put(ua, update));
    ASSERT_TRUE(db.outbox_put(ub, OutboxRow{others, make_id(1), make_id(2), 1, {1}, {2}, {{blob, 10}}, 0}));
    // Both users have a pending update of one shared document.
    const Id both = make_id(0x45);
    update.document_id = both;
    ASSERT_TRUE(db.update_put(ua, update));
    ASSERT_TRUE(db.update_put(ub, update));
    // Envelopes of a sealing that never got its row, and the temporary file
    // of an unfinished write beside another user's upload.
    const Id unnamed = make_id(0x46);
    // Folders for every document, one with no pending row at all, and a blobs folder for a cached
    // document.
    const std::vector<std::pair<std::string, Id>> files = {{"outbox", created}, {"outbox", updated},
                                                           {"outbox", others},  {"outbox", both},
                                                           {"outbox", unnamed}, {"blobs", cached}};
    for (const auto& [folder, doc] : files) write_file(dir / folder / uuid::format(doc) / blob_file);
    write_file(dir / "outbox" / uuid::format(both) / (uuid::format(make_id(0x51)) + ".part"));
    // Store entries of other kinds for the first user, which the wipe must also delete.
    store->dk[uuid::format(ua)] = Bytes(32, 1);
    store->local_state[{uuid::format(ua), 3}] = Bytes{9};

    auto& accepted = PlatformProbe::accepted_devices(*platform);
    auto& recoveries = PlatformProbe::pending_recoveries(*platform);
    // Accepted devices and pending recoveries are kept per user; only the first user's entries may
    // go.
    auto accepted_of = [](const Id& user) {
        return api::AcceptedDevice{Key32::random(),
                                   {vault_core::BoxKeyPair::generate(), vault_core::SignKeyPair::generate()},
                                   {},
                                   1,
                                   user};
    };
    accepted.put(make_id(0x61), accepted_of(ua));
    accepted.put(make_id(0x62), accepted_of(ub));
    auto recovery_of = [](const Id& user) {
        return api::PendingRecovery{vault_test::open_session(vault_test::make_identity(user, 1)), user,
                                    vault_test::default_device()};
    };
    recoveries.put(1, recovery_of(ua));
    recoveries.put(2, recovery_of(ub));

    store->clear_log();
    // The user id is given in upper case and must still match.
    ASSERT_TRUE(platform->wipe_local(upper(uuid::format(ua))).has_value());

    EXPECT_EQ(error_of(platform->session_info(a1)), kUnknownSession);
    EXPECT_EQ(error_of(platform->session_info(a2)), kUnknownSession);
    EXPECT_TRUE(platform->session_info(b2).has_value());

    EXPECT_FALSE(fs::exists(dir / "outbox" / uuid::format(created)));
    EXPECT_FALSE(fs::exists(dir / "outbox" / uuid::format(updated)));
    EXPECT_FALSE(fs::exists(dir / "outbox" / uuid::format(unnamed))) << "what no pending operation names goes";
    EXPECT_TRUE(fs::exists(dir / "outbox" / uuid::format(others) / blob_file)) << "another user's sealed upload is kept";
    const auto& in_both = dir / "outbox" / uuid::format(both);
    EXPECT_TRUE(fs::exists(in_both / blob_file)) << "a file another user's update needs is kept";
    EXPECT_EQ(std::distance(fs::directory_iterator(in_both), fs::directory_iterator()), 1) << "the leftover goes";
    // The whole blobs folder is removed.
    EXPECT_FALSE(fs::exists(dir / "blobs"));

    SideDb side(db_file());
    for (const char* table : {"l_local_state", "l_outbox", "l_outbox_update"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(side.scalar(std::string("SELECT count(*) FROM ") + table + " WHERE user_id=?1", {ua}), 0);
    }
    // The second user keeps the two rows its lock sealed, and its pending upload row.
    EXPECT_EQ(side.scalar("SELECT count(*) FROM l_local_state WHERE user_id=?1", {ub}), 2);
    EXPECT_EQ(side.scalar("SELECT count(*) FROM l_outbox WHERE user_id=?1", {ub}), 1);

    EXPECT_FALSE(store->cc.contains(uuid::format(ua)));
    EXPECT_FALSE(store->dk.contains(uuid::format(ua)));
    EXPECT_FALSE(store->local_state.contains({uuid::format(ua), 3}));
    EXPECT_TRUE(store->cc.contains(uuid::format(ub)));
    // Every store call that names a user names the wiped one.
    for (const auto& call : store->calls()) {
        if (!call.user_id.empty()) {
            EXPECT_EQ(call.user_id, uuid::format(ua)) << op_name(call.op);
        }
    }
    // The wipe's last store call is ClearTemp.
    EXPECT_EQ(store->ops().back(), StoreOp::ClearTemp);

    EXPECT_FALSE(accepted.contains(make_id(0x61)));
    EXPECT_TRUE(accepted.contains(make_id(0x62)));
    EXPECT_FALSE(recoveries.contains(1));
    EXPECT_TRUE(recoveries.contains(2));

    // A user without an open session is wiped the same way.
    ASSERT_TRUE(platform->session_lock(b2).has_value());
    ASSERT_TRUE(platform->wipe_local(uuid::format(ub)).has_value());
    EXPECT_FALSE(store->cc.contains(uuid::format(ub)));
    EXPECT_EQ(side.scalar("SELECT count(*) FROM l_local_state WHERE user_id=?1", {ub}), 0);
    // Once no user has pending work, the outbox folder itself is removed.
    EXPECT_FALSE(fs::exists(dir / "outbox")) << "no user has anything pending";
}

TEST_F(CoreObject, WipeStopsAtTheFirstFailedStep) {
    const auto a = account(0x14);
    const Handle h = unlock(a);
    ASSERT_TRUE(platform->prepared_commit(h, prepare(h, RaiseMark{2})).has_value());
    // DeleteDk is made to fail, stopping the wipe after its second store call.
    store->fail(StoreOp::DeleteDk, kKeystore);
    store->clear_log();
    EXPECT_EQ(error_of(platform->wipe_local(uuid::format(a.identity.user_id))), kKeystore);
    // Sessions are closed before the deletions start, so even the failed wipe closed this one, and
    // its committed mark was not written back as a watermarks row.
    EXPECT_EQ(error_of(platform->session_info(h)), kUnknownSession);
    EXPECT_FALSE(has_row(a, 6));
    // The store saw exactly the two deletions, so no later step ran.
    EXPECT_EQ(store->ops(), (std::vector<StoreOp>{StoreOp::DeleteCc, StoreOp::DeleteDk}));
    EXPECT_EQ(error_of(platform->wipe_local("0")), PlatformError("E_ARG", "uuid: formato"));
}

// A logout or wipe of a user voids an unlock of that user that it overlaps:
// whether it runs inside the unlock (after the key was read from the store)
// or the unlock runs inside it (after the user's sessions were closed), no
// session of the wiped user lives on to write its state back. Each overlap
// is replayed on one thread from the store's hook.
TEST_F(CoreObject, UnlockOverlappingALogoutOrWipeOpensNoSession) {
    struct Case {
        const char* name;
        bool by_logout;
        StoreOp at;           // the store call at which the other operation runs
        bool unlock_inside;  // false: the closing runs inside the unlock
    };
    const std::vector<Case> cases = {
        {"wipe inside the unlock", false, StoreOp::LoadLocalState, false},
        {"logout inside the unlock", true, StoreOp::LoadLocalState, false},
        {"unlock inside the wipe", false, StoreOp::DeleteCc, true},
        {"unlock inside the logout", true, StoreOp::DeleteCc, true},
    };
    std::uint8_t n = 0x90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = account(n++);
        const std::string a_text = uuid::format(a.identity.user_id);
        // Only the logout cases need an open session to close; the wipe cases close by user id.
        const Handle first = c.by_logout ? unlock(a) : 0;
        auto close = [&] { return c.by_logout ? platform->session_logout(first) : platform->wipe_local(a_text); };

        // The existing hook is kept and called first, so the core-mutex check stays active.
        const auto check = store->on_call;
        bool fired = false;
        PStatus inner_closing;
        PResult<SessionOpened> inner_unlock = std::unexpected(PlatformError("<not run>", ""));
        store->on_call = [&](const vault_test::StoreCall& call) {
            check(call);
            // The other operation runs once, at the first store call of the chosen op.
            if (fired || call.op != c.at) return;
            fired = true;
            if (c.unlock_inside) {
                inner_unlock = try_unlock(a);
            } else {
                inner_closing = close();
            }
        };
        PStatus outer_closing;
        PResult<SessionOpened> outer_unlock = std::unexpected(PlatformError("<not run>", ""));
        if (c.unlock_inside) {
            outer_closing = close();
        } else {
            outer_unlock = try_unlock(a);
        }
        store->on_call = check;

        ASSERT_TRUE(fired);
        EXPECT_TRUE(inner_closing.has_value() && outer_closing.has_value());
        const auto& unlocked = c.unlock_inside ? inner_unlock : outer_unlock;
        // Whichever call is inside, the unlock is voided, and the closing succeeds.
        EXPECT_EQ(error_of(unlocked), kUserClosed);
        EXPECT_EQ(session_of(a), std::nullopt);
        EXPECT_FALSE(store->cc.contains(a_text));
        EXPECT_FALSE(has_row(a, 1));

        // Once the closing is over the user can come back.
        store->cc[a_text] = bytes_of(a.cc);
        // A new unlock of the same user succeeds once the key is put back.
        const Handle again = unlock(a);
        EXPECT_TRUE(platform->session_info(again).has_value());
        ASSERT_TRUE(platform->session_lock(again).has_value());
    }
}

// Another session of the user seals its pins under the old key just as a
// key-replacing commit runs: that commit's write must not be followed by the
// old-key copies, or after a restart nothing opens the pins and watermarks.
TEST_F(CoreObject, ThreadsSealingPinsBesideAKeyReplacingCommitNeverLandAfterItsWrite) {
    const auto a = account(0x42);
    const auto peer = make_account(make_id(0x43));
    const Key32 new_cc = Key32::random();
    const Handle committing = unlock(a);
    const Handle other = unlock(a);
    const Handle p = prepare_key_change(committing, a, new_cc);

    std::thread commit;
    PStatus committed;
    // The pause runs on the thread of peer_observe right after `other` has sealed its pins under
    // the old key.
    PlatformProbe::pauses(*platform).pins_sealed = [&] {
        // The commit starts once `other` holds pins sealed under the old key.
        // While this thread holds the registry lock the commit cannot come in
        // between; otherwise it is let run to its end first.
        commit = std::thread([&] { committed = platform->prepared_commit(committing, p); });
        if (!PlatformProbe::registry(*platform).held_by_this_thread()) commit.join();
    };
    const auto observed = platform->peer_observe(other, vault_test::keys_row(peer.identity.record), {}, 50'000);
    // Joins the commit thread when the hook left it running.
    if (commit.joinable()) commit.join();
    PlatformProbe::pauses(*platform).pins_sealed = nullptr;

    EXPECT_TRUE(observed.has_value()) << observed.error();
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_EQ(store->cc[uuid::format(a.identity.user_id)], bytes_of(new_cc));
    // `other` held the replaced key, so the commit closed it.
    EXPECT_EQ(error_of(platform->session_info(other)), kUnknownSession) << "it held the replaced key";
    EXPECT_TRUE(opens_under(a, 1, new_cc)) << "pins";
    // Both rows open under the new key, so no copy sealed under the old key landed after the
    // commit's write.
    EXPECT_TRUE(opens_under(a, 6, new_cc)) << "watermarks";
}

// ---- threads ------------------------------------------------------------------------

// Unlock, commit, read and lock from several threads at once, two threads per
// user so that sessions of one user come and go side by side. The store's
// hook checks on every call that the caller holds no core mutex.
TEST_F(CoreObject, ThreadsUnlockCommitAndLockTogether) {
    constexpr int kUsers = 3;
    constexpr int kThreadsPerUser = 2;
    constexpr int kRounds = 8;
    std::vector<TestAccount> accounts;
    for (int u = 0; u < kUsers; ++u) accounts.push_back(account(static_cast<std::uint8_t>(0x70 + u)));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int u = 0; u < kUsers; ++u) {
        for (int t = 0; t < kThreadsPerUser; ++t) {
            // u and t are captured by value; each round commits a mark of round * 10 + t.
            threads.emplace_back([&, u, t] {
                const auto& a = accounts[static_cast<std::size_t>(u)];
                const std::string text = uuid::format(a.identity.user_id);
                for (int round = 1; round <= kRounds; ++round) {
                    auto opened = try_unlock(a);
                    if (!opened) {
                        ++failures;
                        continue;
                    }
                    const Handle h = opened->session;
                    auto p = PlatformProbe::registry(*platform).prepare(h, std::nullopt, [&](CoreSession&) {
                        return PResult<PreparedOp>(PreparedOp(
                            PreparedKind::ProfileUpdate, RaiseMark{static_cast<std::uint32_t>(round * 10 + t)}));
                    });
                    if (!p || !platform->prepared_commit(h, *p)) ++failures;
                    // The thread's own session is still open here, so the state must read
                    // Unlocked.
                    if (platform->session_state(text) != SessionState::Unlocked) ++failures;
                    if (!platform->session_info(h)) ++failures;
                    if (!platform->trusted_device(text)) ++failures;
                    if (!platform->session_lock(h)) ++failures;
                }
            });
        }
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    for (const auto& a : accounts) {
        EXPECT_EQ(platform->session_state(uuid::format(a.identity.user_id)), SessionState::Locked);
        // Every round's mark was saved by some lock; the last ones win.
        const auto mark = stored_mark(a, a.cc);
        ASSERT_TRUE(mark.has_value());
        // The last round gives marks 80 and 81, so the saved mark is at least kRounds * 10 = 80.
        EXPECT_GE(*mark, static_cast<std::uint32_t>(kRounds * 10));
    }
    EXPECT_EQ(PlatformProbe::registry(*platform).prepared_len(), 0u);
}

// Locks race commits that replace the account key, and unlocks and locks race
// a wipe of their user. Whatever the order, the store ends with the key the
// local state is sealed under, and nothing of a wiped user lives on or is
// written back. The store's hook checks on every call that the caller holds
// no core mutex.
TEST_F(CoreObject, ThreadsRaceLocksWithKeyReplacementsAndUnlocksWithWipes) {
    constexpr int kUsers = 3;
    constexpr int kUnlockRounds = 4;
    std::vector<TestAccount> rotating;
    std::vector<TestAccount> wiped;
    std::vector<Key32> new_keys;
    std::vector<Handle> sessions;
    std::vector<Handle> commits;
    for (int u = 0; u < kUsers; ++u) {
        rotating.push_back(account(static_cast<std::uint8_t>(0xA0 + u)));
        wiped.push_back(account(static_cast<std::uint8_t>(0xB0 + u)));
        const auto& a = rotating.back();
        new_keys.push_back(Key32::random());
        sessions.push_back(unlock(a));
        commits.push_back(prepare_key_change(sessions.back(), a, new_keys.back()));
    }

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t u = 0; u < kUsers; ++u) {
        // Either may come first; the commit may find its session locked.
        threads.emplace_back([&, u] { (void)platform->prepared_commit(sessions[u], commits[u]); });
        threads.emplace_back([&, u] {
            if (!platform->session_lock(sessions[u])) ++failures;
        });
        threads.emplace_back([&, u] {
            for (int round = 0; round < kUnlockRounds; ++round) {
                // Fails once the wipe took the key; a lock fails when the
                // wipe closed its session first.
                if (auto opened = try_unlock(wiped[u])) (void)platform->session_lock(opened->session);
            }
        });
        threads.emplace_back([&, u] {
            if (!platform->wipe_local(uuid::format(wiped[u].identity.user_id))) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    for (std::size_t u = 0; u < kUsers; ++u) {
        const auto& a = rotating[u];
        const Bytes stored = store->cc[uuid::format(a.identity.user_id)];
        // The commit and the lock race, so the store may hold either key, but only one the local
        // state opens under.
        const bool replaced = stored == bytes_of(new_keys[u]);
        EXPECT_TRUE(replaced || stored == bytes_of(a.cc));
        EXPECT_TRUE(has_row(a, 6));
        (void)stored_mark(a, replaced ? new_keys[u] : a.cc);  // fails unless it opens under the stored key
        // The lock closed the rotating user's session whatever the order.
        EXPECT_EQ(session_of(a), std::nullopt);

        const auto& w = wiped[u];
        EXPECT_EQ(session_of(w), std::nullopt);
        // Neither pins nor watermarks of a wiped user were written back by a racing lock.
        EXPECT_FALSE(has_row(w, 1) || has_row(w, 6)) << "a wiped user's state was written back";
        EXPECT_FALSE(store->cc.contains(uuid::format(w.identity.user_id)));
    }
    // No key write was left pending and no prepared op was left registered.
    EXPECT_EQ(PlatformProbe::cc_write_pending(*platform), 0u);
    EXPECT_EQ(PlatformProbe::registry(*platform).prepared_len(), 0u);
}

}  // namespace
}  // namespace vault_platform
