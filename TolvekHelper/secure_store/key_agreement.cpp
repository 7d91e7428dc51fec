#include "TolvekHelper/secure_store/key_agreement.hpp"

#include <unistd.h>

#include <cstdio>

namespace tolvek {
namespace {

// The first byte of every blob names its backend.
constexpr std::uint8_t softwareBlobTag = 0x01;

class CombinedKeyAgreement final : public KeyAgreement {
public:
    CombinedKeyAgreement(std::unique_ptr<KeyAgreement> preferred, std::unique_ptr<KeyAgreement> software)
        : preferred_(std::move(preferred)), software_(std::move(software)) {}

    std::string_view name() const override { return preferred_->name(); }
    KeyResult<std::vector<std::uint8_t>> createKey() override { return preferred_->createKey(); }
    KeyResult<store_crypto::P256Public> publicKey(std::span<const std::uint8_t> blob) override {
        return backendOf(blob).publicKey(blob);
    }
    KeyResult<store_crypto::SecretBytes> agree(std::span<const std::uint8_t> blob,
                                               std::span<const std::uint8_t> peer) override {
        return backendOf(blob).agree(blob, peer);
    }

private:
    KeyAgreement& backendOf(std::span<const std::uint8_t> blob) {
        return !blob.empty() && blob[0] == softwareBlobTag ? *software_ : *preferred_;
    }

    std::unique_ptr<KeyAgreement> preferred_;
    std::unique_ptr<KeyAgreement> software_;
};

}  // namespace

std::unique_ptr<KeyAgreement> combineKeyAgreements(std::unique_ptr<KeyAgreement> preferred,
                                                   std::unique_ptr<KeyAgreement> software) {
    return std::make_unique<CombinedKeyAgreement>(std::move(preferred), std::move(software));
}

std::unique_ptr<KeyAgreement> openKeyAgreement(const std::filesystem::path& machineKeyFile) {
    std::unique_ptr<KeyAgreement> tpm;
    // The kernel's resource manager shares the TPM with other programs.
    if (::access("/dev/tpmrm0", R_OK | W_OK) == 0) tpm = makeTpmKeyAgreement("device:/dev/tpmrm0");
    std::unique_ptr<KeyAgreement> software = makeSoftwareKeyAgreement(machineKeyFile);
    std::unique_ptr<KeyAgreement> keys =
        tpm ? combineKeyAgreements(std::move(tpm), std::move(software)) : std::move(software);
    std::fprintf(stderr, "tolvek-helper: claves del dispositivo en %s\n",
                 keys->name() == "tpm" ? "el TPM" : "software (clave de máquina)");
    return keys;
}

}  // namespace tolvek
