#include <unistd.h>

#include <cstdio>

#include "TolvekHelper/secure_store/key_agreement.hpp"

namespace tolvek {

std::unique_ptr<KeyAgreement> openKeyAgreement(const std::filesystem::path& machineKeyFile) {
    std::unique_ptr<KeyAgreement> keys;
    // The kernel's resource manager shares the TPM with other programs.
    if (::access("/dev/tpmrm0", R_OK | W_OK) == 0) keys = makeTpmKeyAgreement("device:/dev/tpmrm0");
    if (!keys) keys = makeSoftwareKeyAgreement(machineKeyFile);
    std::fprintf(stderr, "tolvek-helper: claves del dispositivo en %s\n",
                 keys->name() == "tpm" ? "el TPM" : "software (clave de máquina)");
    return keys;
}

}  // namespace tolvek
