// The core's C interface driven from outside, as the host drives it: this
// program sees only the C header and links only libvault_platform.so. It
// plays the host: it owns odd handles for its callback objects, registers
// its tables, duplicates the object handle before every call and gives back
// every buffer it receives. Run under AddressSanitizer, the leak check at
// exit also finds any buffer the core made and did not release.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vault-platform/interface/vault_platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A status of 0 with an all-empty error buffer: the state each call starts from, and the state
// finish() restores.
CallStatus fresh() { return CallStatus{0, CallBuffer{0, 0, nullptr}}; }

// ---- buffers, as the host makes and returns them ------------------------------------

CallBuffer give(const Bytes& b) {
    // The bytes are copied into a buffer the core allocates; whoever receives it owns it, so every
    // buffer passed as an argument is consumed by the callee. The status of this helper call is
    // not read.
    CallStatus st = fresh();
    return vault_platform_buffer_from_bytes(BorrowedBytes{static_cast<std::int32_t>(b.size()), b.data()}, &st);
}
CallBuffer give_text(std::string_view s) { return give(Bytes(s.begin(), s.end())); }

// The bytes are copied out before the buffer goes back to the core, so each received buffer is
// released exactly once. Results, error buffers and callback arguments all pass through here.
Bytes take(CallBuffer b) {
    Bytes out(b.data, b.data + b.len);
    CallStatus st = fresh();
    vault_platform_buffer_free(b, &st);
    return out;
}
std::string take_text(CallBuffer b) {
    auto v = take(b);
    return std::string(v.begin(), v.end());
}

// Big-endian 32-bit encoding: be32(24) gives 00 00 00 18.
Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A length-prefixed string: text("E_X") gives 00 00 00 03 'E' '_' 'X'.
Bytes text(std::string_view s) { return cat({be32(static_cast<std::uint32_t>(s.size())), Bytes(s.begin(), s.end())}); }
// The error layout checked byte for byte below: case index 1, then the code text and the detail
// text.
Bytes error_bytes(std::string_view code, std::string_view detail) { return cat({be32(1), text(code), text(detail)}); }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// The error that the core reports in place of any host answer it cannot lift, as the policy tests
// expect for every malformed answer.
const Bytes kUnavailable = error_bytes("E_KEYSTORE_UNAVAILABLE", "secure store nativo");

// What a call reported: its status code and error buffer, given back.
struct Outcome {
    int code;
    Bytes error;
};
// The error buffer is taken and st is reset, so one CallStatus can be reused for the next call
// without leaking or double-freeing.
Outcome finish(CallStatus& st) {
    Outcome o{st.code, take(st.error_buffer)};
    st = fresh();
    return o;
}

// ---- the host's callback objects ----------------------------------------------------

// Scripted answers of the host's store; every other slot answers "nothing".
struct HostStore {
    // The defaults answer false to has_cc and a single 0 tag byte (no value) to load_cc. Tests
    // swap these lambdas, and has_cc_calls lets them count the calls made.
    std::function<void(std::int8_t*, CallStatus*)> has_cc = [](std::int8_t* r, CallStatus*) { *r = 0; };
    std::function<void(CallBuffer*, CallStatus*)> load_cc = [](CallBuffer* r, CallStatus*) { *r = give({0}); };
    int has_cc_calls = 0;
};

// These are globals because the slot tables hold capture-less lambdas that receive only the host
// handle, so all per-object state is looked up by that handle.
std::map<std::uint64_t, HostStore> stores;
std::map<std::uint64_t, int> frees;  // host handle -> free slot calls
std::uint64_t next_host_handle = 1;
int dismiss_code = 0;

// Host handles start at 1 and step by 2, so they are always odd, while SetUp asserts that the
// core's object handle is even. Seeding frees[h] with 0 lets freed() use .at and lets tests
// compare exact counts.
std::uint64_t new_host_handle() {
    std::uint64_t h = next_host_handle;
    next_host_handle += 2;
    frees[h] = 0;
    return h;
}
std::uint64_t new_store() {
    auto h = new_host_handle();
    // operator[] default-constructs the HostStore, giving the new handle the default answers.
    stores[h];
    return h;
}

// Counts free-slot calls; tests expect exactly 1 for each handle the core received.
void freed(std::uint64_t h) { ++frees.at(h); }
// Clones return the same handle and are not counted, so only the balance of frees is checked.
std::uint64_t cloned(std::uint64_t h) { return h; }
void none(std::uint8_t*, CallStatus*) {}
// A single tag byte 0 encodes an empty option.
void empty_option(CallBuffer* r) { *r = give({0}); }

// Every slot takes each buffer argument it is given, because ownership passes to the callee; slots
// with no scripted answer simply leave the preset status.
const PlatformStoreCallbackTable kStoreTable = {
    .free = freed,
    .clone = cloned,
    .has_cc = [](std::uint64_t h, CallBuffer user, std::int8_t* r, CallStatus* st) {
        // The user argument is released first, then the call is counted before the scripted answer
        // runs, so even a rejected answer shows up in has_cc_calls.
        take(user);
        ++stores.at(h).has_cc_calls;
        stores.at(h).has_cc(r, st);
    },
    .store_cc = [](std::uint64_t, CallBuffer user, CallBuffer cc, std::uint8_t*, CallStatus*) { take(user), take(cc); },
    .load_cc = [](std::uint64_t h, CallBuffer user, CallBuffer reason, CallBuffer* r, CallStatus* st) {
        // Both argument buffers are released before the scripted load_cc writes its answer buffer
        // into r.
        take(user), take(reason);
        stores.at(h).load_cc(r, st);
    },
    .delete_cc = [](std::uint64_t, CallBuffer user, std::uint8_t*, CallStatus*) { take(user); },
    .store_dk = [](std::uint64_t, CallBuffer user, CallBuffer dk, std::uint8_t*, CallStatus*) { take(user), take(dk); },
    .load_dk = [](std::uint64_t, CallBuffer user, CallBuffer reason, CallBuffer* r, CallStatus*) {
        take(user), take(reason);
        empty_option(r);
    },
    .delete_dk = [](std::uint64_t, CallBuffer user, std::uint8_t*, CallStatus*) { take(user); },
    .store_pending_device = [](std::uint64_t, CallBuffer user, CallBuffer device, CallBuffer blob, std::uint8_t*,
                               CallStatus*) { take(user), take(device), take(blob); },
    .load_pending_device = [](std::uint64_t, CallBuffer user, CallBuffer device, CallBuffer* r, CallStatus*) {
        take(user), take(device);
        empty_option(r);
    },
    .delete_pending_device = [](std::uint64_t, CallBuffer user, CallBuffer device, std::uint8_t*,
                                CallStatus*) { take(user), take(device); },
    .store_local_state = [](std::uint64_t, CallBuffer user, std::uint8_t, CallBuffer envelope, std::uint8_t*,
                            CallStatus*) { take(user), take(envelope); },
    .load_local_state = [](std::uint64_t, CallBuffer user, std::uint8_t, CallBuffer* r, CallStatus*) {
        take(user);
        empty_option(r);
    },
    .delete_local_state = [](std::uint64_t, CallBuffer user, std::uint8_t, std::uint8_t*, CallStatus*) { take(user); },
    .clear_temp = [](std::uint64_t, std::uint8_t* r, CallStatus* st) { none(r, st); },
    .authenticate = [](std::uint64_t, CallBuffer reason, std::uint8_t*, CallStatus*) { take(reason); },
};

// The recovery screen's slots answer with empty text; only dismiss is scripted, through
// dismiss_code.
const NativeRecoveryScreenCallbackTable kScreenTable = {
    .free = freed,
    .clone = cloned,
    .show = [](std::uint64_t, CallBuffer visual, std::uint8_t*, CallStatus*) { take(visual); },
    .ask_symbols = [](std::uint64_t, CallBuffer positions, CallBuffer* r, CallStatus*) {
        take(positions);
        *r = give_text("");
    },
    .read = [](std::uint64_t, CallBuffer* r, CallStatus*) { *r = give_text(""); },
    .dismiss = [](std::uint64_t, std::uint8_t*, CallStatus* st) {
        // dismiss_code 0 leaves success, 1 reports an error with no buffer, and 2 reports an error
        // carrying a message; the death test expects both nonzero codes to stop the process.
        st->code = static_cast<std::int8_t>(dismiss_code);
        if (dismiss_code == 2) st->error_buffer = give_text("pantalla rota");
    },
};

std::vector<std::string> copied;
const NativeClipboardCallbackTable kClipboardTable = {
    .free = freed,
    .clone = cloned,
    .copy = [](std::uint64_t, CallBuffer value, std::uint32_t ttl, std::uint8_t*, CallStatus*) {
        // Each copy is recorded as value/ttl, for example "AB12/30", so a test can check both
        // arguments in one string.
        copied.push_back(take_text(value) + "/" + std::to_string(ttl));
    },
};

const NativeInviteShareCallbackTable kShareTable = {
    .free = freed,
    .clone = cloned,
    .present = [](std::uint64_t, CallBuffer url, std::uint8_t*, CallStatus*) { take(url); },
};

// The tables must be registered before any constructor or callback entry runs, which is why every
// test and SetUp calls this first.
void register_tables() {
    vault_platform_fn_init_callback_vtable_platformstore(&kStoreTable);
    vault_platform_fn_init_callback_vtable_nativerecoveryscreen(&kScreenTable);
    vault_platform_fn_init_callback_vtable_nativeclipboard(&kClipboardTable);
    vault_platform_fn_init_callback_vtable_nativeinviteshare(&kShareTable);
}

std::filesystem::path make_temp_dir() {
    // TempDir() ends with a path separator, and mkdtemp fills in the XXXXXX to create a fresh
    // folder for each test.
    std::string pattern = ::testing::TempDir() + "vault_ffi_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

constexpr std::string_view kUser = "0b7c6f0e-8d1a-4c2b-9e3f-5a6b7c8d9e0f";

// ---- the core object through its entries ----------------------------------------------

class CoreInterface : public ::testing::Test {
protected:
    // The constructor receives the host store handle and a folder path; a working object comes
    // back with status 0 and a nonzero even handle.
    void SetUp() override {
        register_tables();
        dir_ = make_temp_dir();
        store_ = new_store();
        CallStatus st = fresh();
        obj_ = vault_platform_fn_constructor_vaultplatform_new(store_, give_text(dir_.string()), &st);
        ASSERT_EQ(st.code, 0);
        ASSERT_NE(obj_, 0u);
        ASSERT_EQ(obj_ % 2, 0u);
    }
    // Tests that free the object themselves set obj_ to 0, so the handle is freed here at most
    // once. Exactly one free of the store then shows that every reference taken during the test
    // was given back.
    void TearDown() override {
        if (obj_ != 0) {
            CallStatus st = fresh();
            vault_platform_fn_free_vaultplatform(obj_, &st);
        }
        // The last reference went: the core object released its store.
        EXPECT_EQ(frees.at(store_), 1);
        std::filesystem::remove_all(dir_);
    }

    // The reference every call consumes, as the host's proxy takes it.
    std::uint64_t dup() {
        // Every method entry consumes one reference, so each call gets a clone and obj_ keeps its
        // own reference until TearDown.
        CallStatus st = fresh();
        return vault_platform_fn_clone_vaultplatform(obj_, &st);
    }

    Outcome session_state(Bytes* result) {
        CallStatus st = fresh();
        *result = take(vault_platform_fn_method_vaultplatform_session_state(dup(), give_text(kUser), &st));
        return finish(st);
    }

    std::filesystem::path dir_;
    std::uint64_t store_ = 0;
    std::uint64_t obj_ = 0;
};

// VAULT_PLATFORM_CHECKSUMS expands CHECK_SUM once per checksum function and expected value.
// Calling each function twice checks that its value is stable, and n checks that every listed
// checksum was visited.
TEST(ContractTest, VersionAndEveryChecksumAreTheBuiltInValues) {
    EXPECT_EQ(vault_platform_contract_version(), 30u);
    int n = 0;
#define CHECK_SUM(fn, value)     \
    EXPECT_EQ(fn(), value) << #fn; \
    EXPECT_EQ(fn(), fn()) << #fn;  \
    ++n;
    VAULT_PLATFORM_CHECKSUMS(CHECK_SUM)
#undef CHECK_SUM
    EXPECT_EQ(n, VAULT_PLATFORM_CHECKSUM_COUNT);
}

// Handle 424242 was never issued, so the call fails with status 1 and an empty result. The detail
// is 24 bytes even though it has 23 characters, because á takes two bytes in UTF-8.
TEST_F(CoreInterface, UnknownSessionGivesTheExactErrorBytes) {
    CallStatus st = fresh();
    CallBuffer r = vault_platform_fn_method_vaultplatform_session_info(dup(), 424242, &st);
    EXPECT_EQ(r.len, 0u);
    take(r);
    auto o = finish(st);
    EXPECT_EQ(o.code, 1);
    // 00 00 00 01, "E_SESSION" and "session handle inválido" (24 bytes).
    Bytes want = cat({be32(1), be32(9), Bytes{'E', '_', 'S', 'E', 'S', 'S', 'I', 'O', 'N'}, be32(24)});
    const std::string detail = "session handle inválido";
    want.insert(want.end(), detail.begin(), detail.end());
    EXPECT_EQ(o.error, want);
}

// Each case hands one entry an argument that cannot be read; the entry
// answers status 2 naming it and still consumes the object reference (the
// store's single free at tear-down shows the count came back to zero).
TEST_F(CoreInterface, UnreadableArgumentsGiveStatusTwoNamingThem) {
    const Bytes keys_row = zeros(30);  // PublicKeysRow with every field empty
    const Bytes doc_row = zeros(32);   // DocumentRowIn likewise
    struct Case {
        const char* what;
        std::function<void(std::uint64_t, CallStatus*)> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"record with one byte too many",
         [&](std::uint64_t h, CallStatus* st) {
             take(vault_platform_fn_method_vaultplatform_session_unlock(h, give(zeros(63)), give_text("r"), st));
         },
         "Failed to convert arg 'req':\njunk data left in buffer after lifting (count: 1)"},
        {"u64 cut after 3 bytes",
         [&](std::uint64_t h, CallStatus* st) {
             take(vault_platform_fn_method_vaultplatform_peer_fingerprint(h, give(zeros(16 + 3)), st));
         },
         "Failed to convert arg 'peer':\nnot enough bytes remaining in buffer (3 < 8)"},
        {"short byte string",
         [&](std::uint64_t h, CallStatus* st) {
             // Eight zero bytes, then a byte string announcing length 1 with nothing after it,
             // hence 0 < 1.
             take(vault_platform_fn_method_vaultplatform_peer_fingerprint(h, give(cat({zeros(8), be32(1)})), st));
         },
         "Failed to convert arg 'peer':\nnot enough bytes remaining in buffer (0 < 1)"},
        {"invalid UTF-8 inside a record",
         [&](std::uint64_t h, CallStatus* st) {
             // The row is 4 + 1 + 26 = 31 bytes: the empty 30-byte row with its first text grown
             // to one byte, and that byte is 0xff.
             Bytes row = cat({be32(1), Bytes{0xff}, zeros(26)});
             take(vault_platform_fn_method_vaultplatform_peer_fingerprint(h, give(row), st));
         },
         "Failed to convert arg 'peer':\ninvalid utf-8 sequence of 1 bytes from index 0"},
        {"negative text length",
         [&](std::uint64_t h, CallStatus* st) {
             // An option tag 1 (present), then length bytes ff ff ff ff, which read as a signed
             // 32-bit length are negative and cannot become a size.
             take(vault_platform_fn_method_vaultplatform_invitation_prove(h, 1, give_text("i"), give_text("f"),
                                                                          give({1, 0xff, 0xff, 0xff, 0xff}), st));
         },
         "Failed to convert arg 'persona_id':\nout of range integral type conversion attempted"},
        {"option tag 2",
         [&](std::uint64_t h, CallStatus* st) {
             take(vault_platform_fn_method_vaultplatform_invitation_prove(h, 1, give_text("i"), give_text("f"),
                                                                          give({2}), st));
         },
         "Failed to convert arg 'persona_id':\nunexpected tag byte for Option"},
        {"top-level boolean 2",
         [&](std::uint64_t h, CallStatus* st) {
             // dek_rotate_required receives 2; a boolean byte other than 0 or 1 is refused.
             take(vault_platform_fn_method_vaultplatform_document_prepare_update(
                 h, 1, give_text("f"), give_text("o"), give(doc_row), 2, 1, give_text("{}"), give(zeros(4)), st));
         },
         "Failed to convert arg 'dek_rotate_required':\nunexpected byte for Boolean"},
        {"RoleOut case 4",
         [&](std::uint64_t h, CallStatus* st) {
             // Both 4 and 0 are refused as RoleOut values.
             take(vault_platform_fn_method_vaultplatform_grant_create(h, 1, give_text("p"), give(keys_row),
                                                                      give(zeros(4)), give(be32(4)), 7, st));
         },
         "Failed to convert arg 'role':\nInvalid RoleOut enum value: 4"},
        {"RoleOut case 0",
         [&](std::uint64_t h, CallStatus* st) {
             take(vault_platform_fn_method_vaultplatform_grant_create(h, 1, give_text("p"), give(keys_row),
                                                                      give(zeros(4)), give(be32(0)), 7, st));
         },
         "Failed to convert arg 'role':\nInvalid RoleOut enum value: 0"},
        {"list with a byte left over",
         [&](std::uint64_t h, CallStatus* st) {
             // Five zero bytes are a list count of 0 followed by one stray byte. This entry
             // returns no buffer, so there is nothing to take.
             vault_platform_fn_method_vaultplatform_cache_store_memberships(h, 1, give(zeros(5)), st);
         },
         "Failed to convert arg 'memberships':\njunk data left in buffer after lifting (count: 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CallStatus st = fresh();
        // Each case gets its own dup, so a failed argument read must still consume that reference
        // for TearDown's single store free to hold.
        c.call(dup(), &st);
        auto o = finish(st);
        EXPECT_EQ(o.code, 2);
        EXPECT_EQ(std::string(o.error.begin(), o.error.end()), c.message);
    }
}

TEST_F(CoreInterface, UnreadArgumentsAndCallbackHandleAreReleasedToo) {
    const std::uint64_t share = new_host_handle();
    CallStatus st = fresh();
    // The entry fails on persona_id, whose option tag is 7, before reading the share handle, yet
    // it must still release that handle.
    CallBuffer r = vault_platform_fn_method_vaultplatform_invitation_create(
        dup(), 1, give_text("f"), give({7}), give(be32(1)), give_text("example.org"), 5, share, &st);
    take(r);
    auto o = finish(st);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(std::string(o.error.begin(), o.error.end()),
              "Failed to convert arg 'persona_id':\nunexpected tag byte for Option");
    // The share sheet was never read, yet its host handle is given back once.
    EXPECT_EQ(frees.at(share), 1);
}

// The host's answers to has_cc, lifted by the result policy, as
// session_state reports them.
TEST_F(CoreInterface, CallbackResultPolicyThroughSessionState) {
    struct Case {
        const char* what;
        std::function<void(std::int8_t*, CallStatus*)> answer;
        int code;
        Bytes bytes;  // the result (status 0) or the error buffer (status 1)
    };
    // Only well-formed answers pass: true and false map to Locked and NoIdentity, and a valid
    // PlatformError is forwarded. Any other answer, including a host status 2 message, becomes
    // kUnavailable, so host text is not passed on.
    const std::vector<Case> cases = {
        {"true", [](std::int8_t* r, CallStatus*) { *r = 1; }, 0, be32(2)},   // Locked
        {"false", [](std::int8_t* r, CallStatus*) { *r = 0; }, 0, be32(1)},  // NoIdentity
        {"bool byte 2", [](std::int8_t* r, CallStatus*) { *r = 2; }, 1, kUnavailable},
        {"PlatformError passed unchanged",
         [](std::int8_t*, CallStatus* st) {
             st->code = 1;
             st->error_buffer = give(error_bytes("E_BIOMETRIC_CANCELLED", "cancelado"));
         },
         1, error_bytes("E_BIOMETRIC_CANCELLED", "cancelado")},
        {"error case index 2",
         [](std::int8_t*, CallStatus* st) {
             st->code = 1;
             st->error_buffer = give(cat({be32(2), text("E_X"), text("y")}));
         },
         1, kUnavailable},
        {"error with a byte left over",
         [](std::int8_t*, CallStatus* st) {
             st->code = 1;
             st->error_buffer = give(cat({error_bytes("E_X", "y"), Bytes{0}}));
         },
         1, kUnavailable},
        {"status 2 with a message",
         [](std::int8_t*, CallStatus* st) {
             st->code = 2;
             st->error_buffer = give_text("host panic: secret path");
         },
         1, kUnavailable},
        {"status 3", [](std::int8_t*, CallStatus* st) { st->code = 3; }, 1, kUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The scripted answer is replaced for each case; the counter shows that each session_state
        // call asks has_cc exactly once.
        stores.at(store_).has_cc = c.answer;
        const int calls = stores.at(store_).has_cc_calls;
        Bytes result;
        auto o = session_state(&result);
        EXPECT_EQ(stores.at(store_).has_cc_calls, calls + 1);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(c.code == 0 ? result : o.error, c.bytes);
        if (c.code != 0) {
            EXPECT_TRUE(result.empty());
        }
    }
}

TEST_F(CoreInterface, CloneThenFreeKeepsTheObjectAlive) {
    CallStatus st = fresh();
    // The clone returns the same handle and adds a reference, so the free that follows leaves one
    // reference and does not release the store.
    EXPECT_EQ(vault_platform_fn_clone_vaultplatform(obj_, &st), obj_);
    vault_platform_fn_free_vaultplatform(obj_, &st);
    EXPECT_EQ(frees.at(store_), 0);
    Bytes result;
    // session_state takes its own dup, so it works here and gives that reference back, leaving the
    // count at one.
    EXPECT_EQ(session_state(&result).code, 0);
    EXPECT_EQ(result, be32(1));

    // The last reference: the object and its store go; the stale handle is
    // refused, not followed.
    vault_platform_fn_free_vaultplatform(obj_, &st);
    EXPECT_EQ(frees.at(store_), 1);
    // After the last free, the even handle is no longer known to the core, so it reports status 2
    // instead of reaching freed memory. obj_ is cleared so TearDown does not free it again.
    CallBuffer r = vault_platform_fn_method_vaultplatform_session_state(obj_, give_text(kUser), &st);
    take(r);
    auto o = finish(st);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(std::string(o.error.begin(), o.error.end()), "unknown VaultPlatform handle");
    obj_ = 0;
}

TEST_F(CoreInterface, ReleasingTheLastReferenceDuringACallWaitsForTheCall) {
    // The callback drops the test's own reference while session_state is still running; the call's
    // dup keeps the object alive until it returns, and only then is the store freed.
    stores.at(store_).has_cc = [this](std::int8_t* r, CallStatus*) {
        CallStatus st = fresh();
        vault_platform_fn_free_vaultplatform(obj_, &st);  // the proxy's own reference
        obj_ = 0;
        EXPECT_EQ(frees.at(store_), 0) << "destroyed under a running call";
        *r = 1;
    };
    Bytes result;
    EXPECT_EQ(session_state(&result).code, 0);
    // The callback answered true, so the call still completes and reports Locked (be32(2)).
    EXPECT_EQ(result, be32(2));
    EXPECT_EQ(frees.at(store_), 1);
}

TEST_F(CoreInterface, EntriesThatCannotFailLeaveThePresetStatus) {
    CallStatus st = fresh();
    // One CallStatus is shared by three entries that report no failure; a canonical UUID string is
    // 32 hex digits plus 4 hyphens, 36 characters.
    std::string id = take_text(vault_platform_fn_method_vaultplatform_new_uuid(dup(), &st));
    EXPECT_EQ(id.size(), 36u);
    vault_platform_fn_method_vaultplatform_invitation_forget_link(dup(), give_text("no such link"), &st);
    vault_platform_fn_method_vaultplatform_recovery_abort_activation(dup(), 99, &st);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(st.error_buffer.capacity, 0u);
    EXPECT_EQ(st.error_buffer.data, nullptr);
}

TEST(ConstructorTest, FolderUnderARegularFileFailsAndFreesTheStoreOnce) {
    register_tables();
    const auto dir = make_temp_dir();
    std::ofstream(dir / "file") << "x";
    const std::uint64_t store = new_store();
    CallStatus st = fresh();
    // The folder path runs through a regular file, so it cannot be created. The constructor
    // returns 0 and E_FS_WRITE, still frees the store once, and never calls into it.
    const auto obj = vault_platform_fn_constructor_vaultplatform_new(store, give_text((dir / "file" / "tk").string()), &st);
    EXPECT_EQ(obj, 0u);
    auto o = finish(st);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.error, error_bytes("E_FS_WRITE", "local_state sqlite"));
    EXPECT_EQ(frees.at(store), 1);
    EXPECT_EQ(stores.at(store).has_cc_calls, 0);
    std::filesystem::remove_all(dir);
}

// ---- callback entries reached with host handles -----------------------------------------

// load_cc answers lifted by the result policy: a host handle passed to the
// core-held entry runs the host's own slot through a fresh proxy, which
// gives the handle back afterwards.
TEST(CallbackEntryTest, LoadCcAnswersAreLiftedStrictly) {
    register_tables();
    const Bytes key(32, 0x5a);
    struct Case {
        const char* what;
        Bytes answer;
        int code;
        Bytes bytes;
    };
    // Answers are lifted strictly: an option tag 1, a 32-byte length and the key are accepted,
    // while a trailing byte or a missing tag becomes kUnavailable.
    const std::vector<Case> cases = {
        {"nothing stored", {0}, 0, {0}},
        {"a key", cat({Bytes{1}, be32(32), key}), 0, cat({Bytes{1}, be32(32), key})},
        {"a byte left over", cat({Bytes{1}, be32(32), key, Bytes{0}}), 1, kUnavailable},
        {"no tag at all", {}, 1, kUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses a new store handle, and the core gives that handle back exactly once
        // after the call.
        const std::uint64_t h = new_store();
        stores.at(h).load_cc = [answer = c.answer](CallBuffer* r, CallStatus*) { *r = give(answer); };
        CallStatus st = fresh();
        Bytes result = take(vault_platform_fn_method_platformstore_load_cc(h, give_text(kUser), give_text("r"), &st));
        auto o = finish(st);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(c.code == 0 ? result : o.error, c.bytes);
        EXPECT_EQ(frees.at(h), 1);
    }
}

TEST(CallbackEntryTest, HostObjectsAndUnknownCoreHandles) {
    register_tables();
    const std::uint64_t clip = new_host_handle();
    CallStatus st = fresh();
    copied.clear();
    // A host handle passed to the clipboard entry runs the host's own copy slot and then frees the
    // handle once.
    vault_platform_fn_method_nativeclipboard_copy(clip, give_text("AB12"), 30, &st);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(copied, std::vector<std::string>{"AB12/30"});
    EXPECT_EQ(frees.at(clip), 1);

    // An even handle the core never issued is refused, and the argument is
    // still released.
    vault_platform_fn_method_nativeclipboard_copy(4000000000u, give_text("AB12"), 30, &st);
    auto o = finish(st);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(std::string(o.error.begin(), o.error.end()), "unknown NativeClipboard handle");

    const std::uint64_t store = new_store();
    // The cc argument cannot be read, so the call reports status 2, and the store handle is still
    // freed once.
    vault_platform_fn_method_platformstore_store_cc(store, give_text(kUser), give(Bytes{0, 0, 0, 5, 1}), &st);
    o = finish(st);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(std::string(o.error.begin(), o.error.end()),
              "Failed to convert arg 'cc':\nnot enough bytes remaining in buffer (0 < 1)");
    EXPECT_EQ(frees.at(store), 1);
}

// ---- broken contracts stop the process ----------------------------------------------------

TEST(CallbackDeathTest, AFailedDismissStopsTheProcess) {
    // The threadsafe style re-executes the test binary for each death statement, so the child
    // starts from a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    register_tables();
    const std::uint64_t screen = new_host_handle();
    CallStatus st = fresh();
    // A dismiss is not allowed to fail: status 1 and status 2 with a message both stop the
    // process, while status 0 returns normally.
    dismiss_code = 1;
    EXPECT_DEATH(vault_platform_fn_method_nativerecoveryscreen_dismiss(screen, &st),
                 "Callback interface method returned unexpected error");
    dismiss_code = 2;
    EXPECT_DEATH(vault_platform_fn_method_nativerecoveryscreen_dismiss(screen, &st),
                 "Callback interface failure: pantalla rota");
    dismiss_code = 0;
    vault_platform_fn_method_nativerecoveryscreen_dismiss(screen, &st);
    EXPECT_EQ(st.code, 0);
}

TEST(CallbackDeathTest, AnUnregisteredTableStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Clearing the table with nullptr and then calling present must abort with a message naming
    // the interface, not call through a missing table.
    EXPECT_DEATH(
        {
            vault_platform_fn_init_callback_vtable_nativeinviteshare(nullptr);
            CallStatus st = fresh();
            vault_platform_fn_method_nativeinviteshare_present(1, give_text("https://x"), &st);
        },
        "callback table not set: NativeInviteShare");
}

}  // namespace
