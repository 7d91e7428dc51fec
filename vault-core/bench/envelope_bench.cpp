// Seal and open of a 25 MiB document blob envelope beside the bare libsodium
// call on the same bytes, so the envelope's own cost (associated data,
// header, output allocation, guarded plaintext) shows as a ratio. Each bare
// call appears twice: into a buffer reused across iterations, and into a
// buffer allocated per call the way the envelope must (a fresh owned output
// on seal, fresh guarded memory on open).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "vault-core/src/envelope/aead.hpp"

namespace {

using namespace vault_core;

// The same 25 MiB size is used for the plaintext and for every byte count reported.
constexpr std::size_t kSize = 25u * 1024 * 1024;

// Members initialise in order: the two ids (each `Id{1}`/`Id{2}` sets only the first byte and
// zeroes the rest), the aad that names them, the key, the plaintext, the encoded ad bytes and
// finally the sealed envelope.
struct Fixture {
    Id document_id{1};
    Id blob_id{2};
    Aad aad = Aad::DocumentBlob{document_id, blob_id, 1};
    Key32 key = Key32::random();
    SecretBytes plaintext = SecretBytes::random(kSize);
    // These are the associated-data bytes that the raw calls authenticate against. The encode
    // result is dereferenced on the assumption that it succeeds.
    std::vector<std::uint8_t> ad = *aad.encode(1, 2);
    // The raw calls below read this layout: a 24-byte nonce at offset 6, which ends at offset 30,
    // then ciphertext and tag from offset 30 to the end.
    std::vector<std::uint8_t> sealed = *envelope::aead::seal(key, plaintext.span(), aad);
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_EnvelopeSeal(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto out = envelope::aead::seal(f.key, f.plaintext.span(), f.aad);
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_RawSealReusedBuffer(benchmark::State& state) {
    auto& f = fixture();
    // The output is allocated once, holding kSize plus the 16-byte tag, so this variant times the
    // cipher alone.
    std::vector<std::uint8_t> out(kSize + 16);
    // The raw seal reuses the nonce stored in the fixture's envelope, at offset 6.
    const auto* nonce = f.sealed.data() + 6;
    for (auto _ : state) {
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, f.plaintext.data(), kSize, f.ad.data(),
                                                   f.ad.size(), nullptr, nonce, f.key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_RawSealFreshBuffer(benchmark::State& state) {
    auto& f = fixture();
    const auto* nonce = f.sealed.data() + 6;
    for (auto _ : state) {
        // The vector is allocated and zero-filled on every iteration, like the owned output a seal
        // must return, so that cost is timed too.
        std::vector<std::uint8_t> out(kSize + 16);
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, f.plaintext.data(), kSize, f.ad.data(),
                                                   f.ad.size(), nullptr, nonce, f.key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_EnvelopeOpen(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Each call returns fresh guarded plaintext, which is the cost the two raw open variants
        // bracket.
        auto out = envelope::aead::open(f.sealed, f.key, f.aad);
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_RawOpenReusedGuardedBuffer(benchmark::State& state) {
    auto& f = fixture();
    SecretBytes out = SecretBytes::zeroed(kSize);
    for (auto _ : state) {
        unsigned long long len = 0;
        // Adding 30 skips the six leading bytes and the nonce, and the length is cut by the same
        // 30. Only the ciphertext and its tag are passed.
        int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, f.sealed.data() + 30,
                                                            f.sealed.size() - 30, f.ad.data(), f.ad.size(),
                                                            f.sealed.data() + 6, f.key.data());
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_RawOpenFreshGuardedBuffer(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // A new guarded buffer is allocated and zeroed on every iteration, matching what an open
        // must do for each document.
        SecretBytes out = SecretBytes::zeroed(kSize);
        unsigned long long len = 0;
        int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, f.sealed.data() + 30,
                                                            f.sealed.size() - 30, f.ad.data(), f.ad.size(),
                                                            f.sealed.data() + 6, f.key.data());
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace

// The envelope benchmark is followed by its two raw counterparts, first for seal and then for
// open.
BENCHMARK(BM_EnvelopeSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSealReusedBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSealFreshBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnvelopeOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpenReusedGuardedBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpenFreshGuardedBuffer)->Unit(benchmark::kMillisecond);
