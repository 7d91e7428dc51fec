// The exported entries that are not operations: the core object's
// constructor, duplication and release, the same for core-held callback
// objects, the callback registrations and the contract checksums.
#include <atomic>
#include <string>

#include "vault-platform/src/ffi/entry.hpp"

namespace vault_platform::ffi {

// Every handle table shares this counter, so ids are unique across kinds: the first call returns
// 0+2 = 2, the next 4. Relaxed order is enough because only the uniqueness of each fetch_add
// result matters, and 0 is not issued unless the counter wraps, which lets 0 mean failure.
std::uint64_t next_even_id() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(2, std::memory_order_relaxed) + 2;
}

// A function-local static, built once on first use even when callers arrive concurrently.
HandleTable<VaultPlatform>& platforms() {
    static HandleTable<VaultPlatform> table;
    return table;
}

namespace {

// Duplication and release have no status to report into: an unknown handle
// is a host bug that would otherwise hide a use after release.
template <typename T>
std::uint64_t clone_or_stop(HandleTable<T>& table, std::uint64_t handle, const char* what) {
    // The clone keeps the same id and only raises the count, so the host then holds one id twice
    // and must free it twice.
    if (!table.clone(handle)) vault_core::invariant_failure(std::string("clone of an unknown ") + what + " handle");
    return handle;
}

template <typename T>
void free_or_stop(HandleTable<T>& table, std::uint64_t handle, const char* what) {
    // Releasing the last reference erases the entry; the object goes when its last shared_ptr,
    // possibly one held by a running entry, is dropped.
    if (!table.release(handle)) vault_core::invariant_failure(std::string("free of an unknown ") + what + " handle");
}

}  // namespace

}  // namespace vault_platform::ffi

using namespace vault_platform;
using namespace vault_platform::ffi;

extern "C" {

uint64_t vault_platform_fn_constructor_vaultplatform_new(uint64_t store, CallBuffer data_dir,
                                                         CallStatus* status) VAULT_PLATFORM_NOEXCEPT {
    try {
        // Taken first so the directory buffer is released on every return below, including the
        // unknown-store path and a thrown exception.
        wire::OwnedBuffer dir_buf(data_dir);
        // Consumes the store handle's reference: an odd handle becomes a proxy that frees the host
        // object when dropped, and an even one is looked up among core-held stores, giving null if
        // unknown.
        auto s = take_callback<PlatformStore>(store);
        if (!s) {
            unknown_target(status, "PlatformStore");
            return 0;
        }
        // The directory bytes are copied into a std::string as they are; no text check is made
        // here.
        auto dir = dir_buf.bytes();
        // On failure the store's reference goes with `s` (a host store's
        // free slot is called once).
        auto created = VaultPlatform::create(std::move(s), std::string(dir.begin(), dir.end()));
        if (!created) {
            wire::set_call_error(status, created.error());
            return 0;
        }
        // The new handle carries one reference, which the host owns from here.
        return platforms().insert(std::move(*created));
    } catch (const std::exception& e) {
        vault_core::invariant_failure(std::string("constructor: ") + e.what());
    } catch (...) {
        vault_core::invariant_failure("constructor: unknown exception");
    }
}

uint64_t vault_platform_fn_clone_vaultplatform(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    return clone_or_stop(platforms(), handle, "VaultPlatform");
}

void vault_platform_fn_free_vaultplatform(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    free_or_stop(platforms(), handle, "VaultPlatform");
}

// Callback tables only issue even ids, so an odd handle given here is unknown and is handled as a
// broken invariant.
uint64_t vault_platform_fn_clone_platformstore(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    return clone_or_stop(callback_objects<PlatformStore>(), handle, "PlatformStore");
}
void vault_platform_fn_free_platformstore(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    free_or_stop(callback_objects<PlatformStore>(), handle, "PlatformStore");
}
uint64_t vault_platform_fn_clone_nativerecoveryscreen(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    return clone_or_stop(callback_objects<NativeRecoveryScreen>(), handle, "NativeRecoveryScreen");
}
void vault_platform_fn_free_nativerecoveryscreen(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    free_or_stop(callback_objects<NativeRecoveryScreen>(), handle, "NativeRecoveryScreen");
}
uint64_t vault_platform_fn_clone_nativeclipboard(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    return clone_or_stop(callback_objects<NativeClipboard>(), handle, "NativeClipboard");
}
void vault_platform_fn_free_nativeclipboard(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    free_or_stop(callback_objects<NativeClipboard>(), handle, "NativeClipboard");
}
uint64_t vault_platform_fn_clone_nativeinviteshare(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    return clone_or_stop(callback_objects<NativeInviteShare>(), handle, "NativeInviteShare");
}
void vault_platform_fn_free_nativeinviteshare(uint64_t handle, CallStatus*) VAULT_PLATFORM_NOEXCEPT {
    free_or_stop(callback_objects<NativeInviteShare>(), handle, "NativeInviteShare");
}

void vault_platform_fn_init_callback_vtable_platformstore(const PlatformStoreCallbackTable* table)
    VAULT_PLATFORM_NOEXCEPT {
    // Only the pointer is kept, not a copy, so the host's table must stay valid for as long as
    // proxies may call it; a later registration replaces it.
    register_table(table);
}
void vault_platform_fn_init_callback_vtable_nativerecoveryscreen(const NativeRecoveryScreenCallbackTable* table)
    VAULT_PLATFORM_NOEXCEPT {
    register_table(table);
}
void vault_platform_fn_init_callback_vtable_nativeclipboard(const NativeClipboardCallbackTable* table)
    VAULT_PLATFORM_NOEXCEPT {
    register_table(table);
}
void vault_platform_fn_init_callback_vtable_nativeinviteshare(const NativeInviteShareCallbackTable* table)
    VAULT_PLATFORM_NOEXCEPT {
    register_table(table);
}

// Expands to one exported function per entry of the checksum list, each returning its constant
// from that list.
#define VAULT_DEFINE_CHECKSUM(name, value) \
    uint16_t name(void) VAULT_PLATFORM_NOEXCEPT { return value; }
VAULT_PLATFORM_CHECKSUMS(VAULT_DEFINE_CHECKSUM)
#undef VAULT_DEFINE_CHECKSUM

}  // extern "C"
