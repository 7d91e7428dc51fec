// AEAD seal and open of a 25 MiB document held in guarded memory: the
// vault's wrapper next to the bare libsodium call, so the wrapper's own cost
// (output allocation, zero fill, guarded plaintext buffer) shows as a ratio.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/crypto/random.hpp"
#include "vault-core/src/crypto/secret.hpp"

namespace {

using namespace vault_core;

// 25 MiB is 26,214,400 bytes. Every benchmark reports this many bytes per iteration, so throughput
// counts plaintext only and not the 16-byte tag.
constexpr std::size_t kSize = 25u * 1024 * 1024;

// Members initialise in declaration order, so `sealed` is built from the key, nonce, plaintext and
// ad above it. It is the wrapper's own output, so both open benchmarks decrypt a real sealed
// message. The dereference assumes that first seal succeeds.
struct Fixture {
    Key32 key = Key32::random();
    crypto::primitives::Nonce nonce = crypto::random::nonce();
    SecretBytes plaintext = SecretBytes::random(kSize);
    std::vector<std::uint8_t> ad = {'t', 'k', '1'};
    std::vector<std::uint8_t> sealed = *crypto::primitives::aead_encrypt(key, nonce, plaintext.span(), ad);
};

// The function-local static is built on the first call. Each benchmark calls this before its timed
// loop, so the 25 MiB setup and the first seal stay outside the measured time, and all four
// benchmarks share one fixture.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SealWrapper(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // A fresh output is allocated on each iteration, which is part of the wrapper cost being
        // compared. DoNotOptimize on its data keeps the call from being optimised away.
        auto out = crypto::primitives::aead_encrypt(f.key, f.nonce, f.plaintext.span(), f.ad);
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_SealRaw(benchmark::State& state) {
    auto& f = fixture();
    // The ciphertext plus the 16-byte Poly1305 tag. It is allocated once outside the loop, so the
    // raw figure has no allocation in it.
    std::vector<std::uint8_t> out(kSize + 16);
    for (auto _ : state) {
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, f.plaintext.data(), kSize, f.ad.data(),
                                                   f.ad.size(), nullptr, f.nonce.data(), f.key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_OpenWrapper(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto out = crypto::primitives::aead_decrypt(f.key, f.nonce, f.sealed, f.ad);
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_OpenRaw(benchmark::State& state) {
    auto& f = fixture();
    // Guarded output is allocated and zeroed once and then reused, so the raw open writes into the
    // same kind of memory as the wrapper but pays for it only once.
    SecretBytes out = SecretBytes::zeroed(kSize);
    for (auto _ : state) {
        unsigned long long len = 0;
        // The whole of `sealed` is passed as ciphertext, with the nonce and ad given separately.
        // The return code is only kept alive, not checked.
        int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, f.sealed.data(),
                                                            f.sealed.size(), f.ad.data(), f.ad.size(),
                                                            f.nonce.data(), f.key.data());
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace

// Results are shown in milliseconds because one iteration handles 25 MiB.
BENCHMARK(BM_SealWrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenWrapper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenRaw)->Unit(benchmark::kMillisecond);
