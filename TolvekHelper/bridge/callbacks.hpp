#pragma once
// The host objects that the core calls back through the bridge: the secure
// store, the recovery-code screen, the clipboard and the share sheet. Methods are declared in the order of
// their callback tables. The core calls them synchronously on the thread
// that made the core call; each answers its value or a PlatformError.
//
// Secrets (account key, device key, pending-device blob, typed recovery code)
// travel in buffers that are wiped when released.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "TolvekHelper/bridge/platform_error.hpp"
#include "vault-platform/src/secure.hpp"

namespace tolvek {

using vault_platform::SecureText;
using vault_platform::WipedBytes;

class PlatformStore {
public:
    virtual ~PlatformStore() = default;

    // Whether the user's account key is stored; never prompts.
    virtual HostResult<bool> hasCc(std::string_view userId) = 0;
    virtual HostStatus storeCc(std::string_view userId, WipedBytes cc) = 0;
    // Asks for the owner's consent with `reason`; none when nothing is stored.
    virtual HostResult<std::optional<WipedBytes>> loadCc(std::string_view userId, std::string_view reason) = 0;
    virtual HostStatus deleteCc(std::string_view userId) = 0;
    virtual HostStatus storeDk(std::string_view userId, WipedBytes dk) = 0;
    virtual HostResult<std::optional<WipedBytes>> loadDk(std::string_view userId, std::string_view reason) = 0;
    virtual HostStatus deleteDk(std::string_view userId) = 0;
    virtual HostStatus storePendingDevice(std::string_view userId, std::string_view deviceId, WipedBytes blob) = 0;
    // Never prompts.
    virtual HostResult<std::optional<WipedBytes>> loadPendingDevice(std::string_view userId,
                                                                    std::string_view deviceId) = 0;
    virtual HostStatus deletePendingDevice(std::string_view userId, std::string_view deviceId) = 0;
    virtual HostStatus storeLocalState(std::string_view userId, std::uint8_t kind,
                                       std::vector<std::uint8_t> envelope) = 0;
    virtual HostResult<std::optional<std::vector<std::uint8_t>>> loadLocalState(std::string_view userId,
                                                                                 std::uint8_t kind) = 0;
    virtual HostStatus deleteLocalState(std::string_view userId, std::uint8_t kind) = 0;
    // Deletes the host's temporary plaintext files.
    virtual HostStatus clearTemp() = 0;
    // The owner's consent without reading a key.
    virtual HostStatus authenticate(std::string_view reason) = 0;
};

class NativeRecoveryScreen {
public:
    virtual ~NativeRecoveryScreen() = default;

    virtual HostStatus show(std::string_view visual) = 0;
    virtual HostResult<SecureText> askSymbols(std::vector<std::uint32_t> positions) = 0;
    // The recovery code exactly as typed.
    virtual HostResult<SecureText> read() = 0;
    virtual void dismiss() = 0;
};

class NativeClipboard {
public:
    virtual ~NativeClipboard() = default;

    // Places `value` on the clipboard and erases it after `ttlSeconds`.
    virtual HostStatus copy(std::string_view value, std::uint32_t ttlSeconds) = 0;
};

class NativeInviteShare {
public:
    virtual ~NativeInviteShare() = default;

    // Shows the share sheet for `url`; returns when it is closed.
    virtual HostStatus present(std::string_view url) = 0;
};

}  // namespace tolvek
