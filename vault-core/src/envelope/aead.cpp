#include "vault-core/src/envelope/aead.hpp"

#include <algorithm>
#include <array>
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

namespace {

// What sealing n bytes under `aad` needs before the cipher runs, with the
// kind's size refusals: its envelope type, the encoded associated data and
// a fresh nonce.
struct SealStart {
    std::uint8_t type;
    std::vector<std::uint8_t> ad;
    std::array<std::uint8_t, crypto::aead_nonce_bytes> nonce;
};

Result<SealStart> start_seal(const Aad& aad, std::size_t n) {
    const std::uint8_t type = aad.envelope_type();
    const auto bounds = limits(type);
    if (!bounds) invariant_failure("associated-data kind without an AEAD envelope type");

    auto ad = aad.encode(envelope::kVersion, type);
    if (!ad) return fail(ad.error());
    const auto nonce = crypto::random::nonce();

    if (n > bounds->max) return fail(bounds->too_large);
    if (n < bounds->min) return fail(too_small_on_seal(aad.kind()));
    return SealStart{type, std::move(*ad), nonce};
}

// The container header and nonce in front of the ciphertext.
void write_front(std::span<std::uint8_t> envelope, const SealStart& start) {
    envelope::write_header(envelope, start.type);
    std::memcpy(envelope.data() + kNonceOffset, start.nonce.data(), start.nonce.size());
}

// The plaintext length of an envelope of `size` bytes whose header names
// `type`, within the type's bounds.
Result<std::size_t> plaintext_length(std::size_t size, std::uint8_t type) {
    const auto bounds = limits(type);
    if (!bounds) return fail(VaultError::EnvType);
    const std::size_t n = size - kOverheadBytes;
    if (n > bounds->max) return fail(bounds->too_large);
    if (n < bounds->min) return fail(VaultError::EnvLength);
    return n;
}

}  // namespace

Result<std::vector<std::uint8_t>> seal(const Key32& key, std::span<const std::uint8_t> plaintext, const Aad& aad) {
    auto start = start_seal(aad, plaintext.size());
    if (!start) return fail(start.error());
    // One allocation at the final size; the cipher writes in place after
    // the header and nonce.
    std::vector<std::uint8_t> out(plaintext.size() + kOverheadBytes);
    write_front(out, *start);
    auto st = crypto::ffi::aead_encrypt(std::span(out).subspan(kCiphertextOffset), plaintext, start->ad,
                                        start->nonce, key.as_array());
    if (!st) return fail(VaultError::Internal);
    return out;
}

Status seal_in_place(const Key32& key, std::span<std::uint8_t> envelope, const Aad& aad) {
    if (envelope.size() < kOverheadBytes) return fail(VaultError::Internal);
    auto start = start_seal(aad, envelope.size() - kOverheadBytes);
    if (!start) return fail(start.error());
    write_front(envelope, *start);
    auto st = crypto::ffi::aead_encrypt_in_place(envelope.subspan(kCiphertextOffset), start->ad, start->nonce,
                                                 key.as_array());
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
    if (auto n = plaintext_length(envelope.size(), expected_type); !n) return fail(n.error());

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
    auto n = plaintext_length(envelope.size(), type);
    if (!n) return fail(n.error());

    // The nonce is copied out first: nothing then reads the buffer that the
    // cipher writes.
    std::array<std::uint8_t, crypto::aead_nonce_bytes> nonce{};
    std::memcpy(nonce.data(), envelope.data() + kNonceOffset, nonce.size());
    auto body = envelope.subspan(kCiphertextOffset);
    if (auto st = crypto::ffi::aead_decrypt_in_place(body, *ad, nonce, key.as_array()); !st) return fail(st.error());
    return body.first(*n);
}

Result<SecretBytes> open(std::span<const std::uint8_t> envelope, const Key32& key, const Aad& aad) {
    const std::uint8_t type = aad.envelope_type();
    if (auto st = check_header(envelope, type); !st) return fail(st.error());
    auto ad = aad.encode(envelope::kVersion, envelope[5]);
    if (!ad) return fail(ad.error());
    return open_with_aad_bytes(envelope, key, *ad, type);
}

}  // namespace vault_core::envelope::aead
