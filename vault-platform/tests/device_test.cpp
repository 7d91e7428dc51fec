// Device registration, authorization and activation between two core
// objects: A holds an open session of the account, N is the new computer.
// Each has its own data directory and secure store.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vault-core/src/activation.hpp"
#include "vault-core/tests/support/accounts.hpp"
#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/tests/support/results.hpp"
#include "vault-platform/tests/support/fake_screen.hpp"
#include "vault-platform/tests/support/fake_store.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_platform {
namespace {

using vault_test::FakeScreen;
using vault_test::FakeStore;
using vault_test::Id;
using vault_test::make_id;
using vault_test::PlatformProbe;
using vault_test::StoreCall;
using vault_test::StoreOp;
using vault_test::TempDir;
using vault_test::TestAccount;
using vault_test::to_hex;
using vault_test::upper;

// Expected errors are compared whole, code and message together, so each constant pins the exact
// text the platform layer returns for that failure.
const PlatformError kUnknownSession("E_SESSION", "session handle inválido");
const PlatformError kNoBlob("E_DEVAUTH_NOT_FOUND", "sin pending device local");
const PlatformError kShortBlob("E_ARG", "pending device: longitud");
const PlatformError kNotPrepared("E_DEVAUTH_NOT_FOUND", "sin activación preparada en este proceso");
const PlatformError kOtherKey("E_DEVAUTH_CONTEXT", "device_pk distinta del pending device");
const PlatformError kKeystore("E_KEYSTORE_UNAVAILABLE", "secure store nativo");
const PlatformError kCancelled("E_BIOMETRIC_CANCELLED", "cancelado");

// Errors raised inside the core arrive with the fixed message "vault-core", so a test names only
// the code, for example core_error("E_DEVAUTH_CODE").
PlatformError core_error(std::string_view code) { return PlatformError(code, "vault-core"); }

const Id kUser = make_id(0x11);
const Id kDeviceA = make_id(0xA1);
constexpr std::string_view kUnlockReason = "Desbloquear la bóveda";
// Authorization times are counted from here. kRowExpires is 1000 later, so a now of 61'001 is past
// the pending row's expiry, while kIssuedAt + 30 or + 600 still falls inside it.
constexpr std::uint64_t kIssuedAt = 60'000;
constexpr std::uint64_t kRowExpires = 61'000;

using vault_test::error_of;
using vault_test::must;

Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }
// Half-open range: slice(blob, 64, 96) copies bytes 64 to 95, which is the last 32 bytes of a
// 96-byte blob.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// One side of the pairing: a core object over its own folder and store.
struct Side {
    TempDir dir;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<VaultPlatform> platform;

    Side() { reopen(); }

    // A new core object over the same folder and store, as after a restart.
    void reopen() {
        // The old object is released before the new one is created, so the new object opens the
        // folder and store the old one used, as a restart would.
        platform.reset();
        platform = must(VaultPlatform::create(store, dir.path().string()));
        // The check is installed on each new core object, so it applies again after every reopen.
        vault_test::forbid_store_calls_under_core_locks(*store, *platform);
    }

    VaultPlatform* operator->() const { return platform.get(); }
};

// What A's user sees and types: N's row once both nonces are in it.
struct Reveal {
    Bytes n_a;
    DeviceRevealOut out;
};

class DevicePairing : public ::testing::Test {
protected:
    void SetUp() override {
        // A can only unlock if its store holds the account's CC under the canonical user text.
        a.store->cc[user_text] = bytes_of(account.cc.span());
        session_a = must(a->session_unlock(vault_test::unlock_request(account, kDeviceA), kUnlockReason)).session;
        // SetUp's own unlock calls are cleared so that each test's log shows only the store calls
        // made by the test itself.
        a.store->clear_log();
    }

    Reveal reveal(const DeviceRegistration& reg) {
        // The core produces A's nonce. N's reveal combines it with the n_n kept in the pending
        // blob to yield the six-digit code.
        Bytes n_a = bytes_of(vault_core::device::authoriser_nonce());
        auto out = must(n->device_register_reveal(reg.user_id, reg.device_id, n_a));
        return Reveal{std::move(n_a), std::move(out)};
    }

    static PendingDeviceRow row_of(const DeviceRegistration& reg, const Reveal& r) {
        // The pending row as the backend would hold it: the registration's key and commitment,
        // both nonces, and an expiry of kRowExpires.
        return PendingDeviceRow{reg.user_id, reg.device_id, reg.device_pk, reg.commit, r.out.n_n, r.n_a, kRowExpires};
    }

    DeviceAuthorizationOut authorize(const DeviceRegistration& reg, const Reveal& r) {
        // issued_at and now are both kIssuedAt, so the row is never expired here. The returned
        // authorization expires 600 later.
        return must(a->device_authorize(session_a, row_of(reg, r), r.out.code, kIssuedAt, kIssuedAt));
    }

    DeviceAcceptRequest accept_request(const DeviceRegistration& reg, const Reveal& r,
                                       const DeviceAuthorizationOut& auth) const {
        // The request rebuilds what N would receive from the backend. Only A is listed as an
        // active device, and now is kIssuedAt + 30, which lies inside the authorization's 600
        // window.
        return DeviceAcceptRequest{reg.user_id,
                                   reg.device_id,
                                   r.n_a,
                                   auth.authorizing_device_id,
                                   auth.issued_at,
                                   auth.expires_at,
                                   auth.cc_device_wrap,
                                   auth.sig,
                                   vault_test::keys_row(account.identity.record),
                                   account.private_bundle,
                                   account.identity.verified.bundle_version,
                                   {uuid::format(kDeviceA)},
                                   kIssuedAt + 30};
    }

    // Registration, reveal, authorization and acceptance of N.
    DeviceRegistration accepted_device() {
        auto reg = must(n->device_register_begin(user_text));
        const Reveal r = reveal(reg);
        must(n->device_accept_authorization(accept_request(reg, r, authorize(reg, r))));
        return reg;
    }

    // The pending blob is keyed by canonical user text and device id, the same key the
    // registration wrote under.
    Bytes blob_of(const DeviceRegistration& reg) const { return n.store->pending.at({user_text, reg.device_id}); }

    std::optional<Bytes> local_row(const Side& side, const DeviceRegistration& reg, std::uint8_t kind) const {
        // Reads the side's local database row of the given kind for this user and device through
        // the probe. Kind 1 is the pin row the device commit writes.
        return must(PlatformProbe::db(*side.platform).load(kUser, must(uuid::parse(reg.device_id)), kind));
    }

    TestAccount account = vault_test::make_account(kUser);
    std::string user_text = uuid::format(kUser);
    Side a;
    Side n;
    Handle session_a = 0;
};

TEST_F(DevicePairing, AuthorizedDeviceCommitsAndUnlocks) {
    // The host may send the id in upper case: it comes back as given, the
    // store sees the canonical text.
    const auto reg = must(n->device_register_begin(upper(user_text)));
    // The canonical form is what the store sees in the call log below, while the caller gets back
    // the text it sent.
    EXPECT_EQ(reg.user_id, upper(user_text));
    const Id device = must(uuid::parse(reg.device_id));
    // The high nibble of byte 6 is the UUID version field. A value of 4 marks a randomly generated
    // id.
    EXPECT_EQ(device[6] >> 4, 4);
    // Registration makes exactly one store call, which writes the pending blob. Nothing else is
    // stored yet.
    ASSERT_EQ(n.store->calls().size(), 1u);
    EXPECT_EQ(n.store->calls()[0], (StoreCall{StoreOp::StorePendingDevice, user_text, reg.device_id, {}, {}}));

    // The blob: DK's secret key, n_n, DK's public key.
    const Bytes blob = blob_of(reg);
    ASSERT_EQ(blob.size(), 96u);
    Bytes derived_pk(32);
    // crypto_scalarmult_base derives the X25519 public key from the first 32 bytes. Matching it to
    // device_pk shows the blob starts with DK's secret key.
    ASSERT_EQ(crypto_scalarmult_base(derived_pk.data(), blob.data()), 0);
    EXPECT_EQ(derived_pk, reg.device_pk);
    EXPECT_EQ(slice(blob, 64, 96), reg.device_pk);

    const Reveal r = reveal(reg);
    // The n_n returned by the reveal is the middle third of the blob, bytes 32 to 63.
    EXPECT_EQ(r.out.n_n, slice(blob, 32, 64));
    EXPECT_EQ(r.out.code.size(), 6u);
    EXPECT_EQ(must(n->device_register_reveal(reg.user_id, reg.device_id, r.n_a)), r.out) << "a reveal repeats";

    const auto auth = authorize(reg, r);
    EXPECT_EQ(auth.authorizing_device_id, uuid::format(kDeviceA));
    EXPECT_EQ(auth.n_n, r.out.n_n);
    EXPECT_EQ(auth.n_a, r.n_a);
    EXPECT_EQ(auth.issued_at, kIssuedAt);
    // The authorization's validity is fixed at 600 past issued_at: 60'000 becomes 60'600.
    EXPECT_EQ(auth.expires_at, kIssuedAt + 600);
    EXPECT_EQ(auth.cc_device_wrap.size(), 139u);
    EXPECT_EQ(auth.sig.size(), 64u);
    EXPECT_EQ(a.store->calls(),
              (std::vector<StoreCall>{{StoreOp::Authenticate, {}, {}, {}, "Autorizar nuevo dispositivo"}}))
        << "A only asks the user; it stores nothing";

    n.store->clear_log();
    const auto req = accept_request(reg, r, auth);
    const DeviceAccepted accepted{reg.user_id, reg.device_id, 1};
    EXPECT_EQ(must(n->device_accept_authorization(req)), accepted);
    EXPECT_EQ(must(n->device_accept_authorization(req)), accepted) << "an acceptance repeats";
    EXPECT_EQ(PlatformProbe::accepted_devices(*n.platform).size(), 1u);
    // Each acceptance only loads the pending blob and writes nothing. The acceptance itself is
    // held in memory, which the probe counts as one entry even after two calls.
    EXPECT_EQ(n.store->ops(), (std::vector<StoreOp>{StoreOp::LoadPendingDevice, StoreOp::LoadPendingDevice}));

    // The pending blob goes last, once the pins are written.
    n.store->clear_log();
    auto guard = n.store->on_call;
    bool pins_before_delete = false;
    // The hook chains the earlier hook, then checks at the moment of deletion that the pin row
    // already exists.
    n.store->on_call = [&](const StoreCall& call) {
        guard(call);
        if (call.op == StoreOp::DeletePendingDevice) pins_before_delete = local_row(n, reg, 1).has_value();
    };
    EXPECT_EQ(must(n->device_commit_activation(reg.user_id, reg.device_id)), accepted);
    // Commit order: load the blob, store CC, store DK from the blob, then delete the blob last.
    EXPECT_EQ(n.store->ops(), (std::vector<StoreOp>{StoreOp::LoadPendingDevice, StoreOp::StoreCc, StoreOp::StoreDk,
                                                    StoreOp::DeletePendingDevice}));
    EXPECT_TRUE(pins_before_delete);
    EXPECT_FALSE(local_row(n, reg, 6).has_value()) << "the device commit writes only the pins";
    EXPECT_EQ(n.store->cc.at(user_text), bytes_of(account.cc.span()));
    EXPECT_EQ(n.store->dk.at(user_text), slice(blob, 0, 32));
    EXPECT_TRUE(n.store->pending.empty());
    // A commit consumes the in-memory acceptance, so a second commit below finds nothing prepared.
    EXPECT_EQ(PlatformProbe::accepted_devices(*n.platform).size(), 0u);

    EXPECT_EQ(error_of(n->device_commit_activation(reg.user_id, reg.device_id)), kNotPrepared);

    // N can now unlock with its own device id, using the CC and DK the commit stored.
    const auto opened = must(n->session_unlock(vault_test::unlock_request(account, device), kUnlockReason));
    EXPECT_EQ(opened.device_id, reg.device_id);
    EXPECT_EQ(must(n->session_state(user_text)), SessionState::Unlocked);
}

TEST_F(DevicePairing, AuthorizeAsksTheUserBeforeItChecksTheRow) {
    const auto reg = must(n->device_register_begin(user_text));
    const Reveal r = reveal(reg);
    std::string wrong_code = r.out.code;
    // Bumps the last digit by one modulo 10, so a code ending in '9' becomes one ending in '0'.
    // The result always differs from the right code and stays six digits.
    wrong_code[5] = static_cast<char>('0' + (wrong_code[5] - '0' + 1) % 10);

    struct Case {
        const char* name;
        std::function<void(PendingDeviceRow&, std::string&, Handle&, FakeStore&)> change;
        std::uint64_t now;
        PlatformError want;
        bool prompted;
    };
    // The order of the checks shows in prompted: only an unknown session fails before the user
    // prompt. Every other fault is found after the prompt has been answered.
    const std::vector<Case> cases = {
        {"unknown session", [](auto&, auto&, Handle& h, auto&) { h += 1000; }, kIssuedAt, kUnknownSession, false},
        // The check never runs: a wrong code still answers the prompt's error.
        {"cancelled prompt",
         [&](auto&, std::string& code, auto&, FakeStore& s) {
             code = wrong_code;
             // The queued result makes the next Authenticate prompt fail as if the user had
             // cancelled it.
             s.queue_auth(kCancelled);
         },
         kIssuedAt, kCancelled, true},
        {"wrong code", [&](auto&, std::string& code, auto&, auto&) { code = wrong_code; }, kIssuedAt,
         core_error("E_DEVAUTH_CODE"), true},
        {"code with a space", [](auto&, std::string& code, auto&, auto&) { code[2] = ' '; }, kIssuedAt,
         core_error("E_DEVAUTH_CODE"), true},
        {"seven digits", [](auto&, std::string& code, auto&, auto&) { code += '0'; }, kIssuedAt,
         core_error("E_DEVAUTH_CODE"), true},
        {"expired row", [](auto&, auto&, auto&, auto&) {}, kRowExpires + 1, core_error("E_DEVAUTH_EXPIRED"), true},
        {"n_n not committed", [](PendingDeviceRow& row, auto&, auto&, auto&) { row.n_n[0] ^= 1; }, kIssuedAt,
         core_error("E_DEVAUTH_COMMIT"), true},
        {"short n_n", [](PendingDeviceRow& row, auto&, auto&, auto&) { row.n_n.pop_back(); }, kIssuedAt,
         PlatformError("E_ARG", "n_n: 32 bytes"), true},
        {"bad device id", [](PendingDeviceRow& row, auto&, auto&, auto&) { row.device_id.pop_back(); }, kIssuedAt,
         PlatformError("E_ARG", "uuid: formato"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the valid row, code and session, so only that case's single
        // change is tested.
        PendingDeviceRow row = row_of(reg, r);
        std::string code = r.out.code;
        Handle session = session_a;
        c.change(row, code, session, *a.store);
        a.store->clear_log();
        EXPECT_EQ(error_of(a->device_authorize(session, row, code, kIssuedAt, c.now)), c.want);
        EXPECT_EQ(a.store->count(StoreOp::Authenticate), c.prompted ? 1u : 0u);
        // Every call A makes to the store is a prompt: authorization never stores or loads
        // anything.
        EXPECT_EQ(a.store->calls().size(), a.store->count(StoreOp::Authenticate));
    }
    // The core keeps no count of wrong codes: the right one still passes.
    EXPECT_TRUE(a->device_authorize(session_a, row_of(reg, r), r.out.code, kIssuedAt, kIssuedAt).has_value());
}

TEST_F(DevicePairing, RevealAndAcceptNeedTheBlobAndExactSizes) {
    const auto reg = must(n->device_register_begin(user_text));
    const Reveal r = reveal(reg);
    const auto auth = authorize(reg, r);
    const Bytes blob = blob_of(reg);

    struct Case {
        const char* name;
        std::optional<Bytes> blob;
        std::function<void(Bytes& n_a, DeviceAcceptRequest&)> change;
        PlatformError want;
    };
    const std::vector<Case> cases = {
        // The missing blob is found before n_a is looked at.
        {"no blob", std::nullopt, [](Bytes& n_a, auto&) { n_a.pop_back(); }, kNoBlob},
        {"95-byte blob", slice(blob, 0, 95), [](auto&, auto&) {}, kShortBlob},
        {"97-byte blob", [&] { Bytes b = blob; b.push_back(0); return b; }(), [](auto&, auto&) {}, kShortBlob},
        {"31-byte n_a", blob, [](Bytes& n_a, DeviceAcceptRequest& req) { n_a.pop_back(); req.n_a.pop_back(); },
         PlatformError("E_ARG", "n_a: 32 bytes")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.blob) {
            // The blob is either replaced by the case's version or removed entirely, before both
            // calls are tried against it.
            n.store->pending[{user_text, reg.device_id}] = *c.blob;
        } else {
            n.store->pending.clear();
        }
        Bytes n_a = r.n_a;
        auto req = accept_request(reg, r, auth);
        c.change(n_a, req);
        // Reveal and acceptance both read the blob and check n_a, so each case expects the same
        // error from both.
        EXPECT_EQ(error_of(n->device_register_reveal(reg.user_id, reg.device_id, n_a)), c.want);
        EXPECT_EQ(error_of(n->device_accept_authorization(req)), c.want);
    }

    // The valid blob is restored, so the remaining checks reach the signature size and the
    // active-device context.
    n.store->pending[{user_text, reg.device_id}] = blob;
    auto req = accept_request(reg, r, auth);
    req.sig.pop_back();
    EXPECT_EQ(error_of(n->device_accept_authorization(req)), PlatformError("E_ARG", "sig: 64 bytes"));
    req = accept_request(reg, r, auth);
    // The list no longer contains A, which is the authorizing device, so the core rejects the
    // context.
    req.active_device_ids = {uuid::format(make_id(0xA2))};
    EXPECT_EQ(error_of(n->device_accept_authorization(req)), core_error("E_DEVAUTH_CONTEXT"))
        << "an authorizer that is not an active device";
    EXPECT_EQ(PlatformProbe::accepted_devices(*n.platform).size(), 0u);
    // None of the failed acceptances left an entry or wrote CC or DK.
    EXPECT_EQ(n.store->count(StoreOp::StoreCc) + n.store->count(StoreOp::StoreDk), 0u);
}

TEST_F(DevicePairing, RegistrationWithoutTheStoreKeepsNothing) {
    // The pending-device write fails, so registration reports the store error and no blob is left
    // behind.
    n.store->fail(StoreOp::StorePendingDevice, kKeystore);
    EXPECT_EQ(error_of(n->device_register_begin(user_text)), kKeystore);
    EXPECT_TRUE(n.store->pending.empty());
    // An id that cannot be parsed as a UUID is rejected with the generic format error.
    EXPECT_EQ(error_of(n->device_register_begin("not-an-id")), PlatformError("E_ARG", "uuid: formato"));
}

TEST_F(DevicePairing, PendingDeviceSurvivesReopeningTheCoreObject) {
    const auto reg = must(n->device_register_begin(user_text));
    const Reveal r = reveal(reg);
    const auto auth = authorize(reg, r);

    // The blob lives in the store, which survives the reopen, so the reveal still yields the same
    // n_n and code.
    n.reopen();
    EXPECT_EQ(must(n->device_register_reveal(reg.user_id, reg.device_id, r.n_a)), r.out);
    must(n->device_accept_authorization(accept_request(reg, r, auth)));

    // An acceptance lives in this process only.
    n.reopen();
    // The earlier acceptance was held by the old object and is gone. Accepting again from the same
    // request restores it, and the commit then succeeds.
    EXPECT_EQ(error_of(n->device_commit_activation(reg.user_id, reg.device_id)), kNotPrepared);
    must(n->device_accept_authorization(accept_request(reg, r, auth)));
    EXPECT_TRUE(n->device_commit_activation(reg.user_id, reg.device_id).has_value());

    // Forgetting drops the blob; a later reveal finds nothing.
    const auto other = must(n->device_register_begin(user_text));
    // Forgetting removes this second registration's blob, so a later reveal reports kNoBlob.
    EXPECT_TRUE(n->device_forget_pending(other.user_id, other.device_id).has_value());
    EXPECT_EQ(error_of(n->device_register_reveal(other.user_id, other.device_id, r.n_a)), kNoBlob);
}

TEST_F(DevicePairing, CommitTakesTheAcceptanceOfThatUserOnce) {
    // accepted_device leaves one acceptance held in memory and the blob still in the store,
    // because it never commits.
    const auto reg = accepted_device();
    // Another user's id consumes the entry all the same.
    EXPECT_EQ(error_of(n->device_commit_activation(uuid::format(make_id(0x12)), reg.device_id)), kNotPrepared);
    EXPECT_EQ(error_of(n->device_commit_activation(reg.user_id, reg.device_id)), kNotPrepared);
    // Neither commit attempt wrote CC, and the blob is still there, so a new acceptance could
    // still be committed.
    EXPECT_TRUE(n.store->cc.empty());
    EXPECT_EQ(blob_of(reg).size(), 96u);
}

TEST_F(DevicePairing, FailedCommitKeepsItsWritesAndIsRedoneFromTheBlob) {
    const auto reg = must(n->device_register_begin(user_text));
    const Reveal r = reveal(reg);
    const auto req = accept_request(reg, r, authorize(reg, r));
    must(n->device_accept_authorization(req));

    // Only the DK write fails. It comes after the CC write in the commit order.
    n.store->fail(StoreOp::StoreDk, kKeystore);
    EXPECT_EQ(error_of(n->device_commit_activation(reg.user_id, reg.device_id)), kKeystore);
    // The CC written before the failure is not undone. The pin row is missing, and the blob is
    // kept.
    EXPECT_TRUE(n.store->cc.contains(user_text));
    EXPECT_FALSE(local_row(n, reg, 1).has_value());
    EXPECT_EQ(blob_of(reg).size(), 96u);
    // The failed commit still consumed the acceptance, so a retry needs a fresh acceptance built
    // from the same request.
    EXPECT_EQ(error_of(n->device_commit_activation(reg.user_id, reg.device_id)), kNotPrepared);

    must(n->device_accept_authorization(req));
    // With the blob intact, the second commit rewrites CC and DK and completes. The unlock below
    // then works with N's device id.
    EXPECT_TRUE(n->device_commit_activation(reg.user_id, reg.device_id).has_value());
    EXPECT_TRUE(n->session_unlock(vault_test::unlock_request(account, must(uuid::parse(reg.device_id))), kUnlockReason)
                    .has_value());
}

// ---- recovery activation ------------------------------------------------------

class RecoveryActivation : public DevicePairing {
protected:
    // Each recovery test starts with N registered, so a pending blob exists before any prepare
    // runs.
    void SetUp() override {
        DevicePairing::SetUp();
        reg = must(n->device_register_begin(user_text));
        // Every screen callback checks that the core holds none of its mutexes while the host
        // screen runs.
        screen.on_call = [this] {
            EXPECT_FALSE(PlatformProbe::holds_core_mutex(*n.platform)) << "screen called under a core mutex";
        };
    }

    RecoveryActivationRequest request() const {
        // Fields come from the account's recovery wrap and bundle, and the registration's device
        // key. The challenge is 32 bytes and the expiry is kRowExpires.
        return RecoveryActivationRequest{reg.user_id,
                                         reg.device_id,
                                         account.wrap_cr,
                                         account.cr_version,
                                         account.private_bundle,
                                         account.identity.verified.bundle_version,
                                         vault_test::keys_row(account.identity.record),
                                         reg.device_pk,
                                         uuid::format(kAuthSession),
                                         kChallenge,
                                         kRowExpires,
                                         kIssuedAt};
    }

    DeviceRecoveryPrepared prepare() {
        // Queues the account's recovery code as the screen's next typed answer, so the prepare
        // succeeds.
        screen.read_answers.emplace_back(account.code);
        return must(n->recovery_prepare_activation(request(), screen));
    }

    const Id kAuthSession = make_id(0x5A);
    const Bytes kChallenge = filled(32, 0xC4);
    DeviceRegistration reg;
    FakeScreen screen;
};

TEST_F(RecoveryActivation, CodeOnTheScreenActivatesAndOpensASession) {
    const auto prepared = prepare();
    // One read, then one dismissal of the screen.
    EXPECT_EQ(screen.reads, 1);
    EXPECT_EQ(screen.dismissals, 1);
    EXPECT_EQ(prepared.issued_at, kIssuedAt);
    EXPECT_EQ(prepared.bundle_version, 1u);
    EXPECT_EQ(prepared.cr_version, account.cr_version);
    // 236 bytes in total, with the 64-byte signature at the end: 236 - 64 = 172 is where it
    // starts.
    ASSERT_EQ(prepared.record.size(), 236u);
    EXPECT_EQ(prepared.sig, slice(prepared.record, 172, 236));
    EXPECT_TRUE(n.store->cc.empty()) << "nothing is stored before the commit";

    // The backend's check of the record against the pending row.
    const Id device = must(uuid::parse(reg.device_id));
    // The row mirrors what the backend holds for a pending device: created 10 before kIssuedAt,
    // still pending, and carrying the same key, challenge and commitment as the request.
    vault_core::activation::DeviceRow row{};
    std::ranges::copy(reg.device_pk, row.device_pk.begin());
    std::ranges::copy(kChallenge, row.challenge.begin());
    std::ranges::copy(reg.commit, row.commit.begin());
    row.user_id = kUser;
    row.device_id = device;
    row.auth_session_id = kAuthSession;
    row.row_created_at = kIssuedAt - 10;
    row.expires_at = kRowExpires;
    row.status = vault_core::activation::kStatusPending;
    // The check runs at kIssuedAt + 5, which lies between the record's issue time and the row's
    // expiry.
    EXPECT_TRUE(vault_core::activation::verify_device_recovery(prepared.record, row, account.identity.record,
                                                               account.cr_version, kIssuedAt + 5)
                    .has_value());

    const auto blob = blob_of(reg);
    n.store->clear_log();
    const auto opened = must(n->recovery_commit_activation(prepared.prepared));
    EXPECT_EQ(opened.user_id, user_text);
    EXPECT_EQ(opened.device_id, reg.device_id);
    // The recovery commit writes in the same order as the device commit: CC, then DK, then the
    // blob's deletion.
    EXPECT_EQ(n.store->ops(), (std::vector<StoreOp>{StoreOp::LoadPendingDevice, StoreOp::StoreCc, StoreOp::StoreDk,
                                                    StoreOp::DeletePendingDevice}));
    EXPECT_EQ(n.store->cc.at(user_text), bytes_of(account.cc.span()));
    EXPECT_EQ(n.store->dk.at(user_text), slice(blob, 0, 32));
    EXPECT_TRUE(local_row(n, reg, 1).has_value());
    // Unlike the device commit, the recovery commit also writes the kind 6 row.
    EXPECT_TRUE(local_row(n, reg, 6).has_value());
    EXPECT_EQ(must(n->session_info(opened.session)), opened);

    // The prepared handle is single use: after the commit it is no longer known.
    EXPECT_EQ(error_of(n->recovery_commit_activation(prepared.prepared)), kNotPrepared);
    EXPECT_NE(prepared.prepared, opened.session) << "one counter issues both";
}

TEST_F(RecoveryActivation, AnotherDeviceKeyIsRefusedBeforeTheScreen) {
    const std::vector<std::pair<const char*, Bytes>> keys = {
        {"one byte shorter", slice(reg.device_pk, 0, 31)},
        {"other bytes", [&] { Bytes k = reg.device_pk; k[31] ^= 0x80; return k; }()},
    };
    for (const auto& [name, key] : keys) {
        SCOPED_TRACE(name);
        auto req = request();
        req.device_pk = key;
        screen.read_answers.emplace_back(account.code);
        EXPECT_EQ(error_of(n->recovery_prepare_activation(req, screen)), kOtherKey);
        // The key is checked against the blob before any read, so the screen is never used.
        EXPECT_EQ(screen.reads, 0);
    }
    auto req = request();
    req.activation_challenge.pop_back();
    // A challenge of the wrong length is also refused before the screen is read.
    EXPECT_EQ(error_of(n->recovery_prepare_activation(req, screen)),
              PlatformError("E_ARG", "activation_challenge: 32 bytes"));
    EXPECT_EQ(screen.reads, 0);
}

TEST_F(RecoveryActivation, TheScreenIsDismissedAfterEveryTextRead) {
    // A cancelled read gets no dismissal.
    EXPECT_EQ(error_of(n->recovery_prepare_activation(request(), screen)), PlatformError("E_EXPORT_CANCELLED", "cancelado"));
    EXPECT_EQ(screen.dismissals, 0);

    auto wrong = vault_test::make_account(kUser);
    // A code from a different account with the same user id fails to open the recovery wrap.
    screen.read_answers.emplace_back(wrong.code);
    EXPECT_EQ(error_of(n->recovery_prepare_activation(request(), screen)), core_error("E_CR_MISMATCH"));
    EXPECT_EQ(screen.dismissals, 1);
    // A failed prepare leaves no prepared recovery behind.
    EXPECT_EQ(PlatformProbe::pending_recoveries(*n.platform).size(), 0u);
}

TEST_F(RecoveryActivation, AbortDropsThePreparedActivation) {
    // Aborting an unknown handle, or aborting the same handle twice, returns without error.
    n->recovery_abort_activation(12345);  // unknown: no error
    const auto prepared = prepare();
    n->recovery_abort_activation(prepared.prepared);
    n->recovery_abort_activation(prepared.prepared);
    EXPECT_EQ(error_of(n->recovery_commit_activation(prepared.prepared)), kNotPrepared);
    // Aborting writes nothing and keeps the blob, so the device can still be activated.
    EXPECT_TRUE(n.store->cc.empty());
    EXPECT_EQ(blob_of(reg).size(), 96u);
}

TEST_F(RecoveryActivation, FailedCommitKeepsEarlierWritesAndOpensNothing) {
    const auto prepared = prepare();
    n.store->fail(StoreOp::StoreDk, kKeystore);
    // CC is already written when the DK write fails. No session is opened, and the prepared handle
    // is consumed anyway.
    EXPECT_EQ(error_of(n->recovery_commit_activation(prepared.prepared)), kKeystore);
    EXPECT_TRUE(n.store->cc.contains(user_text));
    EXPECT_EQ(must(n->session_state(user_text)), SessionState::Locked) << "CC stored, no session open";
    EXPECT_EQ(error_of(n->recovery_commit_activation(prepared.prepared)), kNotPrepared);

    // Redone from the start, with the blob still there.
    EXPECT_TRUE(n->recovery_commit_activation(prepare().prepared).has_value());
}

// ---- session rebind ---------------------------------------------------------------

// python3-cryptography verifies the rebind signature over the payload laid
// out by hand, and checks that the record is that payload with its header.
constexpr const char* kRebindInterop = R"PY(
import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
v = {}
for line in sys.stdin.read().split():
    k, x = line.split('=')
    v[k] = bytes.fromhex(x)
def u32(n): return n.to_bytes(4, 'big')
def u64(n): return n.to_bytes(8, 'big')
domain = b'tk1/sig/device-session-rebind'
payload = (len(domain).to_bytes(2, 'big') + domain + b'\x01' + v['user'] + v['device'] + v['pk'] + v['old']
           + v['new'] + v['challenge'] + u32(1) + u64(60000) + u64(60300))
assert len(payload) == 180
assert v['record'] == b'TKLT\x01\x13' + u32(180) + payload + v['sig'], v['record'].hex()
Ed25519PublicKey.from_public_bytes(v['sk_pub']).verify(v['sig'], payload)
print('verified=1')
)PY";

TEST_F(DevicePairing, RebindSignatureVerifiesIndependently) {
    const Bytes pk = filled(32, 0x70);
    const Bytes challenge = filled(32, 0x71);
    const Id old_auth = make_id(0x31);
    const Id new_auth = make_id(0x32);
    const DeviceSessionRebindRequest req{uuid::format(kDeviceA), pk, uuid::format(old_auth), uuid::format(new_auth),
                                         challenge, kIssuedAt + 300, kIssuedAt};
    const auto out = must(a->device_session_rebind_sign(session_a, req));
    EXPECT_EQ(out.issued_at, kIssuedAt);
    EXPECT_EQ(out.bundle_version, 1u);
    EXPECT_EQ(out.sig.size(), 64u);

    std::ostringstream in;
    in << "user=" << to_hex(kUser) << "\ndevice=" << to_hex(kDeviceA) << "\npk=" << to_hex(pk)
       << "\nold=" << to_hex(old_auth) << "\nnew=" << to_hex(new_auth) << "\nchallenge=" << to_hex(challenge)
       << "\nrecord=" << to_hex(out.record) << "\nsig=" << to_hex(out.sig)
       << "\nsk_pub=" << to_hex(account.identity.record.payload.sk_pub) << "\n";
    const auto result = vault_test::parse_lines(vault_test::run_python(kRebindInterop, in.str()));
    // The line appears only if every assertion and the signature check in the script passed.
    EXPECT_EQ(result.count("verified"), 1u);

    struct Case {
        const char* name;
        std::function<void(DeviceSessionRebindRequest&, Handle&)> change;
        PlatformError want;
    };
    const std::vector<Case> cases = {
        {"another device", [](auto& r, auto&) { r.device_id = uuid::format(make_id(0xA2)); },
         PlatformError("E_DEVAUTH_CONTEXT", "device_id distinto del de la sesión")},
        {"short key", [](auto& r, auto&) { r.device_pk.pop_back(); }, PlatformError("E_ARG", "device_pk: 32 bytes")},
        {"long challenge", [](auto& r, auto&) { r.rebind_challenge.push_back(0); },
         PlatformError("E_ARG", "rebind_challenge: 32 bytes")},
        {"bad auth session", [](auto& r, auto&) { r.new_auth_session_id = "x"; },
         PlatformError("E_ARG", "uuid: formato")},
        {"unknown session", [](auto&, Handle& h) { h += 1000; }, kUnknownSession},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = req;
        Handle session = session_a;
        c.change(changed, session);
        EXPECT_EQ(error_of(a->device_session_rebind_sign(session, changed)), c.want);
    }
    // Unlike authorization, signing a rebind makes no store call at all, not even a user prompt.
    EXPECT_EQ(a.store->calls().size(), 0u) << "signing needs no host call";
}

}  // namespace
}  // namespace vault_platform
