#pragma once
// The host's side of the core's callback interfaces: a handle map per
// interface (host objects the core may call, under odd handles), the four
// callback tables whose slots the core calls with such a handle, and the
// lowering of a host object into a handle for the proxy.

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "TolvekHelper/bridge/callbacks.hpp"
#include "TolvekHelper/bridge/codec.hpp"

namespace tolvek {

// Host objects by handle. Handles are odd (1, 3, 5, ...) so that they never
// meet the core's own, even ones; one object may stand under several
// handles. The lock guards only the map and the counter: no host call and no
// release of a host object runs under it.
template <typename T>
class HandleMap {
public:
    std::uint64_t insert(std::shared_ptr<T> obj) {
        if (obj == nullptr) bridge_stop("a null host object handed to the core");
        std::lock_guard<std::mutex> guard(lock_);
        return issue(std::move(obj));
    }
    // Throws unexpectedStaleHandle for a handle not in the map.
    std::shared_ptr<T> get(std::uint64_t handle) {
        std::lock_guard<std::mutex> guard(lock_);
        return find(handle)->second;
    }
    std::uint64_t clone(std::uint64_t handle) {
        std::lock_guard<std::mutex> guard(lock_);
        return issue(find(handle)->second);
    }
    // The caller drops the returned reference, outside the lock.
    std::shared_ptr<T> remove(std::uint64_t handle) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = find(handle);
        auto obj = std::move(it->second);
        map_.erase(it);
        return obj;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return map_.size();
    }

private:
    std::uint64_t issue(std::shared_ptr<T> obj) {
        if (current_ > std::numeric_limits<std::uint64_t>::max() - 2) bridge_stop("callback handles exhausted");
        const std::uint64_t handle = current_;
        current_ += 2;
        map_.emplace(handle, std::move(obj));
        return handle;
    }
    auto find(std::uint64_t handle) {
        auto it = map_.find(handle);
        if (it == map_.end()) throw BridgeInternalError(BridgeInternalError::unexpectedStaleHandle);
        return it;
    }

    std::mutex lock_;
    std::unordered_map<std::uint64_t, std::shared_ptr<T>> map_;
    std::uint64_t current_ = 1;
};

// One process-wide map per interface, made at first use.
HandleMap<PlatformStore>& platformStoreHandles();
HandleMap<NativeRecoveryScreen>& nativeRecoveryScreenHandles();
HandleMap<NativeClipboard>& nativeClipboardHandles();
HandleMap<NativeInviteShare>& nativeInviteShareHandles();

template <typename T>
HandleMap<T>& handle_map_of();
template <>
inline HandleMap<PlatformStore>& handle_map_of() {
    return platformStoreHandles();
}
template <>
inline HandleMap<NativeRecoveryScreen>& handle_map_of() {
    return nativeRecoveryScreenHandles();
}
template <>
inline HandleMap<NativeClipboard>& handle_map_of() {
    return nativeClipboardHandles();
}
template <>
inline HandleMap<NativeInviteShare>& handle_map_of() {
    return nativeInviteShareHandles();
}

// Lowering a host object for the core: a new odd handle under which the map
// keeps the object alive until the core frees it.
struct PlatformStoreCodec {
    static std::uint64_t lower(std::shared_ptr<PlatformStore> obj) { return platformStoreHandles().insert(std::move(obj)); }
};
struct NativeRecoveryScreenCodec {
    static std::uint64_t lower(std::shared_ptr<NativeRecoveryScreen> obj) {
        return nativeRecoveryScreenHandles().insert(std::move(obj));
    }
};
struct NativeClipboardCodec {
    static std::uint64_t lower(std::shared_ptr<NativeClipboard> obj) {
        return nativeClipboardHandles().insert(std::move(obj));
    }
};
struct NativeInviteShareCodec {
    static std::uint64_t lower(std::shared_ptr<NativeInviteShare> obj) {
        return nativeInviteShareHandles().insert(std::move(obj));
    }
};

// The tables the core calls; built once, never changed or freed.
const PlatformStoreCallbackTable& platformStoreCallbackTable();
const NativeRecoveryScreenCallbackTable& nativeRecoveryScreenCallbackTable();
const NativeClipboardCallbackTable& nativeClipboardCallbackTable();
const NativeInviteShareCallbackTable& nativeInviteShareCallbackTable();

// Registers the four tables with the core, in the order clipboard, share
// sheet, recovery screen, store. Only the contract check calls it.
void register_callback_tables();

}  // namespace tolvek
