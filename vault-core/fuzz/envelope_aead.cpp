// AEAD envelopes of every kind. The first byte picks the associated-data
// kind and the direction: read the rest as an envelope (header, lengths,
// authentication under the fixed key), or seal the rest as a plaintext and
// open it again, which must give the same bytes back.

#include "vault-core/fuzz/support/keys.hpp"

namespace {

using vault_core::Aad;
using vault_fuzz::Bytes;
using vault_fuzz::kDeviceId;
using vault_fuzz::kOtherId;
using vault_fuzz::kUserId;

// kKinds matches the nine kinds that aad_of tells apart (cases 0 to 7 plus the default), so
// reducing a selector by it reaches each kind once.
constexpr std::size_t kKinds = 9;

// Each kind number gives one fixed associated-data value. Any number of 8 or more falls to the
// TripPart default. The AAD also carries the envelope type, which sets the plaintext size limits.
Aad aad_of(std::size_t kind) {
    switch (kind) {
        case 0:
            return Aad::DocumentHeader{kUserId, kOtherId, 3, 4};
        case 1:
            return Aad::DocumentBlob{kUserId, kDeviceId, 3};
        case 2:
            return Aad::DekWrap{kUserId, kOtherId, 2, 3};
        case 3:
            return Aad::CcRecoveryWrap{kUserId, 1};
        case 4:
            return Aad::PrivateBundle{kUserId, 1};
        case 5:
            return Aad::Profile{kOtherId, 1, 2};
        case 6:
            return Aad::ExportManifest{kUserId, kOtherId, 1, 2};
        case 7:
            return Aad::LocalState{kUserId, kDeviceId, 6};
        default:
            return Aad::TripPart{kUserId, kOtherId, 1, 1};
    }
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    const auto key = vault_fuzz::fixed_key();
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        const auto limits = *vault_core::envelope::aead::limits(aad_of(kind).envelope_type());
        // The plaintext is min + 7 bytes, capped at max. For example, min 32 and max 64 give 39
        // bytes. The fill byte 0x30 + kind keeps the seeds of different kinds apart.
        const Bytes plain(std::min<std::size_t>(limits.min + 7, limits.max), static_cast<std::uint8_t>(0x30 + kind));
        auto sealed = vault_fuzz::must(vault_core::envelope::aead::seal(key, plain, aad_of(kind)));
        // Open-mode seed: the kind with the high bit clear, then a valid sealed envelope.
        Bytes env{static_cast<std::uint8_t>(kind)};
        env.insert(env.end(), sealed.begin(), sealed.end());
        out.push_back(std::move(env));
        // Seal-mode seed: the same kind with the high bit set, then the raw plaintext.
        Bytes seal_mode{static_cast<std::uint8_t>(0x80 | kind)};
        seal_mode.insert(seal_mode.end(), plain.begin(), plain.end());
        out.push_back(std::move(seal_mode));
    }
    return out;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vault_fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    // The low seven bits pick the kind modulo 9, so 0x05 and 0x85 both pick kind 5 and differ only
    // in direction.
    const Aad aad = aad_of((mode & 0x7F) % kKinds);
    const std::uint8_t type = aad.envelope_type();
    const auto limits = *vault_core::envelope::aead::limits(type);
    static const auto key = vault_fuzz::fixed_key();
    const auto rest = in.rest();

    if ((mode & 0x80) == 0) {
        // The header is checked apart from open, so that a successful open can be required to
        // imply an accepted header.
        const bool header_ok = vault_core::envelope::aead::check_header(rest, type).has_value();
        auto plain = vault_core::envelope::aead::open(rest, key, aad);
        if (plain) {
            FUZZ_CHECK(header_ok);
            // An accepted envelope is exactly the plaintext plus the fixed overhead, with no slack
            // bytes.
            FUZZ_CHECK(plain->size() + vault_core::envelope::aead::kOverheadBytes == rest.size());
            FUZZ_CHECK(plain->size() >= limits.min && plain->size() <= limits.max);
        }
        return 0;
    }

    auto sealed = vault_core::envelope::aead::seal(key, rest, aad);
    // Sealing must succeed exactly when the plaintext length lies within the inclusive limits for
    // this type.
    const bool fits = rest.size() >= limits.min && rest.size() <= limits.max;
    FUZZ_CHECK(sealed.has_value() == fits);
    if (!sealed) return 0;
    FUZZ_CHECK(sealed->size() == rest.size() + vault_core::envelope::aead::kOverheadBytes);
    FUZZ_CHECK(vault_core::envelope::aead::check_header(*sealed, type).has_value());
    auto back = vault_core::envelope::aead::open(*sealed, key, aad);
    FUZZ_CHECK(back.has_value());
    // Opening the fresh envelope must give back the input byte for byte.
    FUZZ_CHECK(std::equal(back->span().begin(), back->span().end(), rest.begin(), rest.end()));
    return 0;
}
