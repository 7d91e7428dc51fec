#include "vault-core/src/envelope/aead.hpp"

#include <algorithm>
#include <cstring>

#include "vault-core/src/crypto/ffi.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/crypto/random.hpp"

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

namespace vault_core::aead {
namespace {

// Smallest plaintext on sealing: an empty blob means "no blobs" to its
// caller; every other kind reports a bad length.
VaultError too_small_on_seal(Aad::Kind kind) {
    return kind == Aad::Kind::DocumentBlob ? VaultError::NoBlobs : VaultError::EnvLength;
}

}  // namespace

std::optional<Limits> limits(std::uint8_t type) {
    using namespace envelope;
    switch (type) {
        case kTypeDocumentHeader:
            return Limits{1, 65536, VaultError::HeaderTooLarge};
        case kTypeDocumentBlob:
            return Limits{1, 26214400, VaultError::BlobTooLarge};
        case kTypeDekWrap:
        case kTypeCcRecoveryWrap:
            return Limits{32, 32, VaultError::EnvLength};
        case kTypePrivateBundle:
            return Limits{64, 64, VaultError::EnvLength};
        case kTypeProfile:
            return Limits{1, 16384, VaultError::ProfileSchema};
        case kTypeExportManifest:
            return Limits{1, 67108864, VaultError::ExportManifestLen};
        case kTypeLocalState:
            return Limits{1, 1048576, VaultError::EnvTooLarge};
        case kTypeTripPart:
            return Limits{1, 16384, VaultError::TripTooLarge};
        default:
            return std::nullopt;
    }
}

Result<std::vector<std::uint8_t>> seal(const Key32& key, std::span<const std::uint8_t> plaintext, const Aad& aad) {
    const std::uint8_t type = aad.envelope_type();
    const auto bounds = limits(type);
    if (!bounds) invariant_failure("associated-data kind without an AEAD envelope type");

    auto ad = aad.encode(envelope::kVersion, type);
    if (!ad) return fail(ad.error());
    const auto nonce = random::nonce();

    const std::size_t n = plaintext.size();
    if (n > bounds->max) return fail(bounds->too_large);
    if (n < bounds->min) return fail(too_small_on_seal(aad.kind()));

    // One allocation at the final size; the cipher writes in place after
    // the header and nonce.
    std::vector<std::uint8_t> out(n + kOverheadBytes);
    envelope::write_header(out, type);
    std::memcpy(out.data() + kNonceOffset, nonce.data(), nonce.size());
    auto st = ffi::aead_encrypt(std::span(out).subspan(kCiphertextOffset), plaintext, *ad, nonce, key.as_array());
    if (!st) return fail(VaultError::Internal);
    return out;
}

Status check_header(std::span<const std::uint8_t> envelope, std::uint8_t expected_type) {
    if (envelope.size() < kOverheadBytes) return fail(VaultError::EnvLength);
    if (auto st = envelope::check_magic_version(envelope); !st) return st;
    // A byte outside 1 to 20 can never equal an expected type of the
    // caller's, so one comparison covers both refusals.
    const std::uint8_t type = envelope[5];
    if (type < 1 || type > 20 || type != expected_type) return fail(VaultError::EnvType);
    return {};
}

Result<SecretBytes> open_with_aad_bytes(std::span<const std::uint8_t> envelope, const Key32& key,
                                        std::span<const std::uint8_t> aad_bytes, std::uint8_t expected_type) {
    if (auto st = check_header(envelope, expected_type); !st) return fail(st.error());
    const auto bounds = limits(expected_type);
    if (!bounds) return fail(VaultError::EnvType);

    const std::size_t n = envelope.size() - kOverheadBytes;
    if (n > bounds->max) return fail(bounds->too_large);
    if (n < bounds->min) return fail(VaultError::EnvLength);

    const auto nonce = envelope.subspan<kNonceOffset, crypto::aead_nonce_bytes>();
    // Decrypts straight into guarded memory of n bytes; a forgery leaves
    // nothing behind.
    return primitives::aead_decrypt(key, nonce, envelope.subspan(kCiphertextOffset), aad_bytes);
}

Result<SecretBytes> open(std::span<const std::uint8_t> envelope, const Key32& key, const Aad& aad) {
    const std::uint8_t type = aad.envelope_type();
    if (auto st = check_header(envelope, type); !st) return fail(st.error());
    auto ad = aad.encode(envelope::kVersion, envelope[5]);
    if (!ad) return fail(ad.error());
    return open_with_aad_bytes(envelope, key, *ad, type);
}

}  // namespace vault_core::aead
