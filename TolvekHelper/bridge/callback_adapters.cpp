#include "TolvekHelper/bridge/callback_adapters.hpp"

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/bridge/records.hpp"

namespace tolvek {

HandleMap<PlatformStore>& platformStoreHandles() {
    static HandleMap<PlatformStore> map;
    return map;
}
HandleMap<NativeRecoveryScreen>& nativeRecoveryScreenHandles() {
    static HandleMap<NativeRecoveryScreen> map;
    return map;
}
HandleMap<NativeClipboard>& nativeClipboardHandles() {
    static HandleMap<NativeClipboard> map;
    return map;
}
HandleMap<NativeInviteShare>& nativeInviteShareHandles() {
    static HandleMap<NativeInviteShare> map;
    return map;
}

namespace {

// An argument buffer the core handed over: read once, or released unread
// when the call fails before reaching it.
class ArgBuffer {
public:
    explicit ArgBuffer(CallBuffer buffer) : buffer_(buffer) {}
    ~ArgBuffer() {
        if (live_) free_call_buffer(buffer_);
    }
    ArgBuffer(const ArgBuffer&) = delete;
    ArgBuffer& operator=(const ArgBuffer&) = delete;

    CallBuffer take() {
        live_ = false;
        return buffer_;
    }

private:
    CallBuffer buffer_;
    bool live_ = true;
};

std::string text_arg(ArgBuffer& arg) { return StringCodec::lift(arg.take()); }

// Secret text (the recovery code's visual form, a copied field), in wiped
// memory for the call.
WipedString secret_text_arg(ArgBuffer& arg) { return Codec<WipedString>::lift(arg.take()); }

// A byte string in the wire format into wiped memory: the account key, the
// device key and the pending-device blob cross here.
WipedBytes secret_bytes_arg(ArgBuffer& arg) {
    const CallBuffer buffer = arg.take();
    detail::BufferReturn give_back{buffer};
    ByteCursor cursor(detail::lift_view(buffer));
    auto value = cursor.readBytes<WipedBytes>(cursor.readInt<std::int32_t>());
    if (cursor.remaining() != 0) throw BridgeInternalError(BridgeInternalError::incompleteData);
    return value;
}

void check(HostStatus status) {
    if (!status) throw std::move(status.error());
}
template <typename T>
T check(HostResult<T> result) {
    if (!result) throw std::move(result.error());
    return std::move(*result);
}

CallBuffer text_buffer(std::string_view text) {
    return make_call_buffer({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

template <typename Bytes>
CallBuffer optional_bytes_buffer(const std::optional<Bytes>& value) {
    ByteWriter writer;  // wiped when released
    writer.writeInt(static_cast<std::uint8_t>(value ? 1 : 0));
    if (value) {
        writer.writeCount(value->size());
        writer.writeBytes({value->data(), value->size()});
    }
    return make_call_buffer(writer.bytes());
}

void fail(CallStatus* status, std::int8_t code, CallBuffer message) {
    status->code = code;
    status->error_buffer = message;
}

// Runs one operation slot: the object under `handle`, then `body`, with
// every failure turned into the status. No exception leaves it.
template <typename T, typename Body>
void run_slot(HandleMap<T>& map, std::uint64_t handle, CallStatus* status, Body&& body) noexcept {
    try {
        std::shared_ptr<T> obj = map.get(handle);
        body(*obj);
    } catch (const PlatformError& e) {
        fail(status, VAULT_CALL_ERROR, PlatformErrorCodec::lower(e));
    } catch (const std::exception& e) {
        fail(status, VAULT_CALL_UNEXPECTED, text_buffer(e.what()));
    } catch (...) {
        fail(status, VAULT_CALL_UNEXPECTED, text_buffer("a host callback failed"));
    }
}

template <typename T>
void free_slot(HandleMap<T>& map, const char* interface, std::uint64_t handle) noexcept {
    std::shared_ptr<T> obj;
    try {
        obj = map.remove(handle);
    } catch (...) {
        std::fprintf(stderr, "tolvek-helper: %s handle %" PRIu64 " was missing on release\n", interface, handle);
        return;
    }
    obj.reset();  // the host object may end here, outside the map's lock
}

template <typename T>
std::uint64_t clone_slot(HandleMap<T>& map, const char* interface, std::uint64_t handle) noexcept {
    try {
        return map.clone(handle);
    } catch (...) {
        bridge_stop(std::string(interface) + " handle was missing on duplication");
    }
}

// ---- PlatformStore ------------------------------------------------------------

HandleMap<PlatformStore>& store() { return platformStoreHandles(); }

void store_free(std::uint64_t h) noexcept { free_slot(store(), "PlatformStore", h); }
std::uint64_t store_clone(std::uint64_t h) noexcept { return clone_slot(store(), "PlatformStore", h); }

void store_has_cc(std::uint64_t h, CallBuffer user_id, std::int8_t* result, CallStatus* status) noexcept {
    ArgBuffer a0(user_id);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        *result = check(s.hasCc(uid)) ? 1 : 0;
    });
}
void store_store_cc(std::uint64_t h, CallBuffer user_id, CallBuffer cc, std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(user_id), a1(cc);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        auto key = secret_bytes_arg(a1);
        check(s.storeCc(uid, std::move(key)));
    });
}
void store_load_cc(std::uint64_t h, CallBuffer user_id, CallBuffer reason, CallBuffer* result, CallStatus* status) noexcept {
    ArgBuffer a0(user_id), a1(reason);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        const auto why = text_arg(a1);
        *result = optional_bytes_buffer(check(s.loadCc(uid, why)));
    });
}
void store_delete_cc(std::uint64_t h, CallBuffer user_id, std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(user_id);
    run_slot(store(), h, status, [&](PlatformStore& s) { check(s.deleteCc(text_arg(a0))); });
}
void store_store_dk(std::uint64_t h, CallBuffer user_id, CallBuffer dk, std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(user_id), a1(dk);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        auto key = secret_bytes_arg(a1);
        check(s.storeDk(uid, std::move(key)));
    });
}
void store_load_dk(std::uint64_t h, CallBuffer user_id, CallBuffer reason, CallBuffer* result, CallStatus* status) noexcept {
    ArgBuffer a0(user_id), a1(reason);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        const auto why = text_arg(a1);
        *result = optional_bytes_buffer(check(s.loadDk(uid, why)));
    });
}
void store_delete_dk(std::uint64_t h, CallBuffer user_id, std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(user_id);
    run_slot(store(), h, status, [&](PlatformStore& s) { check(s.deleteDk(text_arg(a0))); });
}
void store_store_pending_device(std::uint64_t h, CallBuffer user_id, CallBuffer device_id, CallBuffer blob,
                                std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(user_id), a1(device_id), a2(blob);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        const auto did = text_arg(a1);
        auto record = secret_bytes_arg(a2);
        check(s.storePendingDevice(uid, did, std::move(record)));
    });
}
void store_load_pending_device(std::uint64_t h, CallBuffer user_id, CallBuffer device_id, CallBuffer* result,
                               CallStatus* status) noexcept {
    ArgBuffer a0(user_id), a1(device_id);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        const auto did = text_arg(a1);
        *result = optional_bytes_buffer(check(s.loadPendingDevice(uid, did)));
    });
}
void store_delete_pending_device(std::uint64_t h, CallBuffer user_id, CallBuffer device_id, std::uint8_t*,
                                 CallStatus* status) noexcept {
    ArgBuffer a0(user_id), a1(device_id);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        const auto did = text_arg(a1);
        check(s.deletePendingDevice(uid, did));
    });
}
void store_store_local_state(std::uint64_t h, CallBuffer user_id, std::uint8_t kind, CallBuffer envelope,
                             std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(user_id), a2(envelope);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        auto sealed = Codec<Bytes>::lift(a2.take());
        check(s.storeLocalState(uid, kind, std::move(sealed)));
    });
}
void store_load_local_state(std::uint64_t h, CallBuffer user_id, std::uint8_t kind, CallBuffer* result,
                            CallStatus* status) noexcept {
    ArgBuffer a0(user_id);
    run_slot(store(), h, status, [&](PlatformStore& s) {
        const auto uid = text_arg(a0);
        *result = optional_bytes_buffer(check(s.loadLocalState(uid, kind)));
    });
}
void store_delete_local_state(std::uint64_t h, CallBuffer user_id, std::uint8_t kind, std::uint8_t*,
                              CallStatus* status) noexcept {
    ArgBuffer a0(user_id);
    run_slot(store(), h, status, [&](PlatformStore& s) { check(s.deleteLocalState(text_arg(a0), kind)); });
}
void store_clear_temp(std::uint64_t h, std::uint8_t*, CallStatus* status) noexcept {
    run_slot(store(), h, status, [&](PlatformStore& s) { check(s.clearTemp()); });
}
void store_authenticate(std::uint64_t h, CallBuffer reason, std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(reason);
    run_slot(store(), h, status, [&](PlatformStore& s) { check(s.authenticate(text_arg(a0))); });
}

// ---- NativeRecoveryScreen -------------------------------------------------------

HandleMap<NativeRecoveryScreen>& screens() { return nativeRecoveryScreenHandles(); }

void screen_free(std::uint64_t h) noexcept { free_slot(screens(), "NativeRecoveryScreen", h); }
std::uint64_t screen_clone(std::uint64_t h) noexcept { return clone_slot(screens(), "NativeRecoveryScreen", h); }

void screen_show(std::uint64_t h, CallBuffer visual, std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(visual);
    run_slot(screens(), h, status, [&](NativeRecoveryScreen& s) {
        check(s.show(secret_text_arg(a0)));
    });
}
void screen_ask_symbols(std::uint64_t h, CallBuffer positions, CallBuffer* result, CallStatus* status) noexcept {
    ArgBuffer a0(positions);
    run_slot(screens(), h, status, [&](NativeRecoveryScreen& s) {
        auto asked = Codec<std::vector<std::uint32_t>>::lift(a0.take());
        const auto typed = check(s.askSymbols(std::move(asked)));
        *result = text_buffer(typed.view());
    });
}
void screen_read(std::uint64_t h, CallBuffer* result, CallStatus* status) noexcept {
    run_slot(screens(), h, status, [&](NativeRecoveryScreen& s) {
        const auto typed = check(s.read());
        *result = text_buffer(typed.view());
    });
}
void screen_dismiss(std::uint64_t h, std::uint8_t*, CallStatus* status) noexcept {
    run_slot(screens(), h, status, [&](NativeRecoveryScreen& s) { s.dismiss(); });
}

// ---- NativeClipboard and NativeInviteShare ------------------------------------------

HandleMap<NativeClipboard>& clipboards() { return nativeClipboardHandles(); }

void clipboard_free(std::uint64_t h) noexcept { free_slot(clipboards(), "NativeClipboard", h); }
std::uint64_t clipboard_clone(std::uint64_t h) noexcept { return clone_slot(clipboards(), "NativeClipboard", h); }
void clipboard_copy(std::uint64_t h, CallBuffer value, std::uint32_t ttl_seconds, std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(value);
    run_slot(clipboards(), h, status, [&](NativeClipboard& c) {
        // A copied field may be a secret of a document.
        check(c.copy(secret_text_arg(a0), ttl_seconds));
    });
}

HandleMap<NativeInviteShare>& shares() { return nativeInviteShareHandles(); }

void share_free(std::uint64_t h) noexcept { free_slot(shares(), "NativeInviteShare", h); }
std::uint64_t share_clone(std::uint64_t h) noexcept { return clone_slot(shares(), "NativeInviteShare", h); }
void share_present(std::uint64_t h, CallBuffer url, std::uint8_t*, CallStatus* status) noexcept {
    ArgBuffer a0(url);
    run_slot(shares(), h, status, [&](NativeInviteShare& s) { check(s.present(text_arg(a0))); });
}

}  // namespace

const PlatformStoreCallbackTable& platformStoreCallbackTable() {
    static const PlatformStoreCallbackTable table{
        &store_free,          &store_clone,          &store_has_cc,
        &store_store_cc,      &store_load_cc,        &store_delete_cc,
        &store_store_dk,      &store_load_dk,        &store_delete_dk,
        &store_store_pending_device, &store_load_pending_device, &store_delete_pending_device,
        &store_store_local_state, &store_load_local_state, &store_delete_local_state,
        &store_clear_temp,    &store_authenticate,
    };
    return table;
}

const NativeRecoveryScreenCallbackTable& nativeRecoveryScreenCallbackTable() {
    static const NativeRecoveryScreenCallbackTable table{
        &screen_free, &screen_clone, &screen_show, &screen_ask_symbols, &screen_read, &screen_dismiss,
    };
    return table;
}

const NativeClipboardCallbackTable& nativeClipboardCallbackTable() {
    static const NativeClipboardCallbackTable table{&clipboard_free, &clipboard_clone, &clipboard_copy};
    return table;
}

const NativeInviteShareCallbackTable& nativeInviteShareCallbackTable() {
    static const NativeInviteShareCallbackTable table{&share_free, &share_clone, &share_present};
    return table;
}

void register_callback_tables() {
    vault_platform_fn_init_callback_vtable_nativeclipboard(&nativeClipboardCallbackTable());
    vault_platform_fn_init_callback_vtable_nativeinviteshare(&nativeInviteShareCallbackTable());
    vault_platform_fn_init_callback_vtable_nativerecoveryscreen(&nativeRecoveryScreenCallbackTable());
    vault_platform_fn_init_callback_vtable_platformstore(&platformStoreCallbackTable());
}

}  // namespace tolvek
