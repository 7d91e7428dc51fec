// The parts of the C interface a host cannot reach from outside: core-held
// callback objects behind even handles, the check that no host callback runs
// under a core mutex, and the count of core buffers, which must be back to
// zero when the program ends.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "vault-platform/src/core_mutex.hpp"
#include "vault-platform/src/ffi/entry.hpp"
#include "vault-platform/src/wire.hpp"
#include "vault-platform/tests/support/fake_clipboard.hpp"
#include "vault-platform/tests/support/fake_store.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace {

using namespace vault_platform;

class NoBufferLeft : public ::testing::Environment {
    void TearDown() override { EXPECT_EQ(wire::live_buffers(), 0) << "core buffers never released"; }
};
[[maybe_unused]] const auto* const no_buffer_left = ::testing::AddGlobalTestEnvironment(new NoBufferLeft);

CallStatus fresh() { return CallStatus{0, CallBuffer{0, 0, nullptr}}; }

int host_frees = 0;
const NativeClipboardCallbackTable kClipboard = {
    .free = [](std::uint64_t) { ++host_frees; },
    .clone = [](std::uint64_t h) { return h; },
    .copy = [](std::uint64_t, CallBuffer value, std::uint32_t, std::uint8_t*,
               CallStatus*) { wire::OwnedBuffer release(value); },
};

TEST(CallbackProxyDeathTest, AHostCallbackUnderACoreMutexStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vault_platform_fn_init_callback_vtable_nativeclipboard(&kClipboard);
    EXPECT_DEATH(
        {
            CoreMutex mu;
            std::lock_guard lock(mu);
            auto clipboard = ffi::take_callback<NativeClipboard>(1);
            (void)clipboard->copy("x", 1);
        },
        "host callback under a core mutex");

    // Once the mutex is released the same call goes through, and the proxy
    // gives its host handle back once.
    {
        CoreMutex mu;
        { std::lock_guard lock(mu); }
        auto clipboard = ffi::take_callback<NativeClipboard>(3);
        EXPECT_TRUE(clipboard->copy("x", 1));
    }
    EXPECT_EQ(host_frees, 1);
}

TEST(CallbackProxyDeathTest, DuplicatingAnUnknownHandleStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CallStatus st = fresh();
    EXPECT_DEATH(vault_platform_fn_clone_nativeclipboard(123456, &st), "clone of an unknown NativeClipboard handle");
    EXPECT_DEATH(vault_platform_fn_free_vaultplatform(2, &st), "free of an unknown VaultPlatform handle");
}

TEST(CoreHeldCallbackTest, EvenHandleCountsReferencesAndCallsTheImplementation) {
    auto impl = std::make_shared<vault_test::FakeClipboard>();
    std::weak_ptr<vault_test::FakeClipboard> alive = impl;
    const std::uint64_t h = ffi::callback_objects<NativeClipboard>().insert(impl);
    impl.reset();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(h % 2, 0u);

    CallStatus st = fresh();
    EXPECT_EQ(vault_platform_fn_clone_nativeclipboard(h, &st), h);
    vault_platform_fn_free_nativeclipboard(h, &st);
    EXPECT_FALSE(alive.expired());

    // A call consumes the reference it is given, so the host duplicates first.
    vault_platform_fn_clone_nativeclipboard(h, &st);
    vault_platform_fn_method_nativeclipboard_copy(h, wire::lower_text("AB12"), 30, &st);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(alive.lock()->copies, (std::vector<vault_test::FakeClipboard::Copy>{{"AB12", 30}}));

    // The implementation's PlatformError comes back as status 1.
    alive.lock()->error = PlatformError("E_CLIPBOARD", "ocupado");
    vault_platform_fn_clone_nativeclipboard(h, &st);
    vault_platform_fn_method_nativeclipboard_copy(h, wire::lower_text("CD34"), 30, &st);
    EXPECT_EQ(st.code, 1);
    {
        wire::OwnedBuffer err(st.error_buffer);
        EXPECT_EQ(wire::lift_bytes<PlatformError>(err.bytes()), PlatformError("E_CLIPBOARD", "ocupado"));
    }

    vault_platform_fn_free_nativeclipboard(h, &st);
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(ffi::callback_objects<NativeClipboard>().get(h), nullptr);
}

TEST(CoreHeldCallbackTest, ConstructorTakesOverACoreHeldStore) {
    vault_test::TempDir dir;
    auto store = std::make_shared<vault_test::FakeStore>();
    std::weak_ptr<vault_test::FakeStore> alive = store;
    const std::uint64_t h = ffi::callback_objects<PlatformStore>().insert(std::move(store));

    CallStatus st = fresh();
    const std::uint64_t obj = vault_platform_fn_constructor_vaultplatform_new(h, wire::lower_text(dir.path().string()), &st);
    ASSERT_EQ(st.code, 0);
    ASSERT_NE(obj, 0u);
    // The handle's reference went to the core object.
    EXPECT_EQ(ffi::callback_objects<PlatformStore>().get(h), nullptr);
    EXPECT_FALSE(alive.expired());

    vault_platform_fn_free_vaultplatform(obj, &st);
    EXPECT_TRUE(alive.expired());
}

}  // namespace
