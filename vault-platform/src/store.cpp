/*
 * Forwards the core's store requests to the host's PlatformStore, turning each 16-byte id into its
 * lower-case text with `uuid::format` and moving each secret buffer into the callee. The wrappers
 * pass the host's result back unchanged, so any PlatformError reaches the caller as the host
 * reported it.
 */
#include "vault-platform/src/store.hpp"

namespace vault_platform {

PResult<std::optional<SecureBuf>> StoreOps::load_cc(const vault_core::Id& user, std::string_view reason) {
    return store_.load_cc(uuid::format(user), reason);
}

PResult<std::optional<SecureBuf>> StoreOps::load_dk(const vault_core::Id& user, std::string_view reason) {
    return store_.load_dk(uuid::format(user), reason);
}

PStatus StoreOps::store_cc(const vault_core::Id& user, SecureBuf cc) {
    return store_.store_cc(uuid::format(user), std::move(cc));
}

PStatus StoreOps::store_dk(const vault_core::Id& user, SecureBuf dk) {
    return store_.store_dk(uuid::format(user), std::move(dk));
}

PResult<std::optional<SecureBuf>> StoreOps::load_pending(const vault_core::Id& user, const vault_core::Id& device) {
    return store_.load_pending_device(uuid::format(user), uuid::format(device));
}

PStatus StoreOps::store_pending(const vault_core::Id& user, const vault_core::Id& device, SecureBuf blob) {
    return store_.store_pending_device(uuid::format(user), uuid::format(device), std::move(blob));
}

PStatus StoreOps::delete_pending(const vault_core::Id& user, const vault_core::Id& device) {
    return store_.delete_pending_device(uuid::format(user), uuid::format(device));
}

PStatus StoreOps::wipe_user(const vault_core::Id& user) {
    // Formatted once and reused for every call below, so each deletion addresses the same user
    // text.
    const std::string text = uuid::format(user);
    // Steps already done stay done when a later one fails: a failure at the DK leaves the CC
    // deleted.
    if (auto r = store_.delete_cc(text); !r) return r;
    if (auto r = store_.delete_dk(text); !r) return r;
    for (std::uint8_t kind = 1; kind <= 7; ++kind) {
        if (auto r = store_.delete_local_state(text, kind); !r) return r;
    }
    // The status of clearing the temporary files is the status of the whole wipe.
    return store_.clear_temp();
}

}  // namespace vault_platform
