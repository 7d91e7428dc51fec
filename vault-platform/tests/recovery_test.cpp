#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/invitation.hpp"
#include "vault-core/src/recovery/unlock.hpp"
#include "vault-core/tests/support/accounts.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/tests/support/results.hpp"
#include "vault-platform/tests/support/fake_share.hpp"
#include "vault-platform/tests/support/fake_store.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"
#include "vault-platform/tests/support/user_screen.hpp"

namespace vault_platform {
namespace {

using Answer = vault_test::UserScreen::Answer;
using vault_core::CoreSession;
using vault_core::Key32;
using vault_core::Role;
using vault_test::FakeStore;
using vault_test::make_id;
using vault_test::PlatformProbe;
using vault_test::StoreOp;
using vault_test::TempDir;
using vault_test::TestAccount;
using vault_test::upper;
using vault_test::UserScreen;

const PlatformError kUnknownSession("E_SESSION", "session handle inválido");
const PlatformError kAlreadyPending("E_SESSION",
                                    "ya hay una operación preparada pendiente en esta sesión (commit o abort primero)");
const PlatformError kGenerationMoved("E_SESSION", "la sesión cambió de generación durante la preparación");
const PlatformError kConfirmFailed("E_CR_CONFIRM_FAILED", "vault-core");
const PlatformError kKeystore("E_KEYSTORE_UNAVAILABLE", "secure store nativo");
const PlatformError kCancelled("E_EXPORT_CANCELLED", "cancelado");

const vault_test::Id kDevice = make_id(0xD1);
const vault_test::Id kPersona = make_id(0xE1);
constexpr std::uint64_t kNow = 60'000;

using vault_test::error_of;
using vault_test::must;

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// A change that refuses nothing and does nothing: a pending operation.
struct Noop {
    vault_core::Status commit(CoreSession&) && { return {}; }
};

// CC from a recovery code and its wrap, as another device would get it.
vault_core::Result<Key32> cc_from(const TestAccount& a, const std::string& code, const Bytes& wrap,
                                  std::uint32_t cr_version) {
    auto input = vault_test::recovery_input(a, kDevice);
    input.code = code;
    input.wrap_cr = wrap;
    input.cr_version = cr_version;
    return vault_core::recovery::cc_from_cr(input);
}

class RecoveryOps : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = VaultPlatform::create(store, dir.path().string());
        ASSERT_TRUE(p.has_value()) << p.error();
        platform = std::move(*p);
        vault_test::forbid_store_calls_under_core_locks(*store, *platform);
        fresh_screen();
    }

    // A new screen that checks on every call that no core mutex is held,
    // then runs `also`.
    void fresh_screen(std::function<void(std::string_view)> also = nullptr) {
        screen = UserScreen{};
        screen.on_call = [this, also = std::move(also)](std::string_view call) {
            EXPECT_FALSE(PlatformProbe::holds_core_mutex(*platform)) << call << " called under a core mutex";
            if (also) also(call);
        };
    }

    // The host's request, with upper-case ids: the store must still see the
    // canonical text.
    RecoveryUnlockRequest request() const {
        return RecoveryUnlockRequest{upper(user_text),          upper(uuid::format(kDevice)),
                                     account.wrap_cr,           account.cr_version,
                                     account.private_bundle,    1,
                                     vault_test::keys_row(account.identity.record),
                                     {},
                                     kNow};
    }

    // An open session of the account holding `personas` (persona id, role).
    Handle open(std::vector<std::pair<vault_test::Id, Role>> personas = {}) {
        auto s = vault_core::recovery::unlock(vault_test::unlock_input(account, kDevice));
        EXPECT_TRUE(s.has_value());
        for (const auto& [id, role] : personas) vault_test::give_persona(*s, id, make_id(0xF0), role, 3);
        store->cc[user_text] = bytes_of(account.cc.span());
        return PlatformProbe::open_session(*platform, std::move(*s)).session;
    }

    Handle pend(Handle session) {
        return must(PlatformProbe::registry(*platform).prepare(session, std::nullopt, [](CoreSession&) -> PResult<PreparedOp> {
            return PreparedOp(PreparedKind::ProfileUpdate, Noop{});
        }));
    }

    // The sealed watermarks of (user, kDevice) under `cc`, and the persona mark in them.
    std::optional<std::uint32_t> stored_mark(const Key32& cc) {
        auto env = PlatformProbe::db(*platform).load(account.identity.user_id, kDevice, 6);
        if (!env || !*env) return std::nullopt;
        auto marks = vault_core::Watermarks::open(vault_core::derive::k_local(cc), **env, account.identity.user_id, kDevice);
        if (!marks) return std::nullopt;
        return marks->get({vault_core::WatermarkKind::Persona, kPersona}, vault_core::Counter::CpVersion);
    }

    void plant_marks(const Key32& cc, std::uint32_t value) {
        vault_core::Watermarks marks;
        marks.apply({value, {vault_core::WatermarkKind::Persona, kPersona}, vault_core::Counter::CpVersion});
        auto env = marks.seal(vault_core::derive::k_local(cc), account.identity.user_id, kDevice);
        ASSERT_TRUE(env.has_value());
        const LocalStateItem item{6, std::move(*env)};
        ASSERT_TRUE(PlatformProbe::db(*platform)
                        .write(account.identity.user_id, kDevice, std::span(&item, 1), WriteVerb::InsertOrReplace)
                        .has_value());
    }

    TestAccount account = vault_test::make_account(make_id(0x31));
    const std::string user_text = uuid::format(account.identity.user_id);
    TempDir dir;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<VaultPlatform> platform;
    UserScreen screen;
};

// ---- recovery unlock ---------------------------------------------------------------

TEST_F(RecoveryOps, UnlockWithTheCodeStoresCcAndKeepsThisDevicesLocalState) {
    plant_marks(account.cc, 9);
    screen.read_answers = {"  " + account.code + "\n"};
    const SessionOpened opened = must(platform->recovery_unlock(request(), screen));
    EXPECT_EQ(opened.user_id, user_text);
    EXPECT_EQ(opened.device_id, uuid::format(kDevice));
    EXPECT_EQ(opened.cr_version, 1u);
    EXPECT_EQ(screen.reads, 1);
    EXPECT_EQ(screen.dismissals, 1);
    EXPECT_EQ(store->cc[user_text], bytes_of(account.cc.span()));
    EXPECT_EQ(store->calls().back(), (vault_test::StoreCall{StoreOp::StoreCc, user_text, {}, {}, {}}));
    EXPECT_EQ(stored_mark(account.cc), 9u) << "the watermarks survive, rewritten under the same key";
    EXPECT_TRUE(PlatformProbe::db(*platform).load(account.identity.user_id, kDevice, 1)->has_value());
}

TEST_F(RecoveryOps, UnlockFailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        PlatformError error;
        int dismissals;
    };
    const Case cases[] = {
        {"wrong code", [&] { screen.read_answers = {"T1-0000-0000-0000-0000-0000-0000-0000"}; },
         PlatformError("E_CR_CHECKSUM", "vault-core"), 1},
        {"another user's code",
         [&] { screen.read_answers = {vault_test::make_account(make_id(0x32)).code}; },
         PlatformError("E_CR_MISMATCH", "vault-core"), 1},
        {"screen cancelled", [&] { screen.read_answers.clear(); }, kCancelled, 0},
        {"store refuses CC",
         [&] {
             screen.read_answers = {account.code};
             store->fail(StoreOp::StoreCc, kKeystore);
         },
         kKeystore, 1},
        {"local state sealed under another key",
         [&] {
             plant_marks(Key32::random(), 4);
             screen.read_answers = {account.code};
         },
         PlatformError("E_AEAD_AUTH", "vault-core"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_screen();
        c.arrange();
        const auto before = PlatformProbe::db(*platform).load(account.identity.user_id, kDevice, 6);
        EXPECT_EQ(error_of(platform->recovery_unlock(request(), screen)), c.error);
        EXPECT_EQ(screen.dismissals, c.dismissals);
        EXPECT_FALSE(store->cc.contains(user_text));
        EXPECT_EQ(PlatformProbe::registry(*platform).find_by_user(account.identity.user_id), std::nullopt);
        EXPECT_EQ(PlatformProbe::db(*platform).load(account.identity.user_id, kDevice, 6), before);
    }
    auto bad = request();
    bad.device_id = "x";
    EXPECT_EQ(error_of(platform->recovery_unlock(bad, screen)), PlatformError("E_ARG", "uuid: formato"));
}

// A wipe of the user while the screen reads the code, or while the store
// takes the recovered key: the wipe wins.
TEST_F(RecoveryOps, WipeDuringTheRecoveryLeavesNoSessionKeyOrState) {
    for (const bool in_store : {false, true}) {
        SCOPED_TRACE(in_store ? "while the store takes the key" : "during the screen read");
        plant_marks(account.cc, 9);
        bool wiped = false;
        const auto wipe_once = [&] {
            if (wiped) return;
            wiped = true;
            EXPECT_TRUE(platform->wipe_local(user_text).has_value());
        };
        fresh_screen([&](std::string_view call) {
            if (call == "read" && !in_store) wipe_once();
        });
        const auto check = store->on_call;
        store->on_call = [&](const vault_test::StoreCall& call) {
            check(call);
            if (call.op == StoreOp::StoreCc && in_store) wipe_once();
        };
        screen.read_answers = {account.code};
        EXPECT_EQ(error_of(platform->recovery_unlock(request(), screen)),
                  PlatformError("E_SESSION",
                                "desbloqueo descartado: se cerró la sesión o se borró el usuario mientras tanto"));
        store->on_call = check;
        EXPECT_TRUE(wiped);
        EXPECT_EQ(screen.dismissals, 1);
        EXPECT_EQ(PlatformProbe::registry(*platform).find_by_user(account.identity.user_id), std::nullopt);
        EXPECT_FALSE(store->cc.contains(user_text)) << "the recovered key must not outlive the wipe";
        for (const std::uint8_t kind : {1, 6}) {
            EXPECT_FALSE(PlatformProbe::db(*platform).load(account.identity.user_id, kDevice, kind)->has_value())
                << +kind;
        }
    }
}

// ---- regeneration --------------------------------------------------------------------

TEST_F(RecoveryOps, RegenerationConfirmsTheNewCodeAndCommitsItsVersion) {
    const Handle s = open();
    screen.answers = {Answer::Wrong, Answer::Wrong, Answer::Right};
    const auto prepared = must(platform->recovery_prepare_regenerate(s, screen));
    EXPECT_EQ(prepared.new_cr_version, 2u);
    EXPECT_EQ(screen.asked.size(), 3u);
    EXPECT_EQ(screen.dismissals, 1);
    ASSERT_EQ(screen.shown.size(), 1u);
    EXPECT_EQ(screen.code().size(), 37u);
    EXPECT_NE(screen.code(), account.code);

    // The new wrap gives back the same CC from the new code only.
    auto cc = cc_from(account, screen.code(), prepared.wrap_cr, 2);
    ASSERT_TRUE(cc.has_value()) << cc.error();
    EXPECT_TRUE(cc->ct_eq(account.cc.span()));
    EXPECT_FALSE(cc_from(account, account.code, prepared.wrap_cr, 2).has_value());

    EXPECT_EQ(must(platform->session_info(s)).cr_version, 1u) << "nothing changes before the commit";
    ASSERT_TRUE(platform->prepared_commit(s, prepared.prepared).has_value());
    EXPECT_EQ(must(platform->session_info(s)).cr_version, 2u);
    EXPECT_EQ(store->count(StoreOp::StoreCc), 0u) << "the account key is unchanged";
}

TEST_F(RecoveryOps, RegenerationRefusals) {
    const Handle s = open();

    screen.answers = {Answer::Wrong, Answer::Wrong, Answer::Wrong};
    EXPECT_EQ(error_of(platform->recovery_prepare_regenerate(s, screen)), kConfirmFailed);
    EXPECT_EQ(screen.asked.size(), 3u);
    EXPECT_EQ(screen.dismissals, 0);
    EXPECT_EQ(PlatformProbe::registry(*platform).prepared_len(), 0u);

    // A pending operation is found only after the user confirmed.
    const Handle pending = pend(s);
    fresh_screen();
    EXPECT_EQ(error_of(platform->recovery_prepare_regenerate(s, screen)), kAlreadyPending);
    EXPECT_EQ(screen.shown.size(), 1u);
    EXPECT_EQ(screen.dismissals, 1);
    ASSERT_TRUE(platform->prepared_abort(s, pending).has_value());

    // The session changes while the screen is up.
    fresh_screen([&](std::string_view call) {
        if (call != "ask_symbols") return;
        auto moved = PlatformProbe::registry(*platform).mutate(s, [](CoreSession&) -> PStatus { return {}; });
        EXPECT_TRUE(moved.has_value());
    });
    EXPECT_EQ(error_of(platform->recovery_prepare_regenerate(s, screen)), kGenerationMoved);
    EXPECT_EQ(PlatformProbe::registry(*platform).prepared_len(), 0u);

    EXPECT_EQ(error_of(platform->recovery_prepare_regenerate(s + 1000, screen)), kUnknownSession);
}

// ---- compromise rotation ---------------------------------------------------------------

class Compromise : public RecoveryOps {
protected:
    const vault_test::Id owner = make_id(0x10);
    const vault_test::Id managed = make_id(0x20);    // managed, with an owner
    const vault_test::Id orphaned = make_id(0x30);   // managed, without an owner
    const vault_test::Id viewed = make_id(0x40);

    Handle open_with_personas() {
        return open({{owner, Role::Owner}, {managed, Role::Manager}, {orphaned, Role::Manager}, {viewed, Role::Viewer}});
    }

    // The user's own grants, in an order other than the session's.
    std::vector<SelfGrantIn> self_grants() const {
        return {{uuid::format(viewed), RoleOut::Viewer, 3, true},
                {uuid::format(orphaned), RoleOut::Manager, 3, false},
                {upper(uuid::format(owner)), RoleOut::Owner, 3, true},
                {uuid::format(managed), RoleOut::Manager, 3, true}};
    }
};

TEST_F(Compromise, NewIdentityOpensOnlyUnderTheNewAccountKey) {
    const Handle s = open_with_personas();
    const vault_test::Id a = make_id(0xA1);
    const vault_test::Id b = make_id(0x0B);
    const std::vector<std::string> devices{uuid::format(a), upper(uuid::format(kDevice)), upper(uuid::format(a)),
                                           uuid::format(b)};
    const std::vector<ThirdPartyGrantIn> given{{uuid::format(owner), uuid::format(make_id(0x77)), RoleOut::Viewer, 3}};
    screen.answers = {Answer::Wrong, Answer::RightLoose};

    const auto out = must(platform->identity_prepare_compromise(s, self_grants(), devices, given, kNow, screen));
    EXPECT_EQ(screen.shown.size(), 1u);
    EXPECT_EQ(screen.dismissals, 1);
    EXPECT_EQ(out.new_bundle_version, 2u);
    EXPECT_EQ(out.new_cr_version, 2u);
    EXPECT_EQ(out.keys_created_at, kNow);
    EXPECT_EQ(out.rotated_at, kNow);
    EXPECT_EQ(out.revoke_device_ids, (std::vector<std::string>{uuid::format(a), uuid::format(b)}))
        << "this device left out, repeats dropped, input order kept";
    ASSERT_EQ(out.regrants.size(), 4u);
    const std::vector<vault_test::Id> ascending{owner, managed, orphaned, viewed};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out.regrants[i].persona_id, uuid::format(ascending[i]));
        EXPECT_EQ(out.regrants[i].cp_version, 3u);
        EXPECT_EQ(out.regrants[i].sig.size(), 64u);
    }
    EXPECT_EQ(out.rotate_personas, (std::vector<std::string>{uuid::format(orphaned), uuid::format(owner)}));
    EXPECT_EQ(out.notify_personas, (std::vector<std::string>{uuid::format(viewed), uuid::format(managed)}));
    EXPECT_EQ(must(platform->session_info(s)).bundle_version, 1u) << "the session keeps its identity until the commit";
    EXPECT_TRUE(store->calls().empty()) << "nothing is stored during the preparation";

    // CC' comes back from the new code only, and it alone opens the new bundle.
    auto new_cc = cc_from(account, screen.code(), out.new_wrap_cr, 2);
    ASSERT_TRUE(new_cc.has_value()) << new_cc.error();
    EXPECT_FALSE(new_cc->ct_eq(account.cc.span()));
    const PublicKeysRow new_keys{user_text,     2, out.new_ik_pub, out.new_sk_pub, out.keys_created_at,
                                 out.keys_sig, 1, 1};
    const RotationRow rotation{user_text,
                               1,
                               2,
                               vault_test::keys_row(account.identity.record).ik_pub,
                               vault_test::keys_row(account.identity.record).sk_pub,
                               out.new_ik_pub,
                               out.new_sk_pub,
                               RotationReasonOut::Compromise,
                               out.rotated_at,
                               out.sig_old,
                               out.sig_new};
    const UnlockRequest unlock_new{user_text, uuid::format(kDevice), out.private_bundle, 2, 2, new_keys, {rotation},
                                   kNow + 1};

    ASSERT_TRUE(platform->prepared_commit(s, out.prepared).has_value());
    ASSERT_TRUE(store->cc.contains(user_text));
    EXPECT_EQ(store->cc[user_text], bytes_of(new_cc->span())) << "the commit stores CC'";
    const auto info = must(platform->session_info(s));
    EXPECT_EQ(info.bundle_version, 2u);
    EXPECT_EQ(info.cr_version, 2u);
    ASSERT_TRUE(platform->session_lock(s).has_value());

    const Handle again = must(platform->session_unlock(unlock_new, "Desbloquear")).session;
    ASSERT_TRUE(platform->session_lock(again).has_value());
    auto elsewhere = unlock_new;
    elsewhere.device_id = uuid::format(make_id(0xD2));  // no local state there
    EXPECT_TRUE(platform->session_unlock(elsewhere, "Desbloquear").has_value());

    // The old CC opens neither the new bundle nor this device's local state.
    store->cc[user_text] = bytes_of(account.cc.span());
    EXPECT_EQ(error_of(platform->session_unlock(elsewhere, "Desbloquear")),
              PlatformError("E_SELF_KEY_CHANGED", "vault-core"));
    EXPECT_EQ(error_of(platform->session_unlock(unlock_new, "Desbloquear")), PlatformError("E_AEAD_AUTH", "vault-core"));
}

TEST_F(Compromise, RefusalsBeforeAndAfterTheScreen) {
    const Handle s = open_with_personas();
    const std::vector<std::string> none;

    // Checked before the screen: ids, then the self grants against the session.
    auto grants = self_grants();
    grants[1].persona_id = "zz";
    EXPECT_EQ(error_of(platform->identity_prepare_compromise(s, grants, none, {}, kNow, screen)),
              PlatformError("E_ARG", "uuid: formato"));
    grants = self_grants();
    grants.pop_back();
    EXPECT_EQ(error_of(platform->identity_prepare_compromise(s, grants, none, {}, kNow, screen)),
              PlatformError("E_ID_ROTATE_INCOMPLETE", "vault-core"));
    EXPECT_EQ(error_of(platform->identity_prepare_compromise(s, self_grants(), {"not an id"}, {}, kNow, screen)),
              PlatformError("E_ARG", "uuid: formato"));
    EXPECT_EQ(error_of(platform->identity_prepare_compromise(s + 1000, self_grants(), none, {}, kNow, screen)),
              kUnknownSession);
    EXPECT_TRUE(screen.shown.empty());

    // A pending operation is found after the user confirmed the new code.
    const Handle pending = pend(s);
    EXPECT_EQ(error_of(platform->identity_prepare_compromise(s, self_grants(), none, {}, kNow, screen)), kAlreadyPending);
    EXPECT_EQ(screen.shown.size(), 1u);
    EXPECT_EQ(screen.dismissals, 1);
    ASSERT_TRUE(platform->prepared_abort(s, pending).has_value());

    // The local state cannot be staged under the new key: no payload leaves.
    {
        vault_test::SideDb side(dir.path() / "tolvek.db");
        ASSERT_EQ(side.exec("CREATE TRIGGER stop BEFORE INSERT ON l_local_state BEGIN SELECT RAISE(ABORT, 'no'); END"),
                  SQLITE_OK);
        fresh_screen();
        screen.answers = {Answer::Right};
        EXPECT_EQ(error_of(platform->identity_prepare_compromise(s, self_grants(), none, {}, kNow, screen)),
                  PlatformError("E_FS_WRITE", "local_state sqlite"));
        EXPECT_EQ(PlatformProbe::registry(*platform).prepared_len(), 0u);
        ASSERT_EQ(side.exec("DROP TRIGGER stop"), SQLITE_OK);
    }

    // The session is locked while the screen is up.
    fresh_screen([&](std::string_view call) {
        if (call == "ask_symbols") {
            EXPECT_TRUE(platform->session_lock(s).has_value());
        }
    });
    EXPECT_EQ(error_of(platform->identity_prepare_compromise(s, self_grants(), none, {}, kNow, screen)), kUnknownSession);
    EXPECT_EQ(PlatformProbe::registry(*platform).prepared_len(), 0u);
    EXPECT_EQ(store->count(StoreOp::StoreCc), 0u);
}

// ---- after a compromise rotation: the device's local state under the new key ----------

const PlatformError kCommitApplied("E_SESSION", "commit ya aplicado; persistencia pendiente: reintentar prepared_commit");
const PlatformError kKeyChangePending("E_SESSION", "ya hay un cambio de la clave de cuenta pendiente para este usuario");
const PlatformError kKeyChangeUnanswered(
    "E_SESSION", "un cambio anterior de la clave de cuenta quedó sin respuesta: desbloquear o recuperar la cuenta primero");

class CompromisedDevice : public Compromise {
protected:
    // What the host passes after the rotation: an unlock with the new account
    // key, and a recovery with the new code.
    struct Rotated {
        CompromisePrepared out;
        std::string code;
        UnlockRequest unlock;
        RecoveryUnlockRequest recovery;
    };

    // One aborted persona creation (kind 8) and one invitation waiting for its
    // invitee (kind 5) on this device.
    void leave_pending_work(Handle s) {
        const auto created = must(platform->persona_prepare_create(s, family, vault_test::profile_json(), kNow));
        ASSERT_TRUE(platform->prepared_abort(s, created.prepared).has_value());
        old_invitation = must(platform->invitation_create(s, family, std::nullopt, RoleOut::Viewer, kDomain, kNow, share))
                             .invitation_id;
        ASSERT_EQ(must(platform->persona_pending_list(s)).size(), 1u);
    }

    Rotated rotate(Handle s) { return rotate(s, self_grants(), nullptr); }

    // A rotation of session `s`, which holds the personas of `grants`, after
    // `previous` (from its identity) or from the account's first one.
    Rotated rotate(Handle s, const std::vector<SelfGrantIn>& grants, const Rotated* previous) {
        const std::uint64_t now = previous ? previous->unlock.now + 10 : kNow;
        screen.answers = {Answer::Right};
        Rotated r{must(platform->identity_prepare_compromise(s, grants, {}, {}, now, screen)), screen.code(), {}, {}};
        const std::uint32_t version = r.out.new_bundle_version;
        const PublicKeysRow keys{user_text, version, r.out.new_ik_pub, r.out.new_sk_pub, r.out.keys_created_at,
                                 r.out.keys_sig, 1, 1};
        const auto old_keys = previous ? previous->unlock.own_keys : vault_test::keys_row(account.identity.record);
        auto rotations = previous ? previous->unlock.own_rotations : std::vector<RotationRow>{};
        rotations.push_back(RotationRow{user_text, version - 1, version, old_keys.ik_pub, old_keys.sk_pub, keys.ik_pub,
                                        keys.sk_pub, RotationReasonOut::Compromise, r.out.rotated_at, r.out.sig_old,
                                        r.out.sig_new});
        r.unlock = UnlockRequest{user_text, uuid::format(kDevice), r.out.private_bundle, version, r.out.new_cr_version,
                                 keys,      rotations,             now + 1};
        r.recovery = RecoveryUnlockRequest{user_text, uuid::format(kDevice), r.out.new_wrap_cr, r.out.new_cr_version,
                                           r.out.private_bundle, version, keys, rotations, now + 1};
        return r;
    }

    // A new core object over the same folder and store, as after a restart.
    void restart() {
        platform.reset();
        platform = must(VaultPlatform::create(store, dir.path().string()));
        vault_test::forbid_store_calls_under_core_locks(*store, *platform);
    }

    // Every local-state row of the user: (device, kind) and whether it opens
    // under the K_local of `cc` (a staged copy for the kind it was sealed as).
    std::map<std::pair<vault_test::Id, int>, bool> rows_under(const Key32& cc) {
        const Key32 k_local = vault_core::derive::k_local(cc);
        vault_test::SideDb side(dir.path() / "tolvek.db");
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(side.raw(), "SELECT device_id, kind, envelope FROM l_local_state WHERE user_id=?1",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(st, 1, account.identity.user_id.data(), 16, SQLITE_TRANSIENT);
        std::map<std::pair<vault_test::Id, int>, bool> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            vault_test::Id device{};
            std::memcpy(device.data(), sqlite3_column_blob(st, 0), 16);
            const int kind = sqlite3_column_int(st, 1);
            const auto* env = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 2));
            const std::span<const std::uint8_t> envelope(env, static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
            const auto aad = vault_core::Aad::LocalState{account.identity.user_id, device,
                                                         static_cast<std::uint8_t>(kind & 0x7F)};
            out[{device, kind}] = vault_core::envelope::aead::open(envelope, k_local, aad).has_value();
        }
        sqlite3_finalize(st);
        return out;
    }

    // This device's rows after a finished key change: pins, watermarks and an
    // empty invitation list, all under the new key; nothing else of the user.
    void expect_state_under(const Key32& new_cc) {
        const std::map<std::pair<vault_test::Id, int>, bool> want = {
            {{kDevice, 1}, true}, {{kDevice, 5}, true}, {{kDevice, 6}, true}};
        EXPECT_EQ(rows_under(new_cc), want);
    }

    // The operations on both pending lists, each run once.
    void expect_pending_work_possible(Handle s) {
        EXPECT_TRUE(must(platform->persona_pending_list(s)).empty()) << "the creation under the old key is dropped";
        const auto created = must(platform->persona_prepare_create(s, family, vault_test::profile_json(), kNow + 5));
        ASSERT_TRUE(platform->prepared_abort(s, created.prepared).has_value());
        EXPECT_EQ(must(platform->persona_pending_list(s)).size(), 1u);
        ASSERT_TRUE(platform->persona_pending_clear(s, created.persona_id).has_value());
        EXPECT_TRUE(must(platform->persona_pending_list(s)).empty());

        const auto invited =
            must(platform->invitation_create(s, family, std::nullopt, RoleOut::Viewer, kDomain, kNow + 5, share));
        ASSERT_TRUE(platform->invitation_done(s, invited.invitation_id).has_value());
        ASSERT_TRUE(platform->invitation_done(s, old_invitation).has_value()) << "the old one is no longer pending";
    }

    Key32 new_cc_of(const Rotated& r) {
        return must(from_core(cc_from(account, r.code, r.out.new_wrap_cr, r.out.new_cr_version)));
    }

    // Whether this device's invitation list, opened under `cc`, holds the invitation.
    bool invitation_kept(const Key32& cc, const std::string& invitation_id) {
        auto env = must(PlatformProbe::db(*platform).load(account.identity.user_id, kDevice, 5));
        if (!env) return false;
        auto list = vault_core::invitation::PendingInvites::open(*env, vault_core::derive::k_local(cc),
                                                                 account.identity.user_id, kDevice);
        return list && list->find(must(uuid::parse(invitation_id))) != nullptr;
    }

    // The store takes the new key of the commit, then its write fails.
    void commit_whose_write_fails(Handle s, const Rotated& r) {
        vault_test::SideDb side(dir.path() / "tolvek.db");
        ASSERT_EQ(side.exec("CREATE TRIGGER keep BEFORE DELETE ON l_local_state BEGIN SELECT RAISE(ABORT, 'no'); END"),
                  SQLITE_OK);
        EXPECT_EQ(error_of(platform->prepared_commit(s, r.out.prepared)),
                  PlatformError("E_FS_WRITE", "local_state sqlite"));
        EXPECT_EQ(store->cc[user_text], bytes_of(new_cc_of(r).span()));
        ASSERT_EQ(side.exec("DROP TRIGGER keep"), SQLITE_OK);
    }

    // This device's row of `kind`, as stored.
    std::optional<Bytes> row(std::uint8_t kind) {
        return must(PlatformProbe::db(*platform).load(account.identity.user_id, kDevice, kind));
    }

    // The commit's store refuses the new key once; a recovery with the new
    // code finishes the change, and on the recovered session the user makes
    // an invitation and starts a persona creation. Then `retry` runs on the
    // committing session: nothing written since may go, and when
    // `rows_unchanged` the pins and watermarks stay as they are too.
    void retry_after_work_on_the_recovered_session(const std::function<PStatus(Handle, Handle)>& retry,
                                                   bool rows_unchanged) {
        const Handle s = open_with_personas();
        const Rotated r = rotate(s);
        const Key32 new_cc = new_cc_of(r);
        store->fail(StoreOp::StoreCc, kKeystore);
        EXPECT_EQ(error_of(platform->prepared_commit(s, r.out.prepared)), kKeystore);

        fresh_screen();
        screen.read_answers = {r.code};
        const Handle recovered = must(platform->recovery_unlock(r.recovery, screen)).session;
        const std::string invited =
            must(platform->invitation_create(recovered, family, std::nullopt, RoleOut::Viewer, kDomain, kNow, share))
                .invitation_id;
        const auto created = must(platform->persona_prepare_create(recovered, family, vault_test::profile_json(), kNow));
        ASSERT_TRUE(platform->prepared_abort(recovered, created.prepared).has_value());
        const auto pins = row(1);
        const auto marks = row(6);

        const PStatus retried = retry(s, r.out.prepared);
        EXPECT_TRUE(retried.has_value()) << retried.error();
        EXPECT_TRUE(invitation_kept(new_cc, invited)) << "the invitation made since is gone";
        EXPECT_EQ(must(platform->persona_pending_list(recovered)).size(), 1u) << "the persona creation begun since";
        if (rows_unchanged) {
            EXPECT_EQ(row(1), pins) << "pins went back";
            EXPECT_EQ(row(6), marks) << "watermarks went back";
        }
        for (const auto& [where, opens] : rows_under(new_cc)) {
            EXPECT_TRUE(opens) << "kind " << where.second << " is not under the new key";
        }
        EXPECT_EQ(store->cc[user_text], bytes_of(new_cc.span()));
        ASSERT_TRUE(platform->invitation_done(recovered, invited).has_value());
    }

    static constexpr std::string_view kDomain = "boveda.example";
    const std::string family = uuid::format(make_id(0xF1));
    vault_test::FakeShare share;
    std::string old_invitation;
};

TEST_F(CompromisedDevice, PendingListsStartOverUnderTheNewKeyAndTheOtherSessionsClose) {
    const Handle s = open_with_personas();
    const Handle sibling = open();  // the same user, holding the old key
    leave_pending_work(s);
    // A row of an earlier device id of this user, under the old key too.
    const LocalStateItem stale{1, must(from_core(vault_core::TofuPins{}.seal(
                                      vault_core::derive::k_local(account.cc), account.identity.user_id, make_id(0xD7))))};
    ASSERT_TRUE(PlatformProbe::db(*platform)
                    .write(account.identity.user_id, make_id(0xD7), std::span(&stale, 1), WriteVerb::InsertOrReplace)
                    .has_value());

    const Rotated r = rotate(s);
    ASSERT_TRUE(platform->prepared_commit(s, r.out.prepared).has_value());
    const Key32 new_cc = new_cc_of(r);
    expect_state_under(new_cc);
    EXPECT_EQ(error_of(platform->session_info(sibling)), kUnknownSession)
        << "a session with the old key would seal under it again";
    expect_pending_work_possible(s);

    ASSERT_TRUE(platform->session_lock(s).has_value());
    restart();
    const Handle again = must(platform->session_unlock(r.unlock, "Desbloquear")).session;
    expect_pending_work_possible(again);
    ASSERT_TRUE(platform->session_lock(again).has_value());
    expect_state_under(new_cc);
}

TEST_F(CompromisedDevice, AWriteLostAfterTheKeyWasStoredIsFinishedByTheNextUnlock) {
    const Handle s = open_with_personas();
    leave_pending_work(s);
    const Rotated r = rotate(s);
    const Key32 new_cc = new_cc_of(r);

    // The store takes the key, then the write fails (the old rows cannot be
    // deleted) and the process dies before a retry.
    commit_whose_write_fails(s, r);
    // Meanwhile the rows on disk are under the old key: the lists are refused.
    EXPECT_EQ(error_of(platform->persona_pending_list(s)), kCommitApplied);
    EXPECT_EQ(error_of(platform->invitation_done(s, old_invitation)), kCommitApplied);
    EXPECT_EQ(error_of(platform->invitation_create(s, family, std::nullopt, RoleOut::Viewer, kDomain, kNow, share)),
              kCommitApplied);
    restart();

    const Handle again = must(platform->session_unlock(r.unlock, "Desbloquear")).session;
    expect_state_under(new_cc);
    expect_pending_work_possible(again);
    ASSERT_TRUE(platform->session_lock(again).has_value());
    restart();
    ASSERT_TRUE(platform->session_unlock(r.unlock, "Desbloquear").has_value());
}

// The key change is written once: whoever finishes it later (a recovery
// unlock that chose the staged copy before another unlock finished it, the
// commit's own retry) keeps the rows written since, and closes no session
// that holds the new key.
TEST_F(CompromisedDevice, AKeyChangeWrittenAlreadyKeepsWhatWasWrittenSince) {
    const Handle s = open_with_personas();
    const Handle sibling = open();  // the same user, holding the old key
    const Rotated r = rotate(s);
    const Key32 new_cc = new_cc_of(r);
    commit_whose_write_fails(s, r);

    // The recovery opens the staged copy; while its screen goes away an
    // unlock finishes the change and an invitation is made.
    Handle unlocked = 0;
    std::string invited;
    fresh_screen([&](std::string_view call) {
        if (call != "dismiss" || unlocked != 0) return;
        unlocked = must(platform->session_unlock(r.unlock, "Desbloquear")).session;
        invited = must(platform->invitation_create(unlocked, family, std::nullopt, RoleOut::Viewer, kDomain, kNow, share))
                      .invitation_id;
    });
    screen.read_answers = {r.code};
    const auto recovered = platform->recovery_unlock(r.recovery, screen);
    ASSERT_NE(unlocked, 0u);
    EXPECT_TRUE(recovered.has_value()) << recovered.error();
    EXPECT_EQ(error_of(platform->session_info(sibling)), kUnknownSession) << "the unlock that wrote the change closes it";
    EXPECT_TRUE(invitation_kept(new_cc, invited)) << "the recovery wrote over the finished change";

    // The committing call retries its write.
    ASSERT_TRUE(platform->prepared_commit(s, r.out.prepared).has_value());
    EXPECT_TRUE(invitation_kept(new_cc, invited)) << "the commit's retry wrote over the finished change";
    for (const Handle h : {s, unlocked, recovered.value_or(SessionOpened{}).session}) {
        EXPECT_TRUE(platform->session_info(h).has_value()) << "a session with the new key was closed";
    }
    expect_state_under(new_cc);
    ASSERT_TRUE(platform->invitation_done(unlocked, invited).has_value());
}

// A retry of a key-replacing commit after someone else finished its write:
// the commit's own retry or the lock that finishes it first.
TEST_F(CompromisedDevice, ARetriedCommitKeepsWhatTheRecoveredSessionWroteSince) {
    retry_after_work_on_the_recovered_session(
        [&](Handle s, Handle p) { return platform->prepared_commit(s, p); }, true);
}

TEST_F(CompromisedDevice, ALockAfterARecoveryFinishedTheChangeKeepsWhatWasWrittenSince) {
    retry_after_work_on_the_recovered_session([&](Handle s, Handle) { return platform->session_lock(s); }, false);
}

// The backend took the rotation, then the process ended before the new key
// reached the store: before the commit, inside it, or after the store
// refused the key. The old key still opens this device's rows with the old
// identity, not the new identity; the new code brings the new key back, and
// with it the state staged under it when the change was prepared.
TEST_F(CompromisedDevice, AnEndBeforeTheStoreTookTheKeyIsRecoveredWithTheNewCode) {
    struct Case {
        const char* name;
        std::function<void(Handle, const Rotated&)> end;
    };
    const Case cases[] = {
        {"before the commit", [](Handle, const Rotated&) {}},
        {"inside the commit",
         [&](Handle s, const Rotated& r) {
             EXPECT_EQ(must(PlatformProbe::registry(*platform).commit(s, r.out.prepared)), true);
         }},
        {"the store refused the key",
         [&](Handle s, const Rotated& r) {
             store->fail(StoreOp::StoreCc, kKeystore);
             EXPECT_EQ(error_of(platform->prepared_commit(s, r.out.prepared)), kKeystore);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Handle s = open_with_personas();
        leave_pending_work(s);
        const Rotated r = rotate(s);
        const Key32 new_cc = new_cc_of(r);
        c.end(s, r);
        restart();

        const Handle old =
            must(platform->session_unlock(vault_test::unlock_request(account, kDevice), "Desbloquear")).session;
        EXPECT_EQ(must(platform->persona_pending_list(old)).size(), 1u);
        ASSERT_TRUE(platform->session_lock(old).has_value());
        EXPECT_EQ(error_of(platform->session_unlock(r.unlock, "Desbloquear")),
                  PlatformError("E_SELF_KEY_CHANGED", "vault-core"));

        fresh_screen();
        screen.read_answers = {r.code};
        const Handle recovered = must(platform->recovery_unlock(r.recovery, screen)).session;
        EXPECT_EQ(store->cc[user_text], bytes_of(new_cc.span()));
        expect_state_under(new_cc);
        expect_pending_work_possible(recovered);
        ASSERT_TRUE(platform->wipe_local(user_text).has_value());  // the next case starts over
    }
}

// One key change of a user at a time, refused before its payload exists:
// while another session's change is prepared or committed but not written.
TEST_F(CompromisedDevice, ASecondKeyChangeIsRefusedBeforeAnythingReachesTheBackend) {
    const Handle s = open_with_personas();
    const Handle sibling = open_with_personas();
    leave_pending_work(s);
    const Rotated r = rotate(s);
    // Refused before a new recovery code is shown, which would never be valid.
    const auto refused = [&] {
        fresh_screen();
        screen.answers = {Answer::Right};
        auto error = error_of(platform->identity_prepare_compromise(sibling, self_grants(), {}, {}, kNow, screen));
        EXPECT_TRUE(screen.shown.empty()) << "a code was shown for a change that could not be prepared";
        return error;
    };
    EXPECT_EQ(refused(), kKeyChangePending) << "prepared on another session";
    commit_whose_write_fails(s, r);
    EXPECT_EQ(refused(), kKeyChangePending) << "committed, not yet written";
    EXPECT_EQ(PlatformProbe::registry(*platform).prepared_len(), 0u);

    // The first change is intact: an unlock with its key finishes it.
    const Handle again = must(platform->session_unlock(r.unlock, "Desbloquear")).session;
    expect_state_under(new_cc_of(r));
    expect_pending_work_possible(again);
}

// The backend takes a key change but its answer is lost, and the change is
// aborted. A session that cannot know the backend's answer (the one that
// prepared it, or one opened before it or while it was pending) may not
// prepare another change, whose state would be staged over the first's and
// whose refusal by the backend would leave nothing that opens under the key
// the backend holds. A session unlocked after the abort had that answer: it
// may. Either way the code of the change the backend holds opens the
// device, also after a restart.
TEST_F(CompromisedDevice, AnAbortedKeyChangeTheBackendTookStaysRecoverable) {
    enum class Who { Preparer, OpenedBefore, OpenedWhilePending, UnlockedAfter };
    struct Case {
        const char* name;
        Who who;
        bool restart;  // between the aborts and the recovery
    };
    const Case cases[] = {
        {"the session that prepared it", Who::Preparer, false},
        {"the session that prepared it, then a restart", Who::Preparer, true},
        {"a session opened before it", Who::OpenedBefore, false},
        {"a session opened while it was pending", Who::OpenedWhilePending, true},
        {"a session unlocked after the abort", Who::UnlockedAfter, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(platform->session_lock(open()).has_value());  // pins and watermarks under the old key
        const Handle s = open_with_personas();
        const Handle before = open();
        leave_pending_work(s);
        const Rotated first = rotate(s);
        const Handle during = open();
        ASSERT_TRUE(platform->prepared_abort(s, first.out.prepared).has_value());  // the answer was lost
        const Handle trier = c.who == Who::Preparer            ? s
                             : c.who == Who::OpenedBefore       ? before
                             : c.who == Who::OpenedWhilePending ? during
                                                                : must(platform->session_unlock(
                                                                           vault_test::unlock_request(account, kDevice),
                                                                           "Desbloquear"))
                                                                      .session;
        const auto grants = trier == s ? self_grants() : std::vector<SelfGrantIn>{};

        std::optional<Rotated> second;
        if (c.who == Who::UnlockedAfter) {
            // The unlock showed that the backend still held the old identity;
            // this time it takes the change, and the answer is lost again.
            second = rotate(trier, grants, nullptr);
            ASSERT_TRUE(platform->prepared_abort(trier, second->out.prepared).has_value());
        } else {
            fresh_screen();
            screen.answers = {Answer::Right};
            const auto refused = platform->identity_prepare_compromise(trier, grants, {}, {}, kNow + 5, screen);
            EXPECT_EQ(error_of(refused), kKeyChangeUnanswered);
            EXPECT_TRUE(screen.shown.empty()) << "a code was shown for a change that could not be prepared";
            // Refused by the backend, whose identity has moved.
            if (refused) {
                ASSERT_TRUE(platform->prepared_abort(trier, refused->prepared).has_value());
            }
        }
        const Rotated& held = second ? *second : first;
        if (c.restart) restart();

        EXPECT_EQ(error_of(platform->session_unlock(held.unlock, "Desbloquear")),
                  PlatformError("E_SELF_KEY_CHANGED", "vault-core"))
            << "the store still has the old key";
        fresh_screen();
        screen.read_answers = {held.code};
        const auto recovered = platform->recovery_unlock(held.recovery, screen);
        ASSERT_TRUE(recovered.has_value()) << recovered.error();
        const Key32 held_cc = new_cc_of(held);
        EXPECT_EQ(store->cc[user_text], bytes_of(held_cc.span()));
        expect_state_under(held_cc);
        expect_pending_work_possible(recovered->session);
        ASSERT_TRUE(platform->session_lock(recovered->session).has_value());
        restart();
        ASSERT_TRUE(platform->session_unlock(held.unlock, "Desbloquear").has_value());
        ASSERT_TRUE(platform->wipe_local(user_text).has_value());  // the next case starts over
    }
}

// A first key change whose write failed after the store took the key is
// finished by an unlock with that key; the unlocked session's own key change
// then goes through, and the device opens under its key.
TEST_F(CompromisedDevice, ASecondKeyChangeAfterAnUnlockFinishedTheFirstCommits) {
    const Handle s = open_with_personas();
    leave_pending_work(s);
    const Rotated first = rotate(s);
    commit_whose_write_fails(s, first);
    const Handle unlocked = must(platform->session_unlock(first.unlock, "Desbloquear")).session;

    const Rotated second = rotate(unlocked, {}, &first);
    const Key32 second_cc = new_cc_of(second);
    const PStatus committed = platform->prepared_commit(unlocked, second.out.prepared);
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_EQ(store->cc[user_text], bytes_of(second_cc.span()));
    expect_state_under(second_cc);
    EXPECT_EQ(error_of(platform->session_info(s)), kUnknownSession) << "it holds the first change's key";

    ASSERT_TRUE(platform->session_lock(unlocked).has_value());
    restart();
    const Handle again = must(platform->session_unlock(second.unlock, "Desbloquear")).session;
    expect_pending_work_possible(again);
    ASSERT_TRUE(platform->session_lock(again).has_value());
    fresh_screen();
    screen.read_answers = {second.code};
    EXPECT_TRUE(platform->recovery_unlock(second.recovery, screen).has_value());
}

// A recovery with the new code may finish a key change while its commit
// still hands the new key to the store; a second key change of the user is
// refused until that key has landed, since it would land over the second
// change's key and leave the store with a key that opens nothing.
TEST_F(CompromisedDevice, ASecondKeyChangeWaitsUntilTheFirstsKeyHasLanded) {
    const Handle s = open_with_personas();
    const Rotated first = rotate(s);
    const auto check = store->on_call;
    bool hooked = false;
    Handle recovered = 0;
    std::optional<PlatformError> second;
    store->on_call = [&](const vault_test::StoreCall& call) {
        check(call);
        if (call.op != StoreOp::StoreCc || hooked) return;
        hooked = true;
        UserScreen typed;
        typed.read_answers = {first.code};
        auto opened = platform->recovery_unlock(first.recovery, typed);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        recovered = opened->session;
        UserScreen confirmed;
        confirmed.answers = {Answer::Right};
        auto prepared = platform->identity_prepare_compromise(recovered, {}, {}, {}, first.unlock.now + 10, confirmed);
        second = error_of(prepared);
        if (prepared) {
            EXPECT_TRUE(platform->prepared_commit(recovered, prepared->prepared).has_value());
        }
    };
    const PStatus committed = platform->prepared_commit(s, first.out.prepared);
    store->on_call = check;
    ASSERT_NE(recovered, 0u);
    EXPECT_EQ(second, kKeyChangePending);
    EXPECT_TRUE(committed.has_value()) << committed.error();
    EXPECT_EQ(store->cc[user_text], bytes_of(new_cc_of(first).span()));
    expect_state_under(new_cc_of(first));

    // Once it has landed, the second change goes through.
    const Rotated again = rotate(recovered, {}, &first);
    ASSERT_TRUE(platform->prepared_commit(recovered, again.out.prepared).has_value());
    EXPECT_EQ(store->cc[user_text], bytes_of(new_cc_of(again).span()));
    expect_state_under(new_cc_of(again));
}

// A logout that comes while the commit hands the new key to the store wins:
// no key and no local state of the user stay behind.
TEST_F(CompromisedDevice, ALogoutWhileTheCommitStoresTheNewKeyWins) {
    const Handle s = open_with_personas();
    const Rotated r = rotate(s);
    const auto check = store->on_call;
    bool logged_out = false;
    store->on_call = [&](const vault_test::StoreCall& call) {
        check(call);
        if (call.op != StoreOp::StoreCc || logged_out) return;
        logged_out = true;
        EXPECT_TRUE(platform->session_logout(s).has_value());
    };
    EXPECT_EQ(error_of(platform->prepared_commit(s, r.out.prepared)), kUnknownSession);
    store->on_call = check;
    ASSERT_TRUE(logged_out);
    EXPECT_FALSE(store->cc.contains(user_text)) << "the new key came back after the logout";
    EXPECT_EQ(must(platform->session_state(user_text)), SessionState::NoIdentity);
    EXPECT_TRUE(rows_under(new_cc_of(r)).empty()) << "local state came back after the logout";
}

// A wipe that comes while a commit hands the new key to the store deletes
// the user's keys before that key lands; deleting it again then fails. The
// key of the wiped user must not stay: until it is gone the wipe counts as
// running, and the next call for the user deletes it first (and fails for
// as long as the store does).
TEST_F(CompromisedDevice, AKeyLandingAfterAWipeGoesEvenWhenDeletingItFailsOnce) {
    struct Case {
        const char* name;
        int failures;  // of the deletes after the wipe
        std::function<void()> next;
    };
    const Case cases[] = {
        {"session state", 1,
         [&] { EXPECT_EQ(must(platform->session_state(user_text)), SessionState::NoIdentity); }},
        {"trusted device", 1,
         [&] { EXPECT_EQ(must(platform->trusted_device(user_text)), std::nullopt); }},
        {"an unlock", 1,
         [&] {
             EXPECT_EQ(error_of(platform->session_unlock(vault_test::unlock_request(account, kDevice), "Desbloquear")),
                       PlatformError("E_NO_IDENTITY", "sin CC en el secure store"));
         }},
        {"another wipe", 1, [&] { EXPECT_TRUE(platform->wipe_local(user_text).has_value()); }},
        {"the store fails once more", 2,
         [&] {
             EXPECT_EQ(error_of(platform->session_state(user_text)), kKeystore);
             EXPECT_EQ(must(platform->session_state(user_text)), SessionState::NoIdentity);
         }},
    };
    const auto check = store->on_call;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Handle s = open_with_personas();
        const Rotated r = rotate(s);
        bool wiped = false;
        store->on_call = [&](const vault_test::StoreCall& call) {
            check(call);
            if (call.op != StoreOp::StoreCc || wiped) return;
            wiped = true;
            EXPECT_TRUE(platform->wipe_local(user_text).has_value());
            store->fail(StoreOp::DeleteCc, kKeystore, c.failures);
        };
        EXPECT_EQ(error_of(platform->prepared_commit(s, r.out.prepared)), kKeystore);
        store->on_call = check;
        ASSERT_TRUE(wiped);

        c.next();
        EXPECT_FALSE(store->cc.contains(user_text)) << "the wiped user's new key stayed";
        EXPECT_TRUE(rows_under(new_cc_of(r)).empty());

        // The code the backend holds opens the device afresh.
        fresh_screen();
        screen.read_answers = {r.code};
        const auto recovered = platform->recovery_unlock(r.recovery, screen);
        ASSERT_TRUE(recovered.has_value()) << recovered.error();
        EXPECT_EQ(store->cc[user_text], bytes_of(new_cc_of(r).span()));
        ASSERT_TRUE(platform->wipe_local(user_text).has_value());  // the next case starts over
    }
}

// The key a commit or a recovery hands to the store while a logout or wipe
// of the user begins is deleted again once it landed; a recovery that begins
// after that logout must not lose its own key to that deletion: it is
// refused until the deletion is done, and then goes through and keeps it.
TEST_F(CompromisedDevice, AKeyDeletedAgainAfterALogoutNeverTakesALaterRecoverysKey) {
    const PlatformError kUserClosed("E_SESSION",
                                    "desbloqueo descartado: se cerró la sesión o se borró el usuario mientras tanto");
    // A call that hands a key of the user to the store, the logout or wipe
    // that comes meanwhile, and the recovery that brings that key back.
    struct Race {
        std::function<PlatformError()> store_key;
        std::function<void()> close;
        RecoveryUnlockRequest recovery;
        std::string code;
    };
    struct Case {
        const char* name;
        std::function<Race()> arrange;
        PlatformError refused;  // the answer of the call that stored the key
    };
    const Case cases[] = {
        {"the commit's new key",
         [&] {
             const Handle s = open_with_personas();
             const Rotated r = rotate(s);
             return Race{[this, s, p = r.out.prepared] { return error_of(platform->prepared_commit(s, p)); },
                         [this, s] { EXPECT_TRUE(platform->session_logout(s).has_value()); }, r.recovery, r.code};
         },
         kUnknownSession},
        {"a recovered key",
         [&] {
             return Race{[this] {
                             fresh_screen();
                             screen.read_answers = {account.code};
                             return error_of(platform->recovery_unlock(request(), screen));
                         },
                         [this] { EXPECT_TRUE(platform->wipe_local(user_text).has_value()); }, request(),
                         account.code};
         },
         kUserClosed},
    };
    const auto check = store->on_call;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Race race = c.arrange();
        std::optional<PResult<SessionOpened>> raced;
        bool hooked = false;
        store->on_call = [&](const vault_test::StoreCall& call) {
            check(call);
            if (call.op != StoreOp::StoreCc || hooked) return;
            hooked = true;
            race.close();
            // A recovery of the user, right after the logout answered.
            UserScreen other;
            other.read_answers = {race.code};
            raced = platform->recovery_unlock(race.recovery, other);
        };
        const PlatformError stored = race.store_key();
        store->on_call = check;
        ASSERT_TRUE(raced.has_value());
        EXPECT_EQ(stored, c.refused);
        if (PlatformProbe::registry(*platform).find_by_user(account.identity.user_id)) {
            EXPECT_TRUE(store->cc.contains(user_text)) << "a session is open and its key is gone from the store";
        }
        EXPECT_EQ(error_of(*raced), kUserClosed) << "a recovery went through while a deletion was still due";

        // Asked again now, the recovery opens and its key stays.
        UserScreen again;
        again.read_answers = {race.code};
        const auto opened = platform->recovery_unlock(race.recovery, again);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        ASSERT_TRUE(platform->session_lock(opened->session).has_value());
        EXPECT_EQ(must(platform->session_state(user_text)), SessionState::Locked);
        ASSERT_TRUE(platform->wipe_local(user_text).has_value());  // the next case starts over
    }
}

}  // namespace
}  // namespace vault_platform
