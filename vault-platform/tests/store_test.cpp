/*
 * Tests StoreOps against a FakeStore that records each call as a StoreCall holding the op, the
 * user and device texts, an optional local-state kind and a reason, and that can queue an
 * authentication outcome or fail a chosen op. Each test drives StoreOps and then compares the
 * recorded call list with an expected list, which checks both the arguments and their order. The
 * tests cover the round trip of the three secret kinds, loading with no key or with a failed
 * authentication, and wipe_user's fixed call sequence and how it stops at the first failure.
 */
#include <gtest/gtest.h>

#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/src/store.hpp"
#include "vault-platform/tests/support/fake_store.hpp"

namespace vault_platform {
namespace {

using vault_test::Bytes;
using vault_test::FakeStore;
using vault_test::StoreCall;
using vault_test::StoreOp;

// The parse result is dereferenced unchecked, so the text must be a valid uuid, as every constant
// below is.
vault_core::Id id_of(const char* text) { return *uuid::parse(text); }

// Each id is parsed from upper-case text, and its *Text partner is the lower-case form the store
// is expected to receive.
const vault_core::Id kUser = id_of("AAAAAAAA-0000-4000-8000-00000000000A");
const char* kUserText = "aaaaaaaa-0000-4000-8000-00000000000a";
const vault_core::Id kDevice = id_of("BBBBBBBB-0000-4000-8000-00000000000B");
const char* kDeviceText = "bbbbbbbb-0000-4000-8000-00000000000b";

TEST(StoreOpsTest, PassesLowerCaseIdsReasonAndSecretBytes) {
    FakeStore store;
    StoreOps ops(store);
    // Each secret has its own length and fill byte, so a mix-up between them fails the
    // comparisons.
    const Bytes cc(32, 0x42), dk(32, 0x43), blob(96, 0x44);

    ASSERT_TRUE(ops.store_cc(kUser, SecureBuf::from_bytes(cc)));
    ASSERT_TRUE(ops.store_dk(kUser, SecureBuf::from_bytes(dk)));
    ASSERT_TRUE(ops.store_pending(kUser, kDevice, SecureBuf::from_bytes(blob)));

    // This reason, with its non-ASCII characters, must reach the store byte for byte.
    auto loaded = ops.load_cc(kUser, "Desbloquear la bóveda");
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(Bytes((*loaded)->bytes().begin(), (*loaded)->bytes().end()), cc);
    auto loaded_dk = ops.load_dk(kUser, "r");
    ASSERT_TRUE(loaded_dk && loaded_dk->has_value());
    EXPECT_EQ(Bytes((*loaded_dk)->bytes().begin(), (*loaded_dk)->bytes().end()), dk);
    auto loaded_pending = ops.load_pending(kUser, kDevice);
    ASSERT_TRUE(loaded_pending && loaded_pending->has_value());
    EXPECT_EQ((*loaded_pending)->size(), 96u);
    // After the delete, the load still succeeds but holds an empty optional rather than returning
    // an error.
    ASSERT_TRUE(ops.delete_pending(kUser, kDevice));
    auto gone = ops.load_pending(kUser, kDevice);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());

    // Only the cc and dk loads carry a reason; stores, deletes and the pending load record an
    // empty one.
    const std::vector<StoreCall> expected = {
        {StoreOp::StoreCc, kUserText, "", {}, ""},
        {StoreOp::StoreDk, kUserText, "", {}, ""},
        {StoreOp::StorePendingDevice, kUserText, kDeviceText, {}, ""},
        {StoreOp::LoadCc, kUserText, "", {}, "Desbloquear la bóveda"},
        {StoreOp::LoadDk, kUserText, "", {}, "r"},
        {StoreOp::LoadPendingDevice, kUserText, kDeviceText, {}, ""},
        {StoreOp::DeletePendingDevice, kUserText, kDeviceText, {}, ""},
        {StoreOp::LoadPendingDevice, kUserText, kDeviceText, {}, ""},
    };
    EXPECT_EQ(store.calls(), expected);
}

// A load returns a result of an optional. Outer success with an empty inner value means no key is
// stored, and an outer error means authentication failed.
TEST(StoreOpsTest, LoadWithoutKeyAndFailedAuthentication) {
    FakeStore store;
    StoreOps ops(store);
    auto none = ops.load_cc(kUser, "r");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // The key is seeded straight into the fake's map under the lower-case text, so the next load
    // reaches authentication.
    store.cc[kUserText] = Bytes(32, 1);
    store.queue_auth(PlatformError("E_BIOMETRIC_CANCELLED", "cancelado"));
    auto cancelled = ops.load_cc(kUser, "r");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), PlatformError("E_BIOMETRIC_CANCELLED", "cancelado"));
    // The queued outcome is used once; the next authentication succeeds.
    auto ok = ops.load_cc(kUser, "r");
    ASSERT_TRUE(ok && ok->has_value());
}

// The expected sequence is DeleteCc, DeleteDk, DeleteLocalState for kinds 1 through 7, then
// ClearTemp: 2 + 7 + 1 = 10 calls.
TEST(StoreOpsTest, WipeUserMakesTenCallsInOrder) {
    FakeStore store;
    store.cc[kUserText] = Bytes(32, 1);
    store.dk[kUserText] = Bytes(32, 2);
    store.local_state[{kUserText, 3}] = Bytes{9};
    store.pending[{kUserText, kDeviceText}] = Bytes(96, 3);

    ASSERT_TRUE(StoreOps(store).wipe_user(kUser));

    std::vector<StoreCall> expected = {{StoreOp::DeleteCc, kUserText, "", {}, ""},
                                       {StoreOp::DeleteDk, kUserText, "", {}, ""}};
    for (std::uint8_t kind = 1; kind <= 7; ++kind) {
        expected.push_back({StoreOp::DeleteLocalState, kUserText, "", kind, ""});
    }
    expected.push_back({StoreOp::ClearTemp, "", "", {}, ""});
    EXPECT_EQ(store.calls(), expected);
    EXPECT_TRUE(store.cc.empty());
    EXPECT_TRUE(store.dk.empty());
    EXPECT_TRUE(store.local_state.empty());
    EXPECT_EQ(store.pending.size(), 1u);  // the pending device is not the wipe's to remove
}

// calls_made is the failing op's position in the sequence. DeleteLocalState fails on kind 1, the
// 3rd call, and ClearTemp is the 10th.
TEST(StoreOpsTest, WipeUserStopsAtTheFirstFailure) {
    struct Case {
        StoreOp failing;
        std::size_t calls_made;
    };
    for (const auto& c : {Case{StoreOp::DeleteCc, 1}, Case{StoreOp::DeleteDk, 2},
                          Case{StoreOp::DeleteLocalState, 3}, Case{StoreOp::ClearTemp, 10}}) {
        SCOPED_TRACE(vault_test::op_name(c.failing));
        FakeStore store;
        store.cc[kUserText] = Bytes(32, 1);
        store.fail(c.failing, PlatformError("E_KEYSTORE_UNAVAILABLE", "secure store nativo"));
        auto r = StoreOps(store).wipe_user(kUser);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), PlatformError("E_KEYSTORE_UNAVAILABLE", "secure store nativo"));
        EXPECT_EQ(store.calls().size(), c.calls_made);
        EXPECT_EQ(store.ops().back(), c.failing);
        // ClearTemp is recorded only when it is the failing op itself, so no step after a failure
        // runs.
        EXPECT_EQ(store.count(StoreOp::ClearTemp), c.failing == StoreOp::ClearTemp ? 1u : 0u);
    }
}

}  // namespace
}  // namespace vault_platform
