#include "vault-core/src/envelope/container.hpp"

#include <algorithm>
#include <cstring>

namespace vault_core::envelope {

bool is_aead_type(std::uint8_t type) {
    switch (type) {
        case kTypeDocumentHeader:
        case kTypeDocumentBlob:
        case kTypeDekWrap:
        case kTypeCcRecoveryWrap:
        case kTypePrivateBundle:
        case kTypeProfile:
        case kTypeExportManifest:
        case kTypeLocalState:
        case kTypeTripPart:
            return true;
        default:
            return false;
    }
}

bool is_sealed_type(std::uint8_t type) { return type == kTypeCpGrant || type == kTypeCcDevice; }

bool is_signed_type(std::uint8_t type) {
    return (type >= kTypeInvitationProof && type <= kTypeGrant) || type == kTypeDeviceRecovery ||
           type == kTypeDeviceSessionRebind;
}

Status check_magic_version(std::span<const std::uint8_t> envelope) {
    if (envelope.size() < kHeaderBytes) invariant_failure("envelope header checked before its length");
    if (!std::equal(kMagic.begin(), kMagic.end(), envelope.begin())) return fail(VaultError::EnvMagic);
    if (envelope[4] > kVersion) return fail(VaultError::EnvVersionFuture);
    if (envelope[4] == 0) return fail(VaultError::EnvVersion);
    return {};
}

void write_header(std::span<std::uint8_t> out, std::uint8_t type) {
    if (out.size() < kHeaderBytes) invariant_failure("envelope header written into a short buffer");
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    out[4] = kVersion;
    out[5] = type;
}

}  // namespace vault_core::envelope
