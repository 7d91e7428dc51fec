#pragma once
// The host's side of the core's callback interfaces: a handle map per
// interface (host objects the core may call, under odd handles), the four
// callback tables whose slots the core calls with such a handle, and the
// codecs that turn a callback object into a handle and back.

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "TolvekHelper/bridge/callback_mirrors.hpp"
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

// A callback object crossing the boundary as a handle. Lowering a host object
// inserts it into the interface's map under a new odd handle, which keeps it
// alive until the core frees it; lowering a mirror duplicates its core handle
// through the mirror's own cloneHandle(), so the core gets a reference of
// its own object and no map changes. Lifting an even handle adopts it into a
// new mirror; an odd one takes the host object back out of the map (an
// unknown one throws unexpectedStaleHandle).
template <typename I>
struct CallbackCodec {
    using Mirror = typename MirrorOf<I>::type;

    static std::uint64_t lower(std::shared_ptr<I> obj) {
        if (auto* mirror = dynamic_cast<Mirror*>(obj.get())) return mirror->cloneHandle();
        return handle_map_of<I>().insert(std::move(obj));
    }
    // 8 bytes, big-endian.
    static void write(std::shared_ptr<I> obj, ByteWriter& writer) { writer.writeInt(lower(std::move(obj))); }
    static std::shared_ptr<I> lift(std::uint64_t handle) {
        if (handle % 2 == 0) return std::make_shared<Mirror>(typename Mirror::UnsafeFromHandle{}, handle);
        return handle_map_of<I>().remove(handle);
    }
    static std::shared_ptr<I> read(ByteCursor& cursor) { return lift(cursor.readInt<std::uint64_t>()); }
};

using PlatformStoreCodec = CallbackCodec<PlatformStore>;
using NativeRecoveryScreenCodec = CallbackCodec<NativeRecoveryScreen>;
using NativeClipboardCodec = CallbackCodec<NativeClipboard>;
using NativeInviteShareCodec = CallbackCodec<NativeInviteShare>;

// The tables the core calls; built once, never changed or freed.
const PlatformStoreCallbackTable& platformStoreCallbackTable();
const NativeRecoveryScreenCallbackTable& nativeRecoveryScreenCallbackTable();
const NativeClipboardCallbackTable& nativeClipboardCallbackTable();
const NativeInviteShareCallbackTable& nativeInviteShareCallbackTable();

// Registers the four tables with the core, in the order clipboard, share
// sheet, recovery screen, store. Only the contract check calls it.
void register_callback_tables();

}  // namespace tolvek
