/*
 * Turns each call on a host callback interface into one synchronous call through the function
 * table the host registered, and maps callback handles to objects. A proxy looks up its table on
 * every call, lowers its arguments into call buffers, and runs the slot through call_none,
 * call_bool or call_buffer. Each of these checks that no core mutex is held, presets a status and
 * lifts the result into a PStatus or PResult. A decodable host PlatformError passes through; any
 * other failure or malformed answer becomes the unavailable error. Odd handles become proxies that
 * free the host object in their destructor, and even handles resolve through per-interface handle
 * tables.
 */
#include "vault-platform/src/ffi/proxies.hpp"

#include <atomic>
#include <new>
#include <string>
#include <utility>

#include "vault-core/src/error.hpp"
#include "vault-platform/src/core_mutex.hpp"
#include "vault-platform/src/wire_records.hpp"

namespace vault_platform::ffi {

namespace {

// One slot per interface, null until the host registers its table; it is stored with release order
// and read with acquire, so the table's function pointers are seen fully written.
std::atomic<const PlatformStoreCallbackTable*> store_table{nullptr};
std::atomic<const NativeRecoveryScreenCallbackTable*> screen_table{nullptr};
std::atomic<const NativeClipboardCallbackTable*> clipboard_table{nullptr};
std::atomic<const NativeInviteShareCallbackTable*> share_table{nullptr};

template <typename T>
const T& table_of(const std::atomic<const T*>& slot, const char* interface_name) {
    const T* t = slot.load(std::memory_order_acquire);
    // A proxy used before its table was registered has nothing to call, so it is handled as a
    // broken invariant rather than dereferencing null.
    if (t == nullptr) vault_core::invariant_failure(std::string("callback table not set: ") + interface_name);
    return *t;
}

const PlatformStoreCallbackTable& store() { return table_of(store_table, "PlatformStore"); }
const NativeRecoveryScreenCallbackTable& screen() { return table_of(screen_table, "NativeRecoveryScreen"); }
const NativeClipboardCallbackTable& clipboard() { return table_of(clipboard_table, "NativeClipboard"); }
const NativeInviteShareCallbackTable& share() { return table_of(share_table, "NativeInviteShare"); }

// The host may block on the user for minutes and may call the core again:
// a core mutex held here would stall or deadlock every other operation.
void no_core_mutex_held() {
    // Any nonzero count of core mutexes held by this thread fails, whichever mutex it is.
    if (CoreMutex::held_on_this_thread() != 0) vault_core::invariant_failure("host callback under a core mutex");
}

// Code 0 and an empty error buffer, so lift_status has nothing to release when the host writes no
// buffer.
CallStatus preset_status() { return CallStatus{0, CallBuffer{0, 0, nullptr}}; }

// Stands for every failure that is not a decodable host error: another status code, an undecodable
// error, or an answer of the wrong shape.
PlatformError unavailable() { return PlatformError(VaultError::KeystoreUnavailable, "secure store nativo"); }

// The status of a finished slot call; its error buffer is released here.
PStatus lift_status(CallStatus& st) {
    // Swapped into an owner first, so the host's error buffer is released on every return and the
    // status no longer refers to it.
    wire::OwnedBuffer err(std::exchange(st.error_buffer, CallBuffer{0, 0, nullptr}));
    if (st.code == VAULT_CALL_SUCCESS) return {};
    if (st.code == VAULT_CALL_ERROR) {
        // Only VAULT_CALL_ERROR carries a PlatformError; if its bytes fail to decode, it falls
        // through to the unavailable error, as every other non-success code does.
        auto e = wire::lift_bytes<PlatformError>(err.bytes());
        if (e) return std::unexpected(std::move(*e));
    }
    return std::unexpected(unavailable());
}

// One slot call per shape of result. `call(result_slot, status)` runs the
// slot with the arguments already lowered.
template <typename Call>
PStatus call_none(Call&& call) {
    no_core_mutex_held();
    CallStatus st = preset_status();
    std::uint8_t slot = 0;
    // The slot of a unit result carries nothing; only the status is read.
    call(&slot, &st);
    return lift_status(st);
}

template <typename Call>
PResult<bool> call_bool(Call&& call) {
    no_core_mutex_held();
    CallStatus st = preset_status();
    std::int8_t slot = 0;
    call(&slot, &st);
    auto s = lift_status(st);
    if (!s) return std::unexpected(std::move(s.error()));
    // The host must answer exactly 0 or 1: an answer of 2 with a success status still becomes the
    // unavailable error.
    if (slot == 0) return false;
    if (slot == 1) return true;
    return std::unexpected(unavailable());
}

template <typename Call>
PResult<wire::OwnedBuffer> call_buffer(Call&& call) {
    no_core_mutex_held();
    CallStatus st = preset_status();
    CallBuffer slot{0, 0, nullptr};
    call(&slot, &st);
    wire::OwnedBuffer out(slot);  // released whatever the status says
    auto s = lift_status(st);
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
}

CallBuffer text_arg(std::string_view s) { return wire::lower_text(s); }

// Unlike text_arg, the bytes are written as one encoded byte string through a Writer, not passed
// raw.
CallBuffer bytes_arg(std::span<const std::uint8_t> b) {
    wire::Writer w;
    w.bytes(b);
    return w.into_call_buffer();
}

// Optional secret bytes: a tag, then for 1 a byte string, nothing after.
PResult<std::optional<SecureBuf>> lift_optional_secret(const PResult<wire::OwnedBuffer>& answer) {
    // A host error passes through unchanged; every shape error below becomes the unavailable
    // error.
    if (!answer) return std::unexpected(answer.error());
    auto bytes = answer->bytes();
    wire::Reader r(bytes);
    auto tag = r.tag();
    if (!tag) return std::unexpected(unavailable());
    if (!*tag) {
        // Tag 0 means absent, and any byte after it makes the whole answer malformed.
        if (r.remaining() != 0) return std::unexpected(unavailable());
        return std::optional<SecureBuf>();
    }
    auto n = r.count();
    // The count must cover exactly what is left: with a count of 32 and 32 bytes remaining, the
    // secret is the last 32 bytes of the answer; 31 or 33 remaining is refused.
    if (!n || r.remaining() != *n) return std::unexpected(unavailable());
    // The secret is copied into a SecureBuf before the answer buffer, owned by the caller's
    // temporary, is released.
    return std::optional<SecureBuf>(SecureBuf::from_bytes(bytes.subspan(bytes.size() - *n)));
}

PResult<SecureText> lift_secret_text(const PResult<wire::OwnedBuffer>& answer) {
    if (!answer) return std::unexpected(answer.error());
    auto b = answer->bytes();
    // Unlike optional secrets, the whole answer buffer is the text, with no tag or length.
    return SecureText::from_text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

// Each overload fills the slot of its own interface; proxies load the slot on every call, so a
// registration is seen by calls made after it.
void register_table(const PlatformStoreCallbackTable* t) { store_table.store(t, std::memory_order_release); }
void register_table(const NativeRecoveryScreenCallbackTable* t) { screen_table.store(t, std::memory_order_release); }
void register_table(const NativeClipboardCallbackTable* t) { clipboard_table.store(t, std::memory_order_release); }
void register_table(const NativeInviteShareCallbackTable* t) { share_table.store(t, std::memory_order_release); }

template <typename I>
HandleTable<I>& callback_objects() {
    // One table per interface type, built on first use; the explicit instantiations below provide
    // the four kinds that other files link against.
    static HandleTable<I> table;
    return table;
}
template HandleTable<PlatformStore>& callback_objects<PlatformStore>();
template HandleTable<NativeRecoveryScreen>& callback_objects<NativeRecoveryScreen>();
template HandleTable<NativeClipboard>& callback_objects<NativeClipboard>();
template HandleTable<NativeInviteShare>& callback_objects<NativeInviteShare>();

// Maps each interface to the proxy type that take_callback builds for an odd host handle.
template <typename I>
struct ProxyOf;
template <>
struct ProxyOf<PlatformStore> {
    using type = PlatformStoreProxy;
};
template <>
struct ProxyOf<NativeRecoveryScreen> {
    using type = NativeRecoveryScreenProxy;
};
template <>
struct ProxyOf<NativeClipboard> {
    using type = NativeClipboardProxy;
};
template <>
struct ProxyOf<NativeInviteShare> {
    using type = NativeInviteShareProxy;
};

template <typename I>
std::shared_ptr<I> take_callback(std::uint64_t handle) noexcept {
    // An even id is core-held, and taking it consumes that table's reference; 0 and any id never
    // issued yield null. An odd id is a host object.
    if (handle % 2 == 0) return callback_objects<I>().take(handle);
    try {
        // The proxy now owns the host handle and frees it once, in its destructor, when its last
        // shared_ptr goes.
        return std::make_shared<typename ProxyOf<I>::type>(handle);
    } catch (const std::bad_alloc&) {
        // Allocation is the one failure the noexcept signature cannot pass on, so it is handled as
        // a broken invariant.
        vault_core::invariant_failure("callback proxy: out of memory");
    }
}
template std::shared_ptr<PlatformStore> take_callback<PlatformStore>(std::uint64_t) noexcept;
template std::shared_ptr<NativeRecoveryScreen> take_callback<NativeRecoveryScreen>(std::uint64_t) noexcept;
template std::shared_ptr<NativeClipboard> take_callback<NativeClipboard>(std::uint64_t) noexcept;
template std::shared_ptr<NativeInviteShare> take_callback<NativeInviteShare>(std::uint64_t) noexcept;

// ---- PlatformStore ---------------------------------------------------------------

PlatformStoreProxy::~PlatformStoreProxy() { store().free(handle_); }
// Asks the host for a second handle to the same object. The proxy keeps its own handle, so each
// handle must be freed separately.
std::uint64_t PlatformStoreProxy::foreign_handle() const { return store().clone(handle_); }

PResult<bool> PlatformStoreProxy::has_cc(std::string_view user_id) {
    return call_bool([&](std::int8_t* r, CallStatus* st) { store().has_cc(handle_, text_arg(user_id), r, st); });
}
PStatus PlatformStoreProxy::store_cc(std::string_view user_id, SecureBuf cc) {
    return call_none([&](std::uint8_t* r, CallStatus* st) {
        // The key bytes go as an encoded byte string, while the user id goes as text.
        store().store_cc(handle_, text_arg(user_id), bytes_arg(cc.bytes()), r, st);
    });
}
PResult<std::optional<SecureBuf>> PlatformStoreProxy::load_cc(std::string_view user_id, std::string_view reason) {
    // Three layers: the slot call, the status lift in call_buffer, then the tag-and-count decode
    // of the optional secret.
    return lift_optional_secret(call_buffer([&](CallBuffer* r, CallStatus* st) {
        store().load_cc(handle_, text_arg(user_id), text_arg(reason), r, st);
    }));
}
PStatus PlatformStoreProxy::delete_cc(std::string_view user_id) {
    return call_none([&](std::uint8_t* r, CallStatus* st) { store().delete_cc(handle_, text_arg(user_id), r, st); });
}
PStatus PlatformStoreProxy::store_dk(std::string_view user_id, SecureBuf dk) {
    return call_none([&](std::uint8_t* r, CallStatus* st) {
        store().store_dk(handle_, text_arg(user_id), bytes_arg(dk.bytes()), r, st);
    });
}
PResult<std::optional<SecureBuf>> PlatformStoreProxy::load_dk(std::string_view user_id, std::string_view reason) {
    return lift_optional_secret(call_buffer([&](CallBuffer* r, CallStatus* st) {
        store().load_dk(handle_, text_arg(user_id), text_arg(reason), r, st);
    }));
}
PStatus PlatformStoreProxy::delete_dk(std::string_view user_id) {
    return call_none([&](std::uint8_t* r, CallStatus* st) { store().delete_dk(handle_, text_arg(user_id), r, st); });
}
PStatus PlatformStoreProxy::store_pending_device(std::string_view user_id, std::string_view device_id,
                                                 SecureBuf blob) {
    return call_none([&](std::uint8_t* r, CallStatus* st) {
        store().store_pending_device(handle_, text_arg(user_id), text_arg(device_id), bytes_arg(blob.bytes()), r, st);
    });
}
PResult<std::optional<SecureBuf>> PlatformStoreProxy::load_pending_device(std::string_view user_id,
                                                                          std::string_view device_id) {
    return lift_optional_secret(call_buffer([&](CallBuffer* r, CallStatus* st) {
        store().load_pending_device(handle_, text_arg(user_id), text_arg(device_id), r, st);
    }));
}
PStatus PlatformStoreProxy::delete_pending_device(std::string_view user_id, std::string_view device_id) {
    return call_none([&](std::uint8_t* r, CallStatus* st) {
        store().delete_pending_device(handle_, text_arg(user_id), text_arg(device_id), r, st);
    });
}
PStatus PlatformStoreProxy::store_local_state(std::string_view user_id, std::uint8_t kind,
                                              std::vector<std::uint8_t> envelope) {
    return call_none([&](std::uint8_t* r, CallStatus* st) {
        // kind passes as a plain byte without lowering, while the envelope goes as an encoded byte
        // string.
        store().store_local_state(handle_, text_arg(user_id), kind, bytes_arg(envelope), r, st);
    });
}
PResult<std::optional<std::vector<std::uint8_t>>> PlatformStoreProxy::load_local_state(std::string_view user_id,
                                                                                       std::uint8_t kind) {
    auto answer = call_buffer([&](CallBuffer* r, CallStatus* st) {
        store().load_local_state(handle_, text_arg(user_id), kind, r, st);
    });
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Decoded as an optional byte string rather than through lift_optional_secret, so the bytes
    // land in an ordinary vector; any decode failure becomes the unavailable error.
    auto v = wire::lift_bytes<std::optional<Bytes>>(answer->bytes());
    if (!v) return std::unexpected(unavailable());
    return std::move(*v);
}
PStatus PlatformStoreProxy::delete_local_state(std::string_view user_id, std::uint8_t kind) {
    return call_none([&](std::uint8_t* r, CallStatus* st) {
        store().delete_local_state(handle_, text_arg(user_id), kind, r, st);
    });
}
PStatus PlatformStoreProxy::clear_temp() {
    return call_none([&](std::uint8_t* r, CallStatus* st) { store().clear_temp(handle_, r, st); });
}
PStatus PlatformStoreProxy::authenticate(std::string_view reason) {
    // Like every slot call, this runs only when no core mutex is held on this thread.
    return call_none([&](std::uint8_t* r, CallStatus* st) { store().authenticate(handle_, text_arg(reason), r, st); });
}

// ---- NativeRecoveryScreen ----------------------------------------------------------

NativeRecoveryScreenProxy::~NativeRecoveryScreenProxy() { screen().free(handle_); }
std::uint64_t NativeRecoveryScreenProxy::foreign_handle() const { return screen().clone(handle_); }

PStatus NativeRecoveryScreenProxy::show(std::string_view visual) {
    return call_none([&](std::uint8_t* r, CallStatus* st) { screen().show(handle_, text_arg(visual), r, st); });
}
PResult<SecureText> NativeRecoveryScreenProxy::ask_symbols(std::vector<std::uint32_t> positions) {
    return lift_secret_text(call_buffer([&](CallBuffer* r, CallStatus* st) {
        // Positions are lowered as an encoded list, and the whole answer is taken as secret text.
        screen().ask_symbols(handle_, wire::lower(positions), r, st);
    }));
}
PResult<SecureText> NativeRecoveryScreenProxy::read() {
    return lift_secret_text(call_buffer([&](CallBuffer* r, CallStatus* st) { screen().read(handle_, r, st); }));
}
void NativeRecoveryScreenProxy::dismiss() {
    // dismiss returns nothing, so it cannot use call_none; it repeats the same steps and stops on
    // any failure.
    no_core_mutex_held();
    CallStatus st = preset_status();
    std::uint8_t slot = 0;
    screen().dismiss(handle_, &slot, &st);
    // Owned before the checks, so the buffer's bytes stay readable for the failure message below.
    wire::OwnedBuffer err(std::exchange(st.error_buffer, CallBuffer{0, 0, nullptr}));
    if (st.code == VAULT_CALL_SUCCESS) return;
    // Closing the screen declares no error: one reported is a broken contract.
    if (st.code == VAULT_CALL_ERROR) vault_core::invariant_failure("Callback interface method returned unexpected error");
    // For codes other than VAULT_CALL_ERROR, the host's error buffer is read as raw text into the
    // message.
    auto b = err.bytes();
    vault_core::invariant_failure("Callback interface failure: " +
                                  std::string(reinterpret_cast<const char*>(b.data()), b.size()));
}

// ---- NativeClipboard, NativeInviteShare --------------------------------------------

NativeClipboardProxy::~NativeClipboardProxy() { clipboard().free(handle_); }
std::uint64_t NativeClipboardProxy::foreign_handle() const { return clipboard().clone(handle_); }

PStatus NativeClipboardProxy::copy(std::string_view value, std::uint32_t ttl_seconds) {
    // ttl_seconds passes unchanged as a u32; no limit is applied to it here.
    return call_none(
        [&](std::uint8_t* r, CallStatus* st) { clipboard().copy(handle_, text_arg(value), ttl_seconds, r, st); });
}

NativeInviteShareProxy::~NativeInviteShareProxy() { share().free(handle_); }
std::uint64_t NativeInviteShareProxy::foreign_handle() const { return share().clone(handle_); }

PStatus NativeInviteShareProxy::present(std::string_view url) {
    return call_none([&](std::uint8_t* r, CallStatus* st) { share().present(handle_, text_arg(url), r, st); });
}

}  // namespace vault_platform::ffi
