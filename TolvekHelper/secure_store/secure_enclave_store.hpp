#pragma once
// The host's secure store: each user's account key (CC) and device key (DK)
// and the pending-device blob of a registration in progress, each sealed in
// its own file under the data folder "cd" to a machine-bound P-256 key
// (`KeyAgreement`). Loading CC or DK first asks for the owner's consent to
// use the keys.
//
// Files in the folder (stem: the id with every "/" as "_"):
//   <user>.cd.se                the user's key blob
//   <user>.cc.bin, <user>.dk.bin   wrapped CC and DK
//   pending.se                  the device-wide key blob for pending devices
//   pending/<user>_<device>.bin  wrapped pending-device blob
// A wrapped file is the 65-byte X9.63 ephemeral public key, a 12-byte nonce,
// the AES-256-GCM ciphertext and its 16-byte tag; the key is HKDF-SHA-256 of
// the ECDH x-coordinate with an empty salt and the wrapping context as info,
// and the same context is the associated data.
//
// No failure replaces or removes a key file: a key file is created only when
// it does not exist, and a failed store leaves the previous wrapped file.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "TolvekHelper/bridge/callbacks.hpp"
#include "TolvekHelper/secure_store/authenticator.hpp"
#include "TolvekHelper/secure_store/crypto.hpp"
#include "TolvekHelper/secure_store/key_agreement.hpp"

namespace tolvek {

// A file-system failure that is not the store's own error (an errno value).
struct SystemFault {
    int error;
};

// What can make a store step fail, before it becomes a PlatformError.
using KeystoreCause = std::variant<PlatformError, AuthOutcome, store_crypto::CryptoFault, KeyFault, SystemFault>;

// A PlatformError stays as it is; a refused consent becomes
// "E_BIOMETRIC_CANCELLED" or "E_BIOMETRIC_LOCKOUT"; a tag mismatch or a key
// that can never be used again "E_KEYSTORE_INVALIDATED"; the rest
// "E_KEYSTORE_UNAVAILABLE". The detail is `step`.
PlatformError keystoreError(const KeystoreCause& cause, std::string_view step);

// "tk.desktop.cd.v1|<kind>|<account>".
std::string wrappingContext(std::string_view kind, std::string_view account);

class SecureEnclaveStore final : public PlatformStore {
public:
    // `dir` is the data root's "cd" folder (created and set to 0700 here),
    // `tmpDir` the data root's "tmp" folder.
    static HostResult<std::unique_ptr<SecureEnclaveStore>> open(std::filesystem::path dir,
                                                               std::filesystem::path tmpDir,
                                                               std::unique_ptr<KeyAgreement> keys,
                                                               std::unique_ptr<Authenticator> auth);

    HostResult<bool> hasCc(std::string_view userId) override;
    HostStatus storeCc(std::string_view userId, WipedBytes cc) override;
    HostResult<std::optional<WipedBytes>> loadCc(std::string_view userId, std::string_view reason) override;
    HostStatus deleteCc(std::string_view userId) override;
    HostStatus storeDk(std::string_view userId, WipedBytes dk) override;
    HostResult<std::optional<WipedBytes>> loadDk(std::string_view userId, std::string_view reason) override;
    HostStatus deleteDk(std::string_view userId) override;
    HostStatus storePendingDevice(std::string_view userId, std::string_view deviceId, WipedBytes blob) override;
    HostResult<std::optional<WipedBytes>> loadPendingDevice(std::string_view userId,
                                                            std::string_view deviceId) override;
    HostStatus deletePendingDevice(std::string_view userId, std::string_view deviceId) override;
    HostStatus storeLocalState(std::string_view userId, std::uint8_t kind,
                               std::vector<std::uint8_t> envelope) override;
    HostResult<std::optional<std::vector<std::uint8_t>>> loadLocalState(std::string_view userId,
                                                                         std::uint8_t kind) override;
    HostStatus deleteLocalState(std::string_view userId, std::uint8_t kind) override;
    HostStatus clearTemp() override;
    // The owner's confirmation for the purpose `reason` names (the core's
    // device authorization, the host's wipe; anything else counts as a use
    // of the keys).
    HostStatus authenticate(std::string_view reason) override;

    const std::filesystem::path& dir() const { return dir_; }

private:
    template <typename T>
    using Inner = std::expected<T, KeystoreCause>;

    SecureEnclaveStore(std::filesystem::path dir, std::filesystem::path tmpDir, std::unique_ptr<KeyAgreement> keys,
                       std::unique_ptr<Authenticator> auth);

    HostStatus storeProtected(std::string_view kind, std::string_view userId, WipedBytes secret);
    HostResult<std::optional<WipedBytes>> loadProtected(std::string_view kind, std::string_view userId,
                                                        std::string_view reason);
    HostStatus deleteProtected(std::string_view kind, std::string_view userId);

    Inner<WipedBytes> userKey(std::string_view userId);
    Inner<WipedBytes> pendingKey();
    Inner<WipedBytes> readOrCreateKey(const std::filesystem::path& file);
    Inner<void> wrap(std::span<const std::uint8_t> secret, std::string_view kind, std::string_view account,
                     std::span<const std::uint8_t> key);
    Inner<std::optional<WipedBytes>> unwrapProtected(std::string_view kind, std::string_view account,
                                                     std::string_view reason);
    Inner<WipedBytes> unwrap(std::span<const std::uint8_t> wrapped, std::string_view kind, std::string_view account,
                             std::span<const std::uint8_t> key);
    Inner<void> dropUserKeyIfUnused(std::string_view userId);

    std::filesystem::path userKeyFile(std::string_view userId) const;
    std::filesystem::path wrappedFile(std::string_view kind, std::string_view account) const;

    std::filesystem::path dir_;
    std::filesystem::path tmpDir_;
    std::unique_ptr<KeyAgreement> keys_;
    std::unique_ptr<Authenticator> auth_;
    std::mutex lock_;  // one read-or-create of a key file at a time
};

}  // namespace tolvek
