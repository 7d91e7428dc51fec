// The software key-agreement backend: a P-256 key whose scalar is sealed
// with AES-256-GCM under a machine key kept outside the data folder, so that
// a copy of the data folder alone opens nothing.
//
// Blob: 0x01, public key (65), nonce (12), sealed scalar (32) and tag (16).
// The associated data binds the public key, so a blob whose public part was
// swapped does not open.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "TolvekHelper/secure_store/key_agreement.hpp"
#include "TolvekHelper/secure_store/private_file.hpp"
#include "TolvekHelper/shell/files.hpp"
#include "vault-core/src/crypto/primitives.hpp"

namespace tolvek {
namespace {

using namespace store_crypto;

constexpr std::uint8_t blobTag = 0x01;
constexpr std::size_t blobBytes = 1 + p256PublicBytes + gcmNonceBytes + p256ScalarBytes + gcmTagBytes;
constexpr std::string_view aadLabel = "tk.desktop.swkey.v1|";

Bytes aadFor(std::span<const std::uint8_t> pub) {
    Bytes aad(aadLabel.begin(), aadLabel.end());
    aad.insert(aad.end(), pub.begin(), pub.end());
    return aad;
}

std::unexpected<KeyFault> fault(KeyFault f) { return std::unexpected(f); }

class SoftwareKeyAgreement final : public KeyAgreement {
public:
    explicit SoftwareKeyAgreement(std::filesystem::path file) : file_(std::move(file)) {}

    std::string_view name() const override { return "software"; }

    KeyResult<Bytes> createKey() override {
        auto machine = machineKey(true);
        if (!machine) return fault(machine.error());
        auto key = P256PrivateKey::generate();
        if (!key) return fault(KeyFault::unavailable);
        auto pub = key->publicKey();
        auto scalar = key->scalar();
        if (!pub || !scalar) return fault(KeyFault::unavailable);
        const Bytes nonce = randomBytes(gcmNonceBytes);
        auto sealed = aesGcmSeal((*machine)->span(), nonce, scalar->span(), aadFor(*pub));
        if (!sealed) return fault(KeyFault::unavailable);
        Bytes blob{blobTag};
        blob.insert(blob.end(), pub->begin(), pub->end());
        blob.insert(blob.end(), nonce.begin(), nonce.end());
        blob.insert(blob.end(), sealed->begin(), sealed->end());
        return blob;
    }

    KeyResult<P256Public> publicKey(std::span<const std::uint8_t> blob) override {
        // Opening the scalar proves that the public part is the sealed key's.
        auto key = open(blob);
        if (!key) return fault(key.error());
        auto pub = key->publicKey();
        if (!pub) return fault(KeyFault::unavailable);
        return *pub;
    }

    KeyResult<SecretBytes> agree(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> peer) override {
        auto key = open(blob);
        if (!key) return fault(key.error());
        auto shared = key->agree(peer);
        if (!shared) return fault(KeyFault::unavailable);
        return std::move(*shared);
    }

private:
    KeyResult<P256PrivateKey> open(std::span<const std::uint8_t> blob) {
        if (blob.size() != blobBytes || blob[0] != blobTag) return fault(KeyFault::unavailable);
        auto machine = machineKey(false);
        if (!machine) return fault(machine.error());
        const auto pub = blob.subspan(1, p256PublicBytes);
        const auto nonce = blob.subspan(1 + p256PublicBytes, gcmNonceBytes);
        const auto sealed = blob.subspan(1 + p256PublicBytes + gcmNonceBytes);
        auto scalar = aesGcmOpen((*machine)->span(), nonce, sealed, aadFor(pub));
        if (!scalar) {
            // Sealed under another machine key, or altered: it will never open.
            return fault(scalar.error() == CryptoFault::tagMismatch ? KeyFault::invalidated : KeyFault::unavailable);
        }
        auto key = P256PrivateKey::fromScalar(scalar->span());
        if (!key) return fault(KeyFault::unavailable);
        return std::move(*key);
    }

    // The machine key, read once and then kept in guarded memory. Only a
    // missing file may be created, and only when a new key is made: a file
    // that exists but cannot be read is never replaced.
    KeyResult<const SecretBytes*> machineKey(bool mayCreate) {
        std::lock_guard guard(mutex_);
        if (cached_) return &*cached_;
        auto bytes = private_file::read(file_);
        if (!bytes && bytes.error() == ENOENT && mayCreate) {
            if (!private_file::makeDir(file_.parent_path())) return fault(KeyFault::unavailable);
            SecretBytes fresh = SecretBytes::random(32);
            auto made = private_file::create(file_, fresh.span());
            if (made) {
                cached_ = std::move(fresh);
                return &*cached_;
            }
            if (made.error() != EEXIST) return fault(KeyFault::unavailable);
            bytes = private_file::read(file_);  // created meanwhile by another process
        }
        if (!bytes) {
            // Without its machine key a blob can never open again.
            return fault(bytes.error() == ENOENT ? KeyFault::invalidated : KeyFault::unavailable);
        }
        if (bytes->size() != 32) return fault(KeyFault::unavailable);
        cached_ = SecretBytes::from_slice(*bytes);
        return &*cached_;
    }

    std::filesystem::path file_;
    std::mutex mutex_;
    std::optional<SecretBytes> cached_;
};

}  // namespace

std::unique_ptr<KeyAgreement> makeSoftwareKeyAgreement(std::filesystem::path machineKeyFile) {
    return std::make_unique<SoftwareKeyAgreement>(std::move(machineKeyFile));
}

std::filesystem::path defaultMachineKeyFile(std::string_view folder) {
    std::filesystem::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else {
        std::string home = HelperFiles::homeFolder(processEnvironment());
        if (home.empty()) home = "/";
        base = std::filesystem::path(home) / ".local" / "state";
    }
    return base / folder / "machine.key";
}

}  // namespace tolvek
