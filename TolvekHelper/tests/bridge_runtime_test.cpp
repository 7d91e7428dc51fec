// The bridge's call runtime and callback tables over a substitute core whose
// entries this file defines: the start-up contract check (once, in order,
// refusing a core of another build before any registration), the reading of
// each call status, and the store and recovery-screen tables driven as the
// core drives them. Every buffer goes through a counting allocator and must
// come back exactly once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TolvekHelper/tests/support/empty_store.hpp"
#include "TolvekHelper/bridge/callback_adapters.hpp"
#include "TolvekHelper/bridge/runtime.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace {

// ---- the substitute core ----------------------------------------------------

std::mutex core_lock;
std::vector<std::string> calls;                 // version, checksums, registrations
std::map<const std::uint8_t*, std::size_t> live;  // buffers the host holds
int bad_frees = 0;

// Death-test modes, set by a test before the first boundary call.
std::uint32_t version = VAULT_PLATFORM_CONTRACT_VERSION;
const char* wrong_checksum = nullptr;  // this function answers another value
bool mismatch_seen = false;

const PlatformStoreCallbackTable* store_table = nullptr;
const NativeRecoveryScreenCallbackTable* screen_table = nullptr;

void record(const char* what) {
    std::lock_guard<std::mutex> g(core_lock);
    calls.emplace_back(what);
}

std::uint16_t answer(const char* name, std::uint16_t value) {
    // Nothing may follow a mismatch: not another checksum, not a registration.
    if (mismatch_seen) _exit(4);
    record(name);
    if (wrong_checksum != nullptr && std::strcmp(name, wrong_checksum) == 0) {
        mismatch_seen = true;
        return static_cast<std::uint16_t>(value ^ 1);
    }
    return value;
}

void registered(const char* what) {
    if (mismatch_seen || version != VAULT_PLATFORM_CONTRACT_VERSION) _exit(5);
    record(what);
}

CallBuffer core_alloc(const std::uint8_t* bytes, std::size_t n) {
    auto* data = static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n));
    if (n != 0) std::memcpy(data, bytes, n);
    std::lock_guard<std::mutex> g(core_lock);
    live[data] = n;
    return CallBuffer{n, n, data};
}

CallBuffer core_buffer(const std::vector<std::uint8_t>& bytes) { return core_alloc(bytes.data(), bytes.size()); }
CallBuffer core_text(std::string_view s) {
    return core_alloc(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::size_t live_buffers() {
    std::lock_guard<std::mutex> g(core_lock);
    return live.size();
}

std::vector<std::uint8_t> bytes_in(const CallBuffer& b) { return {b.data, b.data + b.len}; }

}  // namespace

extern "C" {

std::uint32_t vault_platform_contract_version(void) {
    record("version");
    return version;
}

#define SUBSTITUTE_CHECKSUM(name, value) \
    std::uint16_t name(void) noexcept { return answer(#name, value); }
VAULT_PLATFORM_CHECKSUMS(SUBSTITUTE_CHECKSUM)
#undef SUBSTITUTE_CHECKSUM

void vault_platform_fn_init_callback_vtable_nativeclipboard(const NativeClipboardCallbackTable*) noexcept {
    registered("register NativeClipboard");
}
void vault_platform_fn_init_callback_vtable_nativeinviteshare(const NativeInviteShareCallbackTable*) noexcept {
    registered("register NativeInviteShare");
}
void vault_platform_fn_init_callback_vtable_nativerecoveryscreen(const NativeRecoveryScreenCallbackTable* t) noexcept {
    registered("register NativeRecoveryScreen");
    screen_table = t;
}
void vault_platform_fn_init_callback_vtable_platformstore(const PlatformStoreCallbackTable* t) noexcept {
    registered("register PlatformStore");
    store_table = t;
}

CallBuffer vault_platform_buffer_from_bytes(BorrowedBytes bytes, CallStatus*) {
    return core_alloc(bytes.data, static_cast<std::size_t>(bytes.len));
}

void vault_platform_buffer_free(CallBuffer buffer, CallStatus*) {
    if (buffer.data == nullptr && buffer.capacity == 0) return;
    std::lock_guard<std::mutex> g(core_lock);
    if (live.erase(buffer.data) == 0) {
        ++bad_frees;
        return;
    }
    std::free(buffer.data);
}

}  // extern "C"

namespace tolvek {
namespace {

using vault_test::from_hex;
using K = BridgeInternalError::Kind;

class BridgeRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        before_ = live_buffers();
    }
    void TearDown() override {
        EXPECT_EQ(live_buffers(), before_) << "a buffer was not given back";
        EXPECT_EQ(bad_frees, 0) << "a buffer was given back twice";
    }
    std::size_t before_ = 0;
};

// ---- contract check -----------------------------------------------------------

TEST_F(BridgeRuntime, MatchingCoreIsCheckedOnceInOrderThenTablesRegistered) {
    ensureVaultPlatformInitialized();
    ensureVaultPlatformInitialized();
    CallBuffer b = make_call_buffer(from_hex("00"));  // a later boundary call
    free_call_buffer(b);

    std::lock_guard<std::mutex> g(core_lock);
    ASSERT_EQ(calls.size(), 1u + 101u + 4u);
    EXPECT_EQ(calls[0], "version");
    EXPECT_EQ(calls[1], "vault_platform_checksum_method_vaultplatform_prepared_abort");
    EXPECT_EQ(calls[79], "vault_platform_checksum_method_vaultplatform_trip_part_update");
    EXPECT_EQ(calls[80], "vault_platform_checksum_method_nativeclipboard_copy");
    EXPECT_EQ(calls[81], "vault_platform_checksum_method_nativeinviteshare_present");
    EXPECT_EQ(calls[82], "vault_platform_checksum_method_nativerecoveryscreen_show");
    EXPECT_EQ(calls[85], "vault_platform_checksum_method_nativerecoveryscreen_dismiss");
    EXPECT_EQ(calls[86], "vault_platform_checksum_method_platformstore_has_cc");
    EXPECT_EQ(calls[100], "vault_platform_checksum_method_platformstore_authenticate");
    EXPECT_EQ(calls[101], "vault_platform_checksum_constructor_vaultplatform_new");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 102, calls.end()),
              (std::vector<std::string>{"register NativeClipboard", "register NativeInviteShare",
                                        "register NativeRecoveryScreen", "register PlatformStore"}));
}

// A substitute that breaks the order exits with 4 or 5 instead of aborting.
TEST_F(BridgeRuntime, OtherContractVersionStopsBeforeAnyChecksumOrRegistration) {
    version = 31;
    EXPECT_EXIT(ensureVaultPlatformInitialized(), ::testing::KilledBySignal(SIGABRT),
                "tolvek-helper: the core's contract version does not match");
    EXPECT_EXIT(free_call_buffer(CallBuffer{0, 0, nullptr}), ::testing::KilledBySignal(SIGABRT),
                "contract version does not match");
    version = VAULT_PLATFORM_CONTRACT_VERSION;
}

TEST_F(BridgeRuntime, OneChangedChecksumStopsBeforeTheRestAndAnyRegistration) {
    wrong_checksum = "vault_platform_checksum_method_nativeclipboard_copy";
    EXPECT_EXIT(ensureVaultPlatformInitialized(), ::testing::KilledBySignal(SIGABRT),
                "tolvek-helper: an interface checksum \\(vault_platform_checksum_method_nativeclipboard_copy\\) "
                "does not match");
    wrong_checksum = nullptr;
}

// ---- call status ----------------------------------------------------------------

// A call whose status the core sets to `code` with `buffer`.
auto failing_call(std::int8_t code, std::optional<std::vector<std::uint8_t>> buffer) {
    return [code, buffer](CallStatus* status) {
        status->code = code;
        if (buffer) status->error_buffer = core_buffer(*buffer);
        return std::uint64_t{7};
    };
}

std::vector<std::uint8_t> error_record(std::string_view tail) {
    // Case 1, "E_SESSION", "session handle inválido", then `tail`.
    return from_hex(std::string("00000001") + "00000009" + "455f53455353494f4e" + "00000018" +
                    "73657373696f6e2068616e646c6520696e76c3a16c69646f" + std::string(tail));
}

TEST_F(BridgeRuntime, EachStatusBecomesItsValueOrError) {
    EXPECT_EQ(coreCallWithError([](CallStatus*) { return std::uint64_t{42}; }), 42u);

    try {
        coreCallWithError(failing_call(1, error_record("")));
        ADD_FAILURE() << "no error";
    } catch (const PlatformError& e) {
        EXPECT_EQ(e, PlatformError::Vault("E_SESSION", "session handle inválido"));
    }

    struct Case {
        const char* name;
        std::int8_t code;
        std::optional<std::vector<std::uint8_t>> buffer;
        bool with_reader;
        BridgeInternalError expected;
    };
    auto bad_case = error_record("");
    bad_case[3] = 2;
    const Case cases[] = {
        {"error of case 2", 1, bad_case, true, BridgeInternalError(K::unexpectedEnumCase)},
        {"error with a byte over", 1, error_record("00"), true, BridgeInternalError(K::incompleteData)},
        {"error cut short", 1, from_hex("0000000100000009455f"), true, BridgeInternalError(K::bufferOverflow)},
        {"error where none is declared", 1, error_record(""), false, BridgeInternalError(K::unexpectedCallError)},
        {"panic message", 2, vault_test::bytes_of("poisoned lock"), true, BridgeInternalError::panic("poisoned lock")},
        {"panic without message", 2, std::vector<std::uint8_t>{}, true,
         BridgeInternalError::panic("The core failed without a message")},
        {"panic, invalid UTF-8", 2, from_hex("61ff62"), true, BridgeInternalError::panic("a\xEF\xBF\xBD" "b")},
        {"unknown status", 4, std::nullopt, true, BridgeInternalError(K::unexpectedCallStatusCode)},
    };
    for (const auto& c : cases) {
        try {
            if (c.with_reader)
                coreCallWithError(failing_call(c.code, c.buffer));
            else
                coreCall(failing_call(c.code, c.buffer));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const BridgeInternalError& e) {
            EXPECT_EQ(e, c.expected) << c.name << ": " << e.what();
        }
        EXPECT_EQ(live_buffers(), before_) << c.name;
    }
}

TEST_F(BridgeRuntime, CancelledStatusStopsTheProcess) {
    EXPECT_DEATH(coreCall(failing_call(3, std::nullopt)), "tolvek-helper: Cancellation not supported yet");
}

TEST_F(BridgeRuntime, CallThatCannotFailStopsOnAnyStatus) {
    EXPECT_DEATH(coreCallNoError(failing_call(2, vault_test::bytes_of("x"))), "cannot fail failed: x");
}

// ---- handle maps --------------------------------------------------------------

struct Probe {
    int id = 0;
};

TEST_F(BridgeRuntime, HandleMapIssuesOddHandlesAndKeepsObjectsUntilEachIsRemoved) {
    HandleMap<Probe> map;
    auto obj = std::make_shared<Probe>(Probe{9});
    std::weak_ptr<Probe> watch = obj;
    const auto h1 = map.insert(obj);
    const auto h3 = map.insert(obj);
    const auto h5 = map.clone(h1);
    EXPECT_EQ((std::vector<std::uint64_t>{h1, h3, h5}), (std::vector<std::uint64_t>{1, 3, 5}));
    obj.reset();
    EXPECT_EQ(map.get(h5)->id, 9);
    map.remove(h1);
    map.remove(h5);
    EXPECT_FALSE(watch.expired());
    map.remove(h3);
    EXPECT_TRUE(watch.expired());
    try {
        map.get(h3);
        ADD_FAILURE() << "stale handle found";
    } catch (const BridgeInternalError& e) {
        EXPECT_EQ(e.kind(), K::unexpectedStaleHandle);
    }
}

// ---- the store's and the screen's tables, driven as the core drives them -------

class RecordingStore : public test::EmptyStore {
public:
    std::vector<std::string> seen;
    std::optional<WipedBytes> stored;
    std::optional<PlatformError> fail_with;

    HostResult<bool> hasCc(std::string_view userId) override {
        seen.push_back("hasCc " + std::string(userId));
        return true;
    }
    HostStatus storeCc(std::string_view userId, WipedBytes cc) override {
        seen.push_back("storeCc " + std::string(userId));
        stored = std::move(cc);
        return {};
    }
    HostResult<std::optional<WipedBytes>> loadCc(std::string_view userId, std::string_view reason) override {
        seen.push_back("loadCc " + std::string(userId) + " " + std::string(reason));
        if (fail_with) return std::unexpected(*fail_with);
        return stored;
    }
    HostStatus authenticate(std::string_view) override { return {}; }
};

class StoreTable : public BridgeRuntime {
protected:
    void SetUp() override {
        BridgeRuntime::SetUp();
        ensureVaultPlatformInitialized();
        ASSERT_NE(store_table, nullptr);
        store_ = std::make_shared<RecordingStore>();
        // Straight into the map, as lowering a host object does: the codec's
        // mirror branch needs the real core's entries.
        handle_ = platformStoreHandles().insert(store_);
    }
    void TearDown() override {
        store_table->free(handle_);
        BridgeRuntime::TearDown();
    }
    // The status the core presets before each slot call.
    static CallStatus fresh() { return CallStatus{0, {0, 0, nullptr}}; }
    // Reads and gives back a buffer the host answered with.
    static std::vector<std::uint8_t> take(CallBuffer b) {
        auto out = bytes_in(b);
        vault_platform_buffer_free(b, nullptr);
        return out;
    }

    std::shared_ptr<RecordingStore> store_;
    std::uint64_t handle_ = 0;
};

TEST_F(StoreTable, AnswersTheHostsValuesInTheirBoundaryForms) {
    std::int8_t has = 0;
    CallStatus st = fresh();
    store_table->has_cc(handle_, core_text("u1"), &has, &st);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(has, 1);

    CallBuffer loaded{};
    st = fresh();
    store_table->load_cc(handle_, core_text("u1"), core_text("abrir"), &loaded, &st);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(take(loaded), from_hex("00"));

    std::vector<std::uint8_t> key(32, 0xA5), wire = from_hex("00000020");
    wire.insert(wire.end(), key.begin(), key.end());
    std::uint8_t none = 0;
    st = fresh();
    store_table->store_cc(handle_, core_text("u1"), core_buffer(wire), &none, &st);
    EXPECT_EQ(st.code, 0);
    ASSERT_TRUE(store_->stored.has_value());
    EXPECT_TRUE(std::equal(store_->stored->begin(), store_->stored->end(), key.begin(), key.end()));

    st = fresh();
    store_table->load_cc(handle_, core_text("u1"), core_text("abrir"), &loaded, &st);
    EXPECT_EQ(st.code, 0);
    const auto answered = take(loaded);
    ASSERT_EQ(answered.size(), 37u);
    EXPECT_EQ(std::vector<std::uint8_t>(answered.begin(), answered.begin() + 5), from_hex("0100000020"));

    // Text arrives repaired, never refused.
    st = fresh();
    store_table->has_cc(handle_, core_buffer(from_hex("75ff")), &has, &st);
    EXPECT_EQ(store_->seen.back(), "hasCc u\xEF\xBF\xBD");
}

TEST_F(StoreTable, FailuresBecomeStatusesWithoutReachingTheHostWhenArgumentsAreBad) {
    // The host's PlatformError: status 1, the error record as the host gave it.
    store_->fail_with = PlatformError::Vault("E_BIOMETRIC_LOCKOUT", "bloqueado");
    CallBuffer loaded{};
    CallStatus st = fresh();
    store_table->load_cc(handle_, core_text("u1"), core_text("r"), &loaded, &st);
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(loaded.data, nullptr);
    EXPECT_EQ(PlatformErrorCodec::lift(st.error_buffer), PlatformError::Vault("E_BIOMETRIC_LOCKOUT", "bloqueado"));

    // A key with one byte over: status 2, the host never called.
    const auto seen_before = store_->seen.size();
    std::uint8_t none = 0;
    st = fresh();
    store_table->store_cc(handle_, core_text("u1"), core_buffer(from_hex("00000001aabb")), &none, &st);
    EXPECT_EQ(st.code, 2);
    EXPECT_EQ(take(st.error_buffer), vault_test::bytes_of(BridgeInternalError(K::incompleteData).what()));

    // An unknown handle: status 2, arguments given back unread.
    std::int8_t has = 0;
    st = fresh();
    store_table->has_cc(handle_ + 1000, core_text("u1"), &has, &st);
    EXPECT_EQ(st.code, 2);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(take(st.error_buffer), vault_test::bytes_of(BridgeInternalError(K::unexpectedStaleHandle).what()));
    EXPECT_EQ(store_->seen.size(), seen_before);
}

TEST_F(StoreTable, ReleaseOfAnUnknownHandleIsReportedOnStandardError) {
    ::testing::internal::CaptureStderr();
    store_table->free(handle_ + 1000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "tolvek-helper: PlatformStore handle " + std::to_string(handle_ + 1000) +
                       " was missing on release\n");
    // The object under the live handle is untouched.
    std::int8_t has = 0;
    CallStatus st = fresh();
    store_table->has_cc(handle_, core_text("u1"), &has, &st);
    EXPECT_EQ(st.code, 0);
}

TEST_F(StoreTable, DuplicatingAnUnknownHandleStopsTheProcess) {
    EXPECT_DEATH(store_table->clone(handle_ + 1000), "PlatformStore handle was missing on duplication");
}

class TypedScreen : public NativeRecoveryScreen {
public:
    bool dismissed = false;
    HostStatus show(std::string_view) override { return {}; }
    HostResult<SecureText> askSymbols(std::vector<std::uint32_t> positions) override {
        std::string typed;
        for (auto p : positions) typed += std::to_string(p);
        return SecureText::from_text(typed);
    }
    HostResult<SecureText> read() override { return SecureText::from_text("ÁRBOL-42"); }
    void dismiss() override { dismissed = true; }
};

TEST_F(BridgeRuntime, RecoveryScreenAnswersRawTextAndDismissNeverFails) {
    ensureVaultPlatformInitialized();
    auto screen = std::make_shared<TypedScreen>();
    const auto h = nativeRecoveryScreenHandles().insert(screen);

    CallBuffer text{};
    CallStatus st{0, {0, 0, nullptr}};
    screen_table->read(h, &text, &st);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(bytes_in(text), vault_test::bytes_of("ÁRBOL-42"));
    vault_platform_buffer_free(text, nullptr);

    screen_table->ask_symbols(h, core_buffer(from_hex("000000020000000300000007")), &text, &st);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(bytes_in(text), vault_test::bytes_of("37"));
    vault_platform_buffer_free(text, nullptr);

    std::uint8_t none = 0;
    screen_table->dismiss(h, &none, &st);
    EXPECT_EQ(st.code, 0);
    EXPECT_TRUE(screen->dismissed);

    std::weak_ptr<TypedScreen> watch = screen;
    screen.reset();
    EXPECT_FALSE(watch.expired());  // the map keeps it until the core frees it
    screen_table->free(h);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tolvek
