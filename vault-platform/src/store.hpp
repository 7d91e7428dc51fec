#pragma once
// The host's secure store as the core sees it, and `StoreOps`, the core's thin
// layer over it. The device's long-term secrets (account key CC, device key
// DK_sk, the pending-device registration) live only behind this interface.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/secure.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform {

// Implemented by the host. The methods are declared in the order of the
// host's callback table. Ids arrive as 36-character text; every operation
// returns its value or a PlatformError. Secret arguments and results travel
// in zeroing buffers; the callee owns what it is given.
class PlatformStore {
public:
    virtual ~PlatformStore() = default;

    // Whether a CC exists; never asks the user to authenticate.
    virtual PResult<bool> has_cc(std::string_view user_id) = 0;
    virtual PStatus store_cc(std::string_view user_id, SecureBuf cc) = 0;
    // Authenticates the user showing `reason`, then returns the CC or nothing.
    virtual PResult<std::optional<SecureBuf>> load_cc(std::string_view user_id, std::string_view reason) = 0;
    virtual PStatus delete_cc(std::string_view user_id) = 0;
    virtual PStatus store_dk(std::string_view user_id, SecureBuf dk) = 0;
    virtual PResult<std::optional<SecureBuf>> load_dk(std::string_view user_id, std::string_view reason) = 0;
    virtual PStatus delete_dk(std::string_view user_id) = 0;
    // The 96-byte pending-device blob: DK_sk, device nonce, DK_pk.
    virtual PStatus store_pending_device(std::string_view user_id, std::string_view device_id, SecureBuf blob) = 0;
    virtual PResult<std::optional<SecureBuf>> load_pending_device(std::string_view user_id,
                                                                  std::string_view device_id) = 0;
    virtual PStatus delete_pending_device(std::string_view user_id, std::string_view device_id) = 0;
    // Legacy local state (sealed envelopes) of older installations.
    virtual PStatus store_local_state(std::string_view user_id, std::uint8_t kind, std::vector<std::uint8_t> envelope) = 0;
    virtual PResult<std::optional<std::vector<std::uint8_t>>> load_local_state(std::string_view user_id,
                                                                               std::uint8_t kind) = 0;
    virtual PStatus delete_local_state(std::string_view user_id, std::uint8_t kind) = 0;
    // Deletes the host's temporary plaintext files.
    virtual PStatus clear_temp() = 0;
    // Operating-system authentication without reading a key.
    virtual PStatus authenticate(std::string_view reason) = 0;
};

// The core's calls on the store: ids formatted as lower-case text, secrets
// kept in SecureBuf. Holds only a reference; made on the spot for each use.
// Lengths are not checked here.
class StoreOps {
public:
    explicit StoreOps(PlatformStore& store) : store_(store) {}

    PResult<std::optional<SecureBuf>> load_cc(const vault_core::Id& user, std::string_view reason);
    PResult<std::optional<SecureBuf>> load_dk(const vault_core::Id& user, std::string_view reason);
    PStatus store_cc(const vault_core::Id& user, SecureBuf cc);
    PStatus store_dk(const vault_core::Id& user, SecureBuf dk);
    PResult<std::optional<SecureBuf>> load_pending(const vault_core::Id& user, const vault_core::Id& device);
    PStatus store_pending(const vault_core::Id& user, const vault_core::Id& device, SecureBuf blob);
    PStatus delete_pending(const vault_core::Id& user, const vault_core::Id& device);
    // CC, DK, legacy local-state kinds 1 to 7, then the temporary files; the
    // first failure stops the wipe. The pending-device blob is left alone.
    PStatus wipe_user(const vault_core::Id& user);

private:
    PlatformStore& store_;
};

}  // namespace vault_platform
