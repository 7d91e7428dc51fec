// The mirror classes and the callback codecs over the real core, with
// callback objects that the core itself holds (handed out by the test build
// of the core): every operation reaches the core-held object with its
// arguments intact and brings its answer or its PlatformError back; even
// handles are adopted, mirrors go back to the core as duplicates of their
// handle without touching the host's maps; and no mirror, operation or
// lowering leaves a reference behind (each held object goes when the last
// mirror does).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TolvekHelper/bridge/callback_adapters.hpp"
#include "TolvekHelper/bridge/vault_platform.hpp"
#include "TolvekHelper/tests/support/empty_store.hpp"
#include "vault-platform/src/ffi/testing/held_objects.h"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace tolvek {
namespace {

constexpr std::string_view kUser = "6f1c2a3b-4d5e-4f60-8172-8394a5b6c7d8";
constexpr std::string_view kDevice = "0b7c6f0e-8d1a-4c2b-9e3f-5a6b7c8d9e0f";

// The calls the core-held objects noted since the last look.
std::vector<std::string> held_calls() {
    std::istringstream text(StringCodec::lift(vault_platform_test_held_calls()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::string hex(const WipedBytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// The value of an operation that must succeed.
template <typename T>
T ok(HostResult<T> result) {
    if (!result) {
        ADD_FAILURE() << result.error();
        return T{};
    }
    return std::move(*result);
}

WipedBytes pattern(std::size_t n, std::uint8_t seed) {
    WipedBytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 37);
    return out;
}

class BridgeMirror : public ::testing::Test {
protected:
    void SetUp() override {
        ensureVaultPlatformInitialized();
        held_calls();
        alive_ = vault_platform_test_held_alive();
    }
    // Every held object a test made is gone: no reference was left behind.
    void TearDown() override { EXPECT_EQ(vault_platform_test_held_alive(), alive_); }

    std::uint32_t alive_ = 0;
};

TEST_F(BridgeMirror, StoreOperationsCrossInTheirBoundaryFormsBothWays) {
    auto store = PlatformStoreCodec::lift(vault_platform_test_hold_platformstore());
    ASSERT_NE(dynamic_cast<PlatformStoreImpl*>(store.get()), nullptr);
    const WipedBytes cc = pattern(32, 0), dk = pattern(32, 0xff), blob = pattern(96, 7);
    const Bytes envelope = {0x54, 0x4b, 0x4c, 0x54, 0x00, 0x06};
    const std::string reason = "Desbloquear la bóveda";

    EXPECT_EQ(ok(store->hasCc(kUser)), false);
    EXPECT_TRUE(store->storeCc(kUser, cc));
    EXPECT_EQ(ok(store->hasCc(kUser)), true);
    EXPECT_EQ(ok(store->loadCc(kUser, reason)), std::optional<WipedBytes>(cc));
    EXPECT_TRUE(store->storeDk(kUser, dk));
    EXPECT_EQ(ok(store->loadDk(kUser, reason)), std::optional<WipedBytes>(dk));
    EXPECT_TRUE(store->storePendingDevice(kUser, kDevice, blob));
    EXPECT_EQ(ok(store->loadPendingDevice(kUser, kDevice)), std::optional<WipedBytes>(blob));
    EXPECT_TRUE(store->deletePendingDevice(kUser, kDevice));
    EXPECT_EQ(ok(store->loadPendingDevice(kUser, kDevice)), std::optional<WipedBytes>());
    EXPECT_TRUE(store->storeLocalState(kUser, 6, envelope));
    EXPECT_EQ(ok(store->loadLocalState(kUser, 6)), std::optional<Bytes>(envelope));
    EXPECT_EQ(ok(store->loadLocalState(kUser, 7)), std::optional<Bytes>());
    EXPECT_TRUE(store->deleteLocalState(kUser, 6));
    EXPECT_TRUE(store->deleteDk(kUser));
    EXPECT_TRUE(store->deleteCc(kUser));
    EXPECT_EQ(ok(store->loadCc(kUser, reason)), std::optional<WipedBytes>());
    EXPECT_TRUE(store->clearTemp());
    EXPECT_TRUE(store->authenticate("Autorizar un dispositivo"));

    const std::string u(kUser), d(kDevice);
    EXPECT_EQ(held_calls(), (std::vector<std::string>{
                                "has_cc " + u,
                                "store_cc " + u + " " + hex(cc),
                                "has_cc " + u,
                                "load_cc " + u + " " + reason,
                                "store_dk " + u + " " + hex(dk),
                                "load_dk " + u + " " + reason,
                                "store_pending_device " + u + " " + d + " " + hex(blob),
                                "load_pending_device " + u + " " + d,
                                "delete_pending_device " + u + " " + d,
                                "load_pending_device " + u + " " + d,
                                "store_local_state " + u + " 6 544b4c540006",
                                "load_local_state " + u + " 6",
                                "load_local_state " + u + " 7",
                                "delete_local_state " + u + " 6",
                                "delete_dk " + u,
                                "delete_cc " + u,
                                "load_cc " + u + " " + reason,
                                "clear_temp",
                                "authenticate Autorizar un dispositivo",
                            }));
}

TEST_F(BridgeMirror, ScreenClipboardAndShareSheetOperations) {
    auto screen = NativeRecoveryScreenCodec::lift(vault_platform_test_hold_nativerecoveryscreen());
    const std::string shown = "T1-AB12-CD34 ÑÜ";
    EXPECT_TRUE(screen->show(shown));
    auto whole = screen->read();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->view(), shown);
    auto picked = screen->askSymbols({1, 4, 5, 99});
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->view(), "TAB");
    screen->dismiss();

    auto clipboard = NativeClipboardCodec::lift(vault_platform_test_hold_nativeclipboard());
    EXPECT_TRUE(clipboard->copy("L898902C3", 45));
    auto share = NativeInviteShareCodec::lift(vault_platform_test_hold_nativeinviteshare());
    EXPECT_TRUE(share->present("https://tolvek.example/i/abc#1.def"));

    EXPECT_EQ(held_calls(), (std::vector<std::string>{"show " + shown, "read", "ask_symbols 1 4 5 99", "dismiss",
                                                      "copy L898902C3 45",
                                                      "present https://tolvek.example/i/abc#1.def"}));
}

// Each result form with a failure set for it: the core's PlatformError comes
// back as the operation's error value, unchanged; the next call succeeds.
TEST_F(BridgeMirror, CoreErrorsComeBackAsTheOperationsPlatformError) {
    auto store = PlatformStoreCodec::lift(vault_platform_test_hold_platformstore());
    auto screen = NativeRecoveryScreenCodec::lift(vault_platform_test_hold_nativerecoveryscreen());
    auto share = NativeInviteShareCodec::lift(vault_platform_test_hold_nativeinviteshare());
    struct Case {
        const char* what;
        std::function<std::optional<PlatformError>()> call;
    };
    auto error_of = [](const auto& result) -> std::optional<PlatformError> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::vector<Case> cases = {
        {"bool", [&] { return error_of(store->hasCc(kUser)); }},
        {"none", [&] { return error_of(store->storeCc(kUser, pattern(32, 1))); }},
        {"optional bytes", [&] { return error_of(store->loadDk(kUser, "r")); }},
        {"optional plain bytes", [&] { return error_of(store->loadLocalState(kUser, 1)); }},
        {"text", [&] { return error_of(screen->read()); }},
        {"none, share sheet", [&] { return error_of(share->present("https://x")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vault_platform_test_held_fail_next("E_BIOMETRIC_LOCKOUT", "bloqueado por intentos");
        EXPECT_EQ(c.call(), PlatformError::Vault("E_BIOMETRIC_LOCKOUT", "bloqueado por intentos"));
        EXPECT_EQ(c.call(), std::nullopt);
    }
}

TEST_F(BridgeMirror, CodecsAdoptEvenHandlesAndPassMirrorsBackAsDuplicates) {
    const std::uint64_t held = vault_platform_test_hold_nativeclipboard();
    ASSERT_EQ(held % 2, 0u);
    auto first = NativeClipboardCodec::lift(held);
    const auto* mirror = dynamic_cast<NativeClipboardImpl*>(first.get());
    ASSERT_NE(mirror, nullptr);
    EXPECT_EQ(mirror->handle(), held);

    // Lowering a mirror: a reference of the core's own object, no map entry.
    const auto entries = nativeClipboardHandles().size();
    const std::uint64_t again = NativeClipboardCodec::lower(first);
    EXPECT_EQ(again, held);
    ByteWriter writer;
    NativeClipboardCodec::write(first, writer);
    const std::vector<std::uint8_t> written(writer.bytes().begin(), writer.bytes().end());
    std::vector<std::uint8_t> big_endian;
    for (int shift = 56; shift >= 0; shift -= 8) big_endian.push_back(static_cast<std::uint8_t>(held >> shift));
    EXPECT_EQ(written, big_endian);
    EXPECT_EQ(nativeClipboardHandles().size(), entries);

    // Three mirrors, three references: the object lives until the last goes.
    auto second = NativeClipboardCodec::lift(again);
    ByteCursor cursor(writer.bytes());
    auto third = NativeClipboardCodec::read(cursor);
    first.reset();
    second.reset();
    EXPECT_EQ(vault_platform_test_held_alive(), alive_ + 1);
    EXPECT_TRUE(third->copy("x", 1));
    third.reset();
    EXPECT_EQ(vault_platform_test_held_alive(), alive_);

    // A host object takes the odd branch: into the map, and back out once.
    class Clipboard : public NativeClipboard {
        HostStatus copy(std::string_view, std::uint32_t) override { return {}; }
    };
    auto host = std::make_shared<Clipboard>();
    const std::uint64_t odd = NativeClipboardCodec::lower(host);
    EXPECT_EQ(odd % 2, 1u);
    EXPECT_EQ(NativeClipboardCodec::lift(odd), host);
    EXPECT_EQ(nativeClipboardHandles().size(), entries);
    try {
        NativeClipboardCodec::lift(odd);
        ADD_FAILURE() << "a stale host handle was lifted";
    } catch (const BridgeInternalError& e) {
        EXPECT_EQ(e.kind(), BridgeInternalError::unexpectedStaleHandle);
    }
}

// The codecs duplicate through the mirror's own cloneHandle(), so a subclass
// that overrides it is what runs; its operations take their handles the
// same way.
TEST_F(BridgeMirror, AnOverriddenCloneHandleIsWhatRuns) {
    class CountingShare : public NativeInviteShareImpl {
    public:
        using NativeInviteShareImpl::NativeInviteShareImpl;
        int clones = 0;
        std::uint64_t cloneHandle() override {
            ++clones;
            return NativeInviteShareImpl::cloneHandle();
        }
    };
    auto share = std::make_shared<CountingShare>(CountingShare::UnsafeFromHandle{},
                                                 vault_platform_test_hold_nativeinviteshare());
    const std::uint64_t lowered = NativeInviteShareCodec::lower(share);
    EXPECT_EQ(share->clones, 1);
    EXPECT_TRUE(share->present("https://x"));
    EXPECT_EQ(share->clones, 2);
    NativeInviteShareCodec::lift(lowered);  // adopted and let go at once
    EXPECT_EQ(held_calls(), std::vector<std::string>{"present https://x"});
}

TEST_F(BridgeMirror, AMirrorWithoutAHandleNeverReachesTheCore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Releasing it calls nothing: freeing handle 0 would stop the core.
    { NativeClipboardImpl none{NativeClipboardImpl::NoHandle{}}; }
    NativeClipboardImpl none{NativeClipboardImpl::NoHandle{}};
    EXPECT_DEATH((void)none.copy("x", 1), "a NativeClipboard mirror without a core object was used");
}

// Mirrors handed to the core object: the core uses its own held objects
// directly, and the host's maps never see them.
TEST_F(BridgeMirror, CoreHeldObjectsServeTheCoreObject) {
    vault_test::TempDir dir;
    auto store = PlatformStoreCodec::lift(vault_platform_test_hold_platformstore());
    const auto stores = platformStoreHandles().size(), screens = nativeRecoveryScreenHandles().size();
    {
        VaultPlatform core(store, dir.path().string());
        EXPECT_EQ(platformStoreHandles().size(), stores);
        EXPECT_EQ(core.sessionState(kUser), SessionState::noIdentity);
        EXPECT_TRUE(store->storeCc(kUser, pattern(32, 3)));
        EXPECT_EQ(core.sessionState(kUser), SessionState::locked);

        const auto begun = core.bootstrapBegin(kUser, 1'700'000'000);
        auto screen = NativeRecoveryScreenCodec::lift(vault_platform_test_hold_nativerecoveryscreen());
        core.bootstrapShowRecovery(begun.bootstrap, screen);
        EXPECT_EQ(nativeRecoveryScreenHandles().size(), screens);
        auto shown = screen->read();  // the held screen keeps what the core showed it
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->view().substr(0, 3), "T1-");
        core.bootstrapCancel(begun.bootstrap);

        const auto calls = held_calls();
        ASSERT_EQ(calls.size(), 5u);
        EXPECT_EQ(calls[0], "has_cc " + std::string(kUser));
        EXPECT_EQ(calls[3], "show " + std::string(shown->view()));
    }
    // The core object let its reference go; the mirror still holds one.
    EXPECT_EQ(ok(store->hasCc(kUser)), true);
}

}  // namespace
}  // namespace tolvek
