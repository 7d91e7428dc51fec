// The core object proxy over the real core: the contract check runs once
// before the first entry and registers the tables in order; operations
// return the core's values and pass its PlatformError on unchanged; the
// store reaches the host through its table; and no operation, success or
// failure, keeps a reference on the core object (the host's store is let go
// exactly when the last proxy is).
//
// The version and registration entries are wrapped at link time
// (-Wl,--wrap) so that the test sees the host's calls into the real core.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TolvekHelper/tests/support/empty_store.hpp"
#include "TolvekHelper/bridge/vault_platform.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace {

std::mutex seen_lock;
std::vector<std::string> boundary_calls;
int clones = 0, frees = 0;

void saw(std::string what) {
    std::lock_guard<std::mutex> g(seen_lock);
    boundary_calls.push_back(std::move(what));
}

}  // namespace

extern "C" {
std::uint32_t __real_vault_platform_contract_version(void);
void __real_vault_platform_fn_init_callback_vtable_nativeclipboard(const NativeClipboardCallbackTable*) noexcept;
void __real_vault_platform_fn_init_callback_vtable_nativeinviteshare(const NativeInviteShareCallbackTable*) noexcept;
void __real_vault_platform_fn_init_callback_vtable_nativerecoveryscreen(const NativeRecoveryScreenCallbackTable*) noexcept;
void __real_vault_platform_fn_init_callback_vtable_platformstore(const PlatformStoreCallbackTable*) noexcept;
std::uint64_t __real_vault_platform_fn_clone_vaultplatform(std::uint64_t, CallStatus*) noexcept;
void __real_vault_platform_fn_free_vaultplatform(std::uint64_t, CallStatus*) noexcept;

std::uint32_t __wrap_vault_platform_contract_version(void) {
    saw("version");
    return __real_vault_platform_contract_version();
}
void __wrap_vault_platform_fn_init_callback_vtable_nativeclipboard(const NativeClipboardCallbackTable* t) noexcept {
    saw("clipboard");
    __real_vault_platform_fn_init_callback_vtable_nativeclipboard(t);
}
void __wrap_vault_platform_fn_init_callback_vtable_nativeinviteshare(const NativeInviteShareCallbackTable* t) noexcept {
    saw("share");
    __real_vault_platform_fn_init_callback_vtable_nativeinviteshare(t);
}
void __wrap_vault_platform_fn_init_callback_vtable_nativerecoveryscreen(const NativeRecoveryScreenCallbackTable* t) noexcept {
    saw("screen");
    __real_vault_platform_fn_init_callback_vtable_nativerecoveryscreen(t);
}
void __wrap_vault_platform_fn_init_callback_vtable_platformstore(const PlatformStoreCallbackTable* t) noexcept {
    saw("store");
    __real_vault_platform_fn_init_callback_vtable_platformstore(t);
}
std::uint64_t __wrap_vault_platform_fn_clone_vaultplatform(std::uint64_t h, CallStatus* s) noexcept {
    ++clones;
    return __real_vault_platform_fn_clone_vaultplatform(h, s);
}
void __wrap_vault_platform_fn_free_vaultplatform(std::uint64_t h, CallStatus* s) noexcept {
    ++frees;
    __real_vault_platform_fn_free_vaultplatform(h, s);
}
}

namespace tolvek {
namespace {

constexpr std::string_view kUser = "6f1c2a3b-4d5e-4f60-8172-8394a5b6c7d8";

// The host's store, in memory: answers "has a key" or fails as told.
class MemoryStore : public test::EmptyStore {
public:
    bool has_key = false;
    std::optional<PlatformError> fail_with;
    std::vector<std::string> seen;

    HostResult<bool> hasCc(std::string_view userId) override {
        seen.push_back("hasCc " + std::string(userId));
        if (fail_with) return std::unexpected(*fail_with);
        return has_key;
    }
    HostStatus authenticate(std::string_view) override { return {}; }
};

template <typename F>
PlatformError platform_error_of(F&& f) {
    try {
        f();
    } catch (const PlatformError& e) {
        return e;
    }
    ADD_FAILURE() << "no PlatformError";
    return PlatformError::Vault("", "");
}

TEST(BridgeProxy, ChecksOnceThenCallsTheCoreAndLetsGoOfEveryReference) {
    vault_test::TempDir dir;
    auto store = std::make_shared<MemoryStore>();
    std::weak_ptr<MemoryStore> store_alive = store;
    const int frees_before = frees;
    {
        VaultPlatform core(store, dir.path().string());
        EXPECT_EQ(std::vector<std::string>(boundary_calls),
                  (std::vector<std::string>{"version", "clipboard", "share", "screen", "store"}));

        EXPECT_EQ(core.newUuid().size(), 36u);
        EXPECT_EQ(core.sessionState(kUser), SessionState::noIdentity);
        store->has_key = true;
        EXPECT_EQ(core.sessionState(kUser), SessionState::locked);
        EXPECT_EQ(store->seen, (std::vector<std::string>{"hasCc " + std::string(kUser), "hasCc " + std::string(kUser)}));

        // The host's own failure comes back through the core unchanged; so
        // does the core's.
        store->fail_with = PlatformError::Vault("E_BIOMETRIC_LOCKOUT", "bloqueado");
        EXPECT_EQ(platform_error_of([&] { core.sessionState(kUser); }),
                  PlatformError::Vault("E_BIOMETRIC_LOCKOUT", "bloqueado"));
        EXPECT_EQ(platform_error_of([&] { core.sessionInfo(999); }),
                  PlatformError::Vault("E_SESSION", "session handle inválido"));
        EXPECT_EQ(platform_error_of([&] { core.sessionState(""); }).code, "E_ARG");

        // A second proxy on the same object, through the codec's 8 bytes.
        ByteWriter w;
        VaultPlatformCodec::write(core, w);
        ASSERT_EQ(w.bytes().size(), 8u);
        ByteCursor c(w.bytes());
        auto second = VaultPlatformCodec::read(c);
        EXPECT_EQ(second->handle(), core.handle());
        EXPECT_EQ(second->newUuid().size(), 36u);
        second.reset();
        EXPECT_FALSE(store_alive.expired());  // `core` still holds the object
    }
    store.reset();
    // Every clone (one per operation, one per lowering) was consumed, so the
    // object ended with the last proxy and gave the host's store back.
    EXPECT_TRUE(store_alive.expired());
    EXPECT_EQ(frees - frees_before, 2);
    EXPECT_EQ(std::count(boundary_calls.begin(), boundary_calls.end(), "version"), 1);
    EXPECT_EQ(boundary_calls.size(), 5u);
}

// A screen that keeps what it was shown and types what it is told.
class ScriptedScreen : public NativeRecoveryScreen {
public:
    std::string shown;
    std::vector<std::uint32_t> asked;
    HostStatus show(std::string_view visual) override {
        shown = visual;
        return {};
    }
    HostResult<SecureText> askSymbols(std::vector<std::uint32_t> positions) override {
        asked = std::move(positions);
        return host_fail("E_BIOMETRIC_CANCELLED", "cancelado");
    }
    HostResult<SecureText> read() override { return SecureText::from_text(""); }
    void dismiss() override {}
};

TEST(BridgeProxy, ScreenCallsReachTheHostAndTheScreenIsLetGoAfterTheOperation) {
    vault_test::TempDir dir;
    VaultPlatform core(std::make_shared<MemoryStore>(), dir.path().string());
    const auto begun = core.bootstrapBegin(kUser, 1'700'000'000);
    EXPECT_EQ(begun.userId, kUser);

    auto screen = std::make_shared<ScriptedScreen>();
    std::weak_ptr<ScriptedScreen> screen_alive = screen;
    core.bootstrapShowRecovery(begun.bootstrap, screen);
    EXPECT_FALSE(screen->shown.empty());

    // The host's refusal comes back as the operation's error, unchanged.
    EXPECT_EQ(platform_error_of([&] { core.bootstrapConfirmRecovery(begun.bootstrap, screen); }),
              PlatformError::Vault("E_BIOMETRIC_CANCELLED", "cancelado"));
    EXPECT_FALSE(screen->asked.empty());

    screen.reset();
    EXPECT_TRUE(screen_alive.expired());  // the core freed both handles
    EXPECT_EQ(nativeRecoveryScreenHandles().size(), 0u);
    core.bootstrapCancel(begun.bootstrap);
}

TEST(BridgeProxy, RefusedConstructionFreesTheStoreAndMakesNoProxy) {
    vault_test::TempDir dir;
    const auto not_a_folder = dir / "file";
    { std::ofstream(not_a_folder) << "x"; }
    auto store = std::make_shared<MemoryStore>();
    std::weak_ptr<MemoryStore> store_alive = store;
    const int frees_before = frees;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(platform_error_of([&] { VaultPlatform core(store, (not_a_folder / "db").string()); }).code, "E_FS_WRITE");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the store's handle was freed exactly once
    store.reset();
    EXPECT_TRUE(store_alive.expired());
    EXPECT_EQ(frees, frees_before);
}

TEST(BridgeProxy, ProxyWithoutCoreObjectCallsNothingOnRelease) {
    const int frees_before = frees, clones_before = clones;
    { VaultPlatform none{VaultPlatform::NoHandle{}}; }
    EXPECT_EQ(frees, frees_before);
    EXPECT_EQ(clones, clones_before);
}

}  // namespace
}  // namespace tolvek
