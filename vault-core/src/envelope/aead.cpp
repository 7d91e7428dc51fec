#include "vault-core/src/envelope/aead.hpp"

#include <algorithm>
#include <cstring>

#include "vault-core/src/crypto/ffi.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/crypto/random.hpp"

namespace vault_core::envelope::aead {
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
    const auto nonce = crypto::random::nonce();

    const std::size_t n = plaintext.size();
    if (n > bounds->max) return fail(bounds->too_large);
    if (n < bounds->min) return fail(too_small_on_seal(aad.kind()));

    // One allocation at the final size; the cipher writes in place after
    // the header and nonce.
    std::vector<std::uint8_t> out(n + kOverheadBytes);
    envelope::write_header(out, type);
    std::memcpy(out.data() + kNonceOffset, nonce.data(), nonce.size());
    auto st = crypto::ffi::aead_encrypt(std::span(out).subspan(kCiphertextOffset), plaintext, *ad, nonce, key.as_array());
    if (!st) return fail(VaultError::Internal);
    return out;
}

Status seal_in_place(const Key32& key, std::span<std::uint8_t> envelope, const Aad& aad) {
    const std::uint8_t type = aad.envelope_type();
    const auto bounds = limits(type);
    if (!bounds) invariant_failure("associated-data kind without an AEAD envelope type");
    if (envelope.size() < kOverheadBytes) return fail(VaultError::Internal);

    auto ad = aad.encode(envelope::kVersion, type);
    if (!ad) return fail(ad.error());
    const auto nonce = crypto::random::nonce();

    const std::size_t n = envelope.size() - kOverheadBytes;
    if (n > bounds->max) return fail(bounds->too_large);
    if (n < bounds->min) return fail(too_small_on_seal(aad.kind()));

    envelope::write_header(envelope, type);
    std::memcpy(envelope.data() + kNonceOffset, nonce.data(), nonce.size());
    auto st = crypto::ffi::aead_encrypt_in_place(envelope.subspan(kCiphertextOffset), *ad, nonce, key.as_array());
    if (!st) return fail(VaultError::Internal);
    return {};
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
    return crypto::primitives::aead_decrypt(key, nonce, envelope.subspan(kCiphertextOffset), aad_bytes);
}

Result<std::span<std::uint8_t>> open_in_place(std::span<std::uint8_t> envelope, const Key32& key, const Aad& aad) {
    const std::uint8_t type = aad.envelope_type();
    if (auto st = check_header(envelope, type); !st) return fail(st.error());
    auto ad = aad.encode(envelope::kVersion, envelope[5]);
    if (!ad) return fail(ad.error());
    const auto bounds = limits(type);
    if (!bounds) return fail(VaultError::EnvType);

    const std::size_t n = envelope.size() - kOverheadBytes;
    if (n > bounds->max) return fail(bounds->too_large);
    if (n < bounds->min) return fail(VaultError::EnvLength);

    // The nonce is copied out first: nothing then reads the buffer that the
    // cipher writes.
    std::array<std::uint8_t, crypto::aead_nonce_bytes> nonce{};
    std::memcpy(nonce.data(), envelope.data() + kNonceOffset, nonce.size());
    auto body = envelope.subspan(kCiphertextOffset);
    if (auto st = crypto::ffi::aead_decrypt_in_place(body, *ad, nonce, key.as_array()); !st) return fail(st.error());
    return body.first(n);
}

Result<SecretBytes> open(std::span<const std::uint8_t> envelope, const Key32& key, const Aad& aad) {
    const std::uint8_t type = aad.envelope_type();
    if (auto st = check_header(envelope, type); !st) return fail(st.error());
    auto ad = aad.encode(envelope::kVersion, envelope[5]);
    if (!ad) return fail(ad.error());
    return open_with_aad_bytes(envelope, key, *ad, type);
}

}  // namespace vault_core::envelope::aead
