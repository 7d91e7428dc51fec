#pragma once
// The machine-bound P-256 key-agreement keys of the secure store. A key is
// kept only as an opaque blob that is useless on another machine; its
// private part is used only inside the backend. Two backends: a TPM 2.0 key
// whose private part never leaves the TPM, and a software key sealed under a
// machine key file outside the data folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/secure_store/crypto.hpp"

namespace tolvek {

// invalidated: the blob can never be used again here (its sealing key is
// gone or it was altered); unavailable: it may work later (device busy,
// unreadable file, another backend's blob).
enum class KeyFault { invalidated, unavailable };

template <typename T>
using KeyResult = std::expected<T, KeyFault>;

class KeyAgreement {
public:
    virtual ~KeyAgreement() = default;

    // "tpm" or "software", for the start-up log line.
    virtual std::string_view name() const = 0;
    // A new key; the answer is its blob.
    virtual KeyResult<std::vector<std::uint8_t>> createKey() = 0;
    // The key's public point (X9.63 uncompressed); checks the blob.
    virtual KeyResult<store_crypto::P256Public> publicKey(std::span<const std::uint8_t> blob) = 0;
    // ECDH x-coordinate of the key with a peer public point.
    virtual KeyResult<store_crypto::SecretBytes> agree(std::span<const std::uint8_t> blob,
                                                       std::span<const std::uint8_t> peerPublic) = 0;
};

// The software backend. The machine key (32 random bytes, file mode 0600,
// folder 0700) is created only by `createKey` and only when its file does
// not exist; any other read failure leaves it alone.
std::unique_ptr<KeyAgreement> makeSoftwareKeyAgreement(std::filesystem::path machineKeyFile);

// The TPM backend over the given TCTI configuration (for example
// "device:/dev/tpmrm0" or "swtpm:host=127.0.0.1,port=2321"); none when no
// TPM answers there.
std::unique_ptr<KeyAgreement> makeTpmKeyAgreement(const std::string& tcti);

// The machine key's default place: ${XDG_STATE_HOME:-$HOME/.local/state}/<folder>/machine.key.
std::filesystem::path defaultMachineKeyFile(std::string_view folder);

// New keys from `preferred`; each existing blob opened by the backend that
// made it, so keys made before a TPM appeared (or while it did not answer)
// stay usable.
std::unique_ptr<KeyAgreement> combineKeyAgreements(std::unique_ptr<KeyAgreement> preferred,
                                                   std::unique_ptr<KeyAgreement> software);

// New keys in the TPM when the kernel's resource manager answers, else in
// software, sealed under `machineKeyFile`; existing keys of either kind keep
// working. Logs the choice once on standard error.
std::unique_ptr<KeyAgreement> openKeyAgreement(const std::filesystem::path& machineKeyFile);

}  // namespace tolvek
