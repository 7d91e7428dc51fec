/*
 * Tests of the first-device enrolment through VaultPlatform: begin, show the recovery code,
 * confirm it, build the payload, commit, and cancel at any point. A fixture builds a platform over
 * a FakeStore and a temporary directory, and its hooks fail any store or screen call made while a
 * core mutex is held. Tests run steps in and out of order, inject store and SQLite failures and
 * cancel from inside host callbacks, then check each step's exact error and which secrets the
 * store keeps.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vault-core/src/identity_bootstrap.hpp"
#include "vault-core/tests/support/confirmation.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/types.hpp"
#include "vault-platform/tests/support/results.hpp"
#include "vault-platform/tests/support/fake_store.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"
#include "vault-platform/tests/support/user_screen.hpp"

namespace vault_platform {
namespace {

using Answer = vault_test::UserScreen::Answer;
using vault_test::FakeStore;
using vault_test::id_n;
using vault_test::PlatformProbe;
using vault_test::SideDb;
using vault_test::StoreOp;
using vault_test::TempDir;
using vault_test::upper;
using vault_test::UserScreen;

// Exact refusals, compared as code plus detail, so these texts must match the platform's word for
// word.
const PlatformError kUnknownBootstrap("E_SESSION", "bootstrap handle inválido");
const PlatformError kNotConfirmed("E_ARG", "CR no confirmada");
const PlatformError kNoDk("E_ARG", "bootstrap_payload no ejecutado (DK sin persistir)");
const PlatformError kCommitted("E_ARG", "el bootstrap ya está comprometido");
const PlatformError kConsumed("E_INTERNAL", "bootstrap consumido por un commit fallido");
const PlatformError kConfirmFailed("E_CR_CONFIRM_FAILED", "vault-core");
const PlatformError kKeystore("E_KEYSTORE_UNAVAILABLE", "secure store nativo");
const PlatformError kDbError("E_FS_WRITE", "local_state sqlite");

// A fixed clock value passed to begin and unlock; keys_created_at must echo it.
constexpr std::uint64_t kNow = 1'700'000'000;

using vault_test::error_of;
using vault_test::must;

class Bootstrap : public ::testing::Test {
protected:
    // Both hooks make any host call under a core mutex fail the test, so platform code must
    // release its locks before calling out.
    void SetUp() override {
        auto p = VaultPlatform::create(store, dir.path().string());
        ASSERT_TRUE(p.has_value()) << p.error();
        platform = std::move(*p);
        vault_test::forbid_store_calls_under_core_locks(*store, *platform);
        screen.on_call = [this](std::string_view call) {
            EXPECT_FALSE(PlatformProbe::holds_core_mutex(*platform)) << call << " called under a core mutex";
        };
    }

    // The user text in upper case: the store must still see the canonical id.
    BootstrapBegun begin() { return must(platform->bootstrap_begin(upper(user_text), kNow)); }

    // Begin, show, confirm: ready for the payload.
    Handle confirmed() {
        // Show must precede confirm; this helper expects the first confirm call to succeed.
        const Handle b = begin().bootstrap;
        EXPECT_TRUE(platform->bootstrap_show_recovery(b, screen).has_value());
        EXPECT_TRUE(must(platform->bootstrap_confirm_recovery(b, screen)).is_confirmed());
        return b;
    }

    // Steps are cumulative: 1 show, 2 confirm, 3 payload, 4 a commit whose CC store is made to
    // fail, 5 a commit that succeeds. Step 5 depends on the failure set in step 4 covering one
    // call only, as the retry must pass.
    void run_steps(Handle b, int steps) {
        if (steps >= 1) {
            ASSERT_TRUE(platform->bootstrap_show_recovery(b, screen).has_value());
        }
        if (steps >= 2) {
            ASSERT_TRUE(must(platform->bootstrap_confirm_recovery(b, screen)).is_confirmed());
        }
        if (steps >= 3) {
            ASSERT_TRUE(platform->bootstrap_payload(b).has_value());
        }
        if (steps >= 4) {
            store->fail(StoreOp::StoreCc, kKeystore);
            ASSERT_EQ(error_of(platform->bootstrap_commit(b)), kKeystore);
        }
        if (steps >= 5) {
            ASSERT_TRUE(platform->bootstrap_commit(b).has_value());
        }
    }

    // Reads the row of this kind for user and device straight from the platform's database; a load
    // error and an absent row both count as false.
    bool has_local_state(std::uint8_t kind, const vault_core::Id& device) {
        auto env = PlatformProbe::db(*platform).load(user, device, kind);
        return env && *env;
    }

    // user_text is the formatted, lower-case id; every store call must carry it even though begin
    // is given upper case.
    const vault_core::Id user = id_n(0x4A);
    const std::string user_text = uuid::format(user);
    TempDir dir;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<VaultPlatform> platform;
    UserScreen screen;
};

// The whole sequence in order, then lock and unlock to show the stored CC opens the account, then
// every step refuses the finished handle.
TEST_F(Bootstrap, EnrolsTheFirstDeviceAndOpensItsSession) {
    const BootstrapBegun begun = begin();
    EXPECT_EQ(begun.user_id, upper(user_text)) << "the caller's text comes back as given";
    EXPECT_EQ(begun.bundle_version, 1u);
    EXPECT_EQ(begun.cr_version, 1u);
    const auto device = must(uuid::parse(begun.device_id));
    EXPECT_EQ(begun.device_id, uuid::format(device));
    auto keys = must(to_core(begun.public_keys));
    EXPECT_TRUE(keys.verify(user).has_value()) << "a self-signed record of this user";
    EXPECT_EQ(begun.public_keys.keys_created_at, kNow);

    ASSERT_TRUE(platform->bootstrap_show_recovery(begun.bootstrap, screen).has_value());
    ASSERT_EQ(screen.shown.size(), 1u);
    // Only the length, 37, and the "T1-" prefix of the shown code are pinned.
    EXPECT_EQ(screen.shown[0].size(), 37u);
    EXPECT_EQ(screen.shown[0].substr(0, 3), "T1-");
    EXPECT_TRUE(must(platform->bootstrap_confirm_recovery(begun.bootstrap, screen)).is_confirmed());
    EXPECT_TRUE(store->calls().empty()) << "nothing reaches the store before the payload";

    const BootstrapPayloadOut payload = must(platform->bootstrap_payload(begun.bootstrap));
    EXPECT_EQ(payload.device_id, begun.device_id);
    EXPECT_EQ(payload.ik_pub, begun.public_keys.ik_pub);
    EXPECT_EQ(payload.sk_pub, begun.public_keys.sk_pub);
    EXPECT_EQ(payload.keys_sig, begun.public_keys.keys_sig);
    EXPECT_EQ(payload.keys_created_at, kNow);
    EXPECT_EQ(payload.format_version, 1);
    EXPECT_EQ(payload.params_version, 1);
    // The stored DK is the secret half of the announced device key.
    ASSERT_TRUE(store->dk.contains(user_text));
    ASSERT_EQ(store->dk[user_text].size(), 32u);
    // crypto_scalarmult_base derives the X25519 public key from the stored DK; equality with
    // device_pk ties the stored secret to the announced key.
    std::array<std::uint8_t, 32> derived{};
    ASSERT_EQ(crypto_scalarmult_base(derived.data(), store->dk[user_text].data()), 0);
    EXPECT_EQ(Bytes(derived.begin(), derived.end()), payload.device_pk);

    const SessionOpened opened = must(platform->bootstrap_commit(begun.bootstrap));
    EXPECT_EQ(opened.user_id, user_text);
    EXPECT_EQ(opened.device_id, begun.device_id);
    EXPECT_EQ(opened.bundle_version, 1u);
    EXPECT_EQ(opened.cr_version, 1u);
    EXPECT_EQ(must(platform->session_info(opened.session)), opened);
    EXPECT_TRUE(has_local_state(1, device));
    EXPECT_TRUE(has_local_state(6, device));
    // Exactly two store writes: DK during payload, then CC during commit.
    EXPECT_EQ(store->ops(), (std::vector<StoreOp>{StoreOp::StoreDk, StoreOp::StoreCc}));
    for (const auto& call : store->calls()) EXPECT_EQ(call.user_id, user_text) << "the canonical id text";

    // The stored CC opens the account the backend now holds.
    ASSERT_TRUE(platform->session_lock(opened.session).has_value());
    // The request reuses the payload's private bundle, versions 1 and 1, the public keys from
    // begin and a later time.
    const UnlockRequest again{user_text,       begun.device_id,       payload.private_bundle, 1, 1,
                              begun.public_keys, {}, kNow + 10};
    EXPECT_TRUE(platform->session_unlock(again, "Desbloquear").has_value());

    // The bootstrap is over: its handle is unknown to every step.
    EXPECT_EQ(error_of(platform->bootstrap_show_recovery(begun.bootstrap, screen)), kUnknownBootstrap);
    EXPECT_EQ(error_of(platform->bootstrap_confirm_recovery(begun.bootstrap, screen)), kUnknownBootstrap);
    EXPECT_EQ(error_of(platform->bootstrap_payload(begun.bootstrap)), kUnknownBootstrap);
    EXPECT_EQ(error_of(platform->bootstrap_commit(begun.bootstrap)), kUnknownBootstrap);
}

// Three tries per round: TooLong gives retry(2), Wrong gives retry(1), Wrong fails with
// E_CR_CONFIRM_FAILED and payload is refused. The fourth answer, Wrong, opens a new round at
// retry(2) and the fifth, RightLoose, confirms, so five questions are asked in all.
TEST_F(Bootstrap, ConfirmationAcceptsLooseTypingAndGivesThreeAttemptsPerRound) {
    const Handle b = begin().bootstrap;
    ASSERT_TRUE(platform->bootstrap_show_recovery(b, screen).has_value());

    // Each question is one group of four: positions 4g+1 .. 4g+4.
    screen.answers = {Answer::TooLong, Answer::Wrong, Answer::Wrong, Answer::Wrong, Answer::RightLoose};
    EXPECT_EQ(must(platform->bootstrap_confirm_recovery(b, screen)), RecoveryConfirmOutcome::retry(2))
        << "a fifth symbol makes the answer wrong";
    EXPECT_EQ(must(platform->bootstrap_confirm_recovery(b, screen)), RecoveryConfirmOutcome::retry(1));
    EXPECT_EQ(error_of(platform->bootstrap_confirm_recovery(b, screen)), kConfirmFailed);
    EXPECT_EQ(error_of(platform->bootstrap_payload(b)), kNotConfirmed);
    EXPECT_EQ(must(platform->bootstrap_confirm_recovery(b, screen)), RecoveryConfirmOutcome::retry(2))
        << "a new round of three, without showing the code again";
    EXPECT_TRUE(must(platform->bootstrap_confirm_recovery(b, screen)).is_confirmed())
        << "lower case, a hyphen, a space and surrounding white space";
    EXPECT_EQ(screen.shown.size(), 1u);
    ASSERT_EQ(screen.asked.size(), 5u);
    // Each question covers four consecutive positions from 4g+1; positions[0] - 1 is a multiple of
    // 4 and the last is at most 28, e.g. g = 6 asks 25..28.
    for (const auto& positions : screen.asked) {
        ASSERT_EQ(positions.size(), 4u);
        EXPECT_EQ((positions[0] - 1) % 4, 0u);
        EXPECT_LE(positions[3], 28u);
        for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(positions[i], positions[0] + i);
    }
    EXPECT_EQ(screen.dismissals, 0) << "the core does not close the enrolment's screen";
    EXPECT_TRUE(platform->bootstrap_payload(b).has_value());
}

// Payload before confirm gives kNotConfirmed and commit before payload gives kNoDk; the store sees
// nothing until a payload succeeds.
TEST_F(Bootstrap, StepsOutOfOrderAreRefusedWithTheirDetails) {
    const Handle b = begin().bootstrap;
    EXPECT_EQ(error_of(platform->bootstrap_payload(b)), kNotConfirmed);
    EXPECT_EQ(error_of(platform->bootstrap_commit(b)), kNoDk);
    ASSERT_TRUE(platform->bootstrap_show_recovery(b, screen).has_value());
    ASSERT_TRUE(must(platform->bootstrap_confirm_recovery(b, screen)).is_confirmed());
    EXPECT_EQ(error_of(platform->bootstrap_commit(b)), kNoDk) << "confirmed is not enough: DK must be stored";
    EXPECT_TRUE(store->calls().empty());

    // A screen failure passes out unchanged and changes nothing.
    screen.answers = {Answer::Cancel};
    // A cancelled answer and a failing show both return their own errors yet keep the earlier
    // confirmation, so payload still works.
    EXPECT_EQ(error_of(platform->bootstrap_confirm_recovery(b, screen)), PlatformError("E_EXPORT_CANCELLED", "cancelado"));
    screen.show_error = PlatformError("E_UNSUPPORTED", "bootstrap");
    EXPECT_EQ(error_of(platform->bootstrap_show_recovery(b, screen)), *screen.show_error);
    EXPECT_TRUE(platform->bootstrap_payload(b).has_value()) << "the earlier confirmation still holds";

    // A handle never issued is unknown to every step, while cancelling it succeeds.
    const Handle never = b + 1000;
    EXPECT_EQ(error_of(platform->bootstrap_show_recovery(never, screen)), kUnknownBootstrap);
    EXPECT_EQ(error_of(platform->bootstrap_confirm_recovery(never, screen)), kUnknownBootstrap);
    EXPECT_EQ(error_of(platform->bootstrap_payload(never)), kUnknownBootstrap);
    EXPECT_EQ(error_of(platform->bootstrap_commit(never)), kUnknownBootstrap);
    EXPECT_TRUE(platform->bootstrap_cancel(never).has_value());
    // begin rejects malformed user text with the uuid format detail.
    EXPECT_EQ(error_of(platform->bootstrap_begin("not-an-id", kNow)), PlatformError("E_ARG", "uuid: formato"));
}

// A failed DK store marks nothing, so commit still says kNoDk; the two later payloads are equal
// and only the first stores DK, two StoreDk calls in all.
TEST_F(Bootstrap, PayloadIsTheSameOnEveryCallAndStoresDkOnce) {
    const Handle b = confirmed();
    store->fail(StoreOp::StoreDk, kKeystore);
    EXPECT_EQ(error_of(platform->bootstrap_payload(b)), kKeystore);
    EXPECT_EQ(error_of(platform->bootstrap_commit(b)), kNoDk) << "a failed store marks nothing";
    const auto first = must(platform->bootstrap_payload(b));
    const auto second = must(platform->bootstrap_payload(b));
    EXPECT_EQ(first, second);
    EXPECT_EQ(store->count(StoreOp::StoreDk), 2u) << "the failed attempt and one that succeeded";
}

// Commit resumes at two points: a failed CC store leaves the entry committed with earlier steps
// closed, and a database failure keeps CC so the retry does not store it again, ending with two
// StoreCc calls and one StoreDk.
TEST_F(Bootstrap, CommitResumesAfterAFailedStoreOrWrite) {
    const Handle b = confirmed();
    const auto payload = must(platform->bootstrap_payload(b));
    const auto device = must(uuid::parse(payload.device_id));

    store->fail(StoreOp::StoreCc, kKeystore);
    EXPECT_EQ(error_of(platform->bootstrap_commit(b)), kKeystore);
    EXPECT_FALSE(store->cc.contains(user_text));
    // Committed, not finished: the earlier steps are closed.
    EXPECT_EQ(error_of(platform->bootstrap_show_recovery(b, screen)), kCommitted);
    EXPECT_EQ(error_of(platform->bootstrap_confirm_recovery(b, screen)), kCommitted);
    EXPECT_EQ(error_of(platform->bootstrap_payload(b)), kCommitted);

    {
        // A second connection renames the local-state table so the commit's write fails with
        // E_FS_WRITE; renaming it back lets the next commit succeed.
        SideDb side(dir / "tolvek.db");
        ASSERT_EQ(side.exec("ALTER TABLE l_local_state RENAME TO l_hidden"), SQLITE_OK);
        EXPECT_EQ(error_of(platform->bootstrap_commit(b)), kDbError);
        ASSERT_EQ(side.exec("ALTER TABLE l_hidden RENAME TO l_local_state"), SQLITE_OK);
    }
    EXPECT_TRUE(store->cc.contains(user_text));
    EXPECT_FALSE(has_local_state(1, device));
    EXPECT_EQ(PlatformProbe::registry(*platform).find_by_user(user), std::nullopt) << "no session before the write";

    const auto opened = must(platform->bootstrap_commit(b));
    EXPECT_EQ(opened.device_id, payload.device_id);
    EXPECT_TRUE(has_local_state(1, device));
    EXPECT_EQ(store->count(StoreOp::StoreCc), 2u) << "CC is stored once, after one failure";
    EXPECT_EQ(store->count(StoreOp::StoreDk), 1u);
    // A successful commit removes the entry.
    EXPECT_EQ(error_of(platform->bootstrap_commit(b)), kUnknownBootstrap);
}

// Cancel after each step of the enrolment, and what the store keeps.
TEST_F(Bootstrap, CancelBetweenStepsLeavesNoSecretOfAnIdentityThatNeverCameToBe) {
    // DK is deleted only when cancel follows a payload with no commit yet (one DeleteDk at steps
    // 3); once a commit has begun DK stays, even if its CC store failed.
    struct Case {
        const char* after;
        int steps;  // show, confirm, payload, failed commit, commit
        bool dk_kept;
        bool cc_kept;
        bool session;
    };
    const Case cases[] = {
        {"begin", 0, false, false, false},
        {"show", 1, false, false, false},
        {"confirm", 2, false, false, false},
        {"payload", 3, false, false, false},
        {"a commit whose CC store failed", 4, true, false, false},
        {"commit", 5, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        // Each row starts from an empty store, local state and call log, so its counts cover that
        // row alone.
        store->dk.clear();
        store->cc.clear();
        platform->wipe_local(user_text).value();
        store->clear_log();

        const Handle b = begin().bootstrap;
        run_steps(b, c.steps);
        ASSERT_TRUE(platform->bootstrap_cancel(b).has_value());
        EXPECT_EQ(store->dk.contains(user_text), c.dk_kept);
        EXPECT_EQ(store->cc.contains(user_text), c.cc_kept);
        EXPECT_EQ(store->count(StoreOp::DeleteDk), c.steps == 3 ? 1u : 0u);
        EXPECT_EQ(PlatformProbe::registry(*platform).find_by_user(user).has_value(), c.session);
        EXPECT_EQ(PlatformProbe::bootstraps(*platform).size(), 0u);
        EXPECT_EQ(error_of(platform->bootstrap_payload(b)), kUnknownBootstrap);
        EXPECT_EQ(error_of(platform->bootstrap_commit(b)), kUnknownBootstrap);
    }
}

// A cancel made inside a host callback, with no core lock held, wins over the running step, which
// then reports kUnknownBootstrap.
TEST_F(Bootstrap, CancelDuringAHostCallWinsAndLeavesNoDeviceKey) {
    // The user cancels while the screen asks for symbols.
    Handle b = begin().bootstrap;
    ASSERT_TRUE(platform->bootstrap_show_recovery(b, screen).has_value());
    screen.on_call = [&](std::string_view call) {
        EXPECT_FALSE(PlatformProbe::holds_core_mutex(*platform));
        if (call == "ask_symbols") {
            ASSERT_TRUE(platform->bootstrap_cancel(b).has_value());
        }
    };
    EXPECT_EQ(error_of(platform->bootstrap_confirm_recovery(b, screen)), kUnknownBootstrap);
    screen.on_call = nullptr;

    // ... and while DK is being stored: the key written meanwhile goes.
    b = confirmed();
    // Cancel during the DK store: payload reports unknown and the DK it wrote is deleted, one
    // DeleteDk.
    store->on_call = [&](const vault_test::StoreCall& call) {
        EXPECT_FALSE(PlatformProbe::holds_core_mutex(*platform));
        if (call.op == StoreOp::StoreDk) {
            ASSERT_TRUE(platform->bootstrap_cancel(b).has_value());
        }
    };
    EXPECT_EQ(error_of(platform->bootstrap_payload(b)), kUnknownBootstrap);
    EXPECT_FALSE(store->dk.contains(user_text));
    EXPECT_EQ(store->count(StoreOp::DeleteDk), 1u);

    // ... and while CC is being stored: the identity exists, so its keys stay.
    b = confirmed();
    // Cancel during the CC store: DK and CC stay since the identity was committed, but no session
    // is registered.
    store->on_call = [&](const vault_test::StoreCall& call) {
        EXPECT_FALSE(PlatformProbe::holds_core_mutex(*platform));
        if (call.op == StoreOp::StoreCc) {
            ASSERT_TRUE(platform->bootstrap_cancel(b).has_value());
        }
    };
    ASSERT_TRUE(platform->bootstrap_payload(b).has_value());
    EXPECT_EQ(error_of(platform->bootstrap_commit(b)), kUnknownBootstrap);
    EXPECT_TRUE(store->dk.contains(user_text));
    EXPECT_TRUE(store->cc.contains(user_text));
    EXPECT_EQ(PlatformProbe::registry(*platform).find_by_user(user), std::nullopt);
}

// A core commit that fails leaves the entry consumed; its cancel deletes
// the stored DK, as for an entry that never committed.
TEST_F(Bootstrap, FailedCoreCommitConsumesTheEntryAndItsCancelDeletesDk) {
    // The entry is built directly under a fresh handle: a prepared core bootstrap paired with a
    // confirmation of another pending key, plus a DK placed in the store, so commit reaches the
    // core and fails there.
    auto prepared = vault_core::PreparedIdentityBootstrap::create(user, kNow);
    ASSERT_TRUE(prepared.has_value());
    // A confirmation of another key: the core commit refuses it.
    auto other = vault_core::recovery::PendingRecoveryKey::generate(1);
    const auto foreign = vault_test::confirm_key(other);
    const Handle b = PlatformProbe::registry(*platform).next_handle();
    PlatformProbe::bootstraps(*platform).put(
        b, api::BootstrapEntry{api::BootstrapEntry::Preparing{std::move(*prepared), foreign, true}});
    store->dk[user_text] = Bytes(32, 7);

    // The core refuses with E_ARG and uses up the confirmation: a second commit reports
    // kNotConfirmed, and the earlier steps report the entry consumed without calling the screen.
    EXPECT_EQ(error_of(platform->bootstrap_commit(b)), PlatformError("E_ARG", "vault-core"));
    EXPECT_EQ(error_of(platform->bootstrap_commit(b)), kNotConfirmed) << "the confirmation was used up";
    EXPECT_EQ(error_of(platform->bootstrap_show_recovery(b, screen)), kConsumed);
    EXPECT_EQ(error_of(platform->bootstrap_confirm_recovery(b, screen)), kConsumed);
    EXPECT_EQ(error_of(platform->bootstrap_payload(b)), kConsumed);
    EXPECT_TRUE(screen.shown.empty() && screen.asked.empty());

    // Cancel deletes the placed DK; the last store call is that DeleteDk, carrying only the user
    // id.
    ASSERT_TRUE(platform->bootstrap_cancel(b).has_value());
    EXPECT_FALSE(store->dk.contains(user_text));
    EXPECT_EQ(store->calls().back(), (vault_test::StoreCall{StoreOp::DeleteDk, user_text, {}, {}, {}}));
}

}  // namespace
}  // namespace vault_platform
