#pragma once
// The host's proxy of the core object: one method per operation, each a thin
// synchronous call through the call runtime. It holds the core object's
// handle and nothing else; every rule lives in the core.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/bridge/callback_adapters.hpp"
#include "TolvekHelper/bridge/runtime.hpp"
#include "TolvekHelper/bridge/vault_platform_protocol.hpp"

namespace tolvek {

// A callback object lowered for a call, given back if the call is never
// made: a host object is taken back out of its map, a mirror's duplicated
// core reference is released (lifting the handle adopts it, dropping the
// lifted object lets it go).
template <typename T>
class PendingHandle {
public:
    explicit PendingHandle(std::uint64_t handle) : handle_(handle) {}
    ~PendingHandle() {
        if (armed_) {
            try {
                CallbackCodec<T>::lift(handle_);
            } catch (...) {
            }
        }
    }
    PendingHandle(const PendingHandle&) = delete;
    PendingHandle& operator=(const PendingHandle&) = delete;
    std::uint64_t release() noexcept {
        armed_ = false;
        return handle_;
    }

private:
    std::uint64_t handle_;
    bool armed_ = true;
};

class VaultPlatform : public VaultPlatformProtocol {
public:
    struct NoHandle {};
    struct UnsafeFromHandle {};

    // Creates the core object over the host's secure store and the folder of
    // its database and files. Throws the core's PlatformError (for example
    // "E_FS_WRITE") or BridgeInternalError.
    VaultPlatform(std::shared_ptr<PlatformStore> store, std::string_view dataDir);
    // Adopts a handle that already carries one reference for this proxy.
    VaultPlatform(UnsafeFromHandle, std::uint64_t handle) noexcept : handle_(handle) {}
    // A proxy without a core object; using it stops the process.
    explicit VaultPlatform(NoHandle) noexcept : handle_(0) {}
    ~VaultPlatform() override;

    VaultPlatform(const VaultPlatform&) = delete;
    VaultPlatform& operator=(const VaultPlatform&) = delete;

    // The handle with one more reference on the core object, for the callee.
    virtual std::uint64_t cloneHandle();
    std::uint64_t handle() const noexcept { return handle_; }

#include "TolvekHelper/bridge/vault_platform_ops.gen.inc"

private:
    std::uint64_t handle_;
};

// A proxy crosses the boundary as its handle (8 bytes big-endian in a value).
struct VaultPlatformCodec {
    static std::shared_ptr<VaultPlatform> lift(std::uint64_t handle) {
        return std::make_shared<VaultPlatform>(VaultPlatform::UnsafeFromHandle{}, handle);
    }
    static std::uint64_t lower(VaultPlatform& proxy) { return proxy.cloneHandle(); }
    static std::shared_ptr<VaultPlatform> read(ByteCursor& cursor) { return lift(cursor.readInt<std::uint64_t>()); }
    static void write(VaultPlatform& proxy, ByteWriter& writer) { writer.writeInt(lower(proxy)); }
};

}  // namespace tolvek
