#pragma once
// The core's side of the host's callback interfaces: the registration slot of
// each table, the proxies that turn a call on an interface into one
// synchronous slot call, and the handle rule for callback objects (odd: the
// host's object, wrapped in a new proxy; even: a core-held object).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vault-platform/interface/vault_platform.h"
#include "vault-platform/src/callbacks.hpp"
#include "vault-platform/src/ffi/handles.hpp"
#include "vault-platform/src/store.hpp"

namespace vault_platform::ffi {

void register_table(const PlatformStoreCallbackTable* table);
void register_table(const NativeRecoveryScreenCallbackTable* table);
void register_table(const NativeClipboardCallbackTable* table);
void register_table(const NativeInviteShareCallbackTable* table);

// Core-held callback objects, one table per interface.
template <typename I>
HandleTable<I>& callback_objects();

// The object behind a callback handle, consuming the handle's reference:
// odd, a new proxy that now owns the host handle; even, the core-held object
// (null when no such object is held).
template <typename I>
std::shared_ptr<I> take_callback(std::uint64_t handle) noexcept;

class PlatformStoreProxy final : public PlatformStore {
public:
    explicit PlatformStoreProxy(std::uint64_t handle) : handle_(handle) {}
    ~PlatformStoreProxy() override;
    PlatformStoreProxy(const PlatformStoreProxy&) = delete;
    PlatformStoreProxy& operator=(const PlatformStoreProxy&) = delete;

    PResult<bool> has_cc(std::string_view user_id) override;
    PStatus store_cc(std::string_view user_id, SecureBuf cc) override;
    PResult<std::optional<SecureBuf>> load_cc(std::string_view user_id, std::string_view reason) override;
    PStatus delete_cc(std::string_view user_id) override;
    PStatus store_dk(std::string_view user_id, SecureBuf dk) override;
    PResult<std::optional<SecureBuf>> load_dk(std::string_view user_id, std::string_view reason) override;
    PStatus delete_dk(std::string_view user_id) override;
    PStatus store_pending_device(std::string_view user_id, std::string_view device_id, SecureBuf blob) override;
    PResult<std::optional<SecureBuf>> load_pending_device(std::string_view user_id,
                                                          std::string_view device_id) override;
    PStatus delete_pending_device(std::string_view user_id, std::string_view device_id) override;
    PStatus store_local_state(std::string_view user_id, std::uint8_t kind, std::vector<std::uint8_t> envelope) override;
    PResult<std::optional<std::vector<std::uint8_t>>> load_local_state(std::string_view user_id,
                                                                       std::uint8_t kind) override;
    PStatus delete_local_state(std::string_view user_id, std::uint8_t kind) override;
    PStatus clear_temp() override;
    PStatus authenticate(std::string_view reason) override;

    // A fresh host handle for the same host object (slot 1).
    std::uint64_t foreign_handle() const;

private:
    std::uint64_t handle_;
};

class NativeRecoveryScreenProxy final : public NativeRecoveryScreen {
public:
    explicit NativeRecoveryScreenProxy(std::uint64_t handle) : handle_(handle) {}
    ~NativeRecoveryScreenProxy() override;
    NativeRecoveryScreenProxy(const NativeRecoveryScreenProxy&) = delete;
    NativeRecoveryScreenProxy& operator=(const NativeRecoveryScreenProxy&) = delete;

    PStatus show(std::string_view visual) override;
    PResult<SecureText> ask_symbols(std::vector<std::uint32_t> positions) override;
    PResult<SecureText> read() override;
    void dismiss() override;
    std::uint64_t foreign_handle() const;

private:
    std::uint64_t handle_;
};

class NativeClipboardProxy final : public NativeClipboard {
public:
    explicit NativeClipboardProxy(std::uint64_t handle) : handle_(handle) {}
    ~NativeClipboardProxy() override;
    NativeClipboardProxy(const NativeClipboardProxy&) = delete;
    NativeClipboardProxy& operator=(const NativeClipboardProxy&) = delete;

    PStatus copy(std::string_view value, std::uint32_t ttl_seconds) override;
    std::uint64_t foreign_handle() const;

private:
    std::uint64_t handle_;
};

class NativeInviteShareProxy final : public NativeInviteShare {
public:
    explicit NativeInviteShareProxy(std::uint64_t handle) : handle_(handle) {}
    ~NativeInviteShareProxy() override;
    NativeInviteShareProxy(const NativeInviteShareProxy&) = delete;
    NativeInviteShareProxy& operator=(const NativeInviteShareProxy&) = delete;

    PStatus present(std::string_view url) override;
    std::uint64_t foreign_handle() const;

private:
    std::uint64_t handle_;
};

}  // namespace vault_platform::ffi
