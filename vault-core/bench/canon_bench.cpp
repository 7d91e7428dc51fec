// Canonical encoding: a typical signed-record message and a 1 MiB byte field.

#include "vault-core/src/canon/canon.hpp"
#include "vault-core/src/id.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

using vault_core::canon::Decoder;
using vault_core::canon::Encoder;
using vault_core::Id;

// The two ids are each other's bytes reversed. kKey's `{7}` sets the first byte to 7 and
// zero-fills the other 31.
const Id kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Id kPersona = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const std::array<std::uint8_t, 32> kKey = {7};

// Roughly a grant record: ids, versions, a key, a name, a time, a small blob.
std::vector<std::uint8_t> typical_message() {
    // The 100-byte blob is static, so building it is not timed on each call.
    static const std::vector<std::uint8_t> blob(100, 0x42);
    // The domain string written here is the one the decoder's header call must be given below.
    auto e = Encoder::message_v1("tk1/sig/grant");
    e.uuid(kPersona)
        .uuid(kUser)
        .u32(3)
        .u8(2)
        .bytes(kKey)
        .str("María José Núñez")
        .ts(1760000000)
        .vbytes(blob);
    // `value()` assumes the encode succeeds, and the returned vector is a fresh allocation on each
    // call.
    return e.finish().value();
}

void BM_EncodeTypical(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(typical_message());
}
BENCHMARK(BM_EncodeTypical);

void BM_DecodeTypical(benchmark::State& state) {
    // The message is encoded once outside the loop, so only decoding is timed.
    const auto bytes = typical_message();
    for (auto _ : state) {
        // Reads must follow the encode order exactly: header, persona uuid, user uuid, u32, u8, 32
        // bytes, str, ts, vbytes, then finish.
        Decoder d(bytes);
        benchmark::DoNotOptimize(d.header("tk1/sig/grant"));
        benchmark::DoNotOptimize(d.uuid());
        benchmark::DoNotOptimize(d.uuid());
        benchmark::DoNotOptimize(d.u32());
        benchmark::DoNotOptimize(d.u8());
        benchmark::DoNotOptimize(d.bytes<32>());
        benchmark::DoNotOptimize(d.str());
        benchmark::DoNotOptimize(d.ts());
        benchmark::DoNotOptimize(d.vbytes());
        benchmark::DoNotOptimize(d.finish());
    }
}
BENCHMARK(BM_DecodeTypical);

// A key field read straight into guarded memory (one sodium_malloc).
void BM_DecodeKey32(benchmark::State& state) {
    for (auto _ : state) {
        // The decoder reads the 32 raw key bytes with no header, since only the key field is being
        // measured.
        Decoder d(kKey);
        benchmark::DoNotOptimize(d.key32());
    }
}
BENCHMARK(BM_DecodeKey32);

const std::vector<std::uint8_t>& mebibyte() {
    // 1 << 20 is 1,048,576 bytes of 0x5A, built once and shared by both 1 MiB benchmarks.
    static const std::vector<std::uint8_t> b(1 << 20, 0x5A);
    return b;
}

void BM_EncodeVbytes1MiB(benchmark::State& state) {
    for (auto _ : state) {
        // The encoder is created inside the loop, so the time includes writing the header and
        // copying the whole mebibyte.
        auto e = Encoder::message_v1("tk1/aad/document-blob");
        e.vbytes(mebibyte());
        benchmark::DoNotOptimize(e.finish());
    }
    // Only the payload is counted, not the header or the length prefix.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_EncodeVbytes1MiB);

void BM_DecodeVbytes1MiB(benchmark::State& state) {
    auto e = Encoder::message_v1("tk1/aad/document-blob");
    // The message is encoded once before the loop and only decoded inside it.
    const auto bytes = e.vbytes(mebibyte()).finish().value();
    for (auto _ : state) {
        Decoder d(bytes);
        benchmark::DoNotOptimize(d.header("tk1/aad/document-blob"));
        benchmark::DoNotOptimize(d.vbytes());
        benchmark::DoNotOptimize(d.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_DecodeVbytes1MiB);

}  // namespace
