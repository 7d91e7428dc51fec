// Runs the host's lift fuzz target over valid encodings of every type and
// their cuts, flips and extensions, so it is known to build and hold its own
// checks without a fuzzing toolchain. With VAULT_WRITE_FUZZ_CORPUS set to a
// folder, also writes the valid encodings there as its seed corpus.

#include <gtest/gtest.h>

#include <cstdlib>

#include "vault-core/tests/support/mutations.hpp"
#include "TolvekHelper/fuzz/bridge_lift_fuzz.cpp"
#include "TolvekHelper/tests/support/wire_samples.gen.hpp"

namespace tolvek {
namespace {

template <typename T>
Bytes seed_input(std::uint8_t index, std::uint32_t seed) {
    vault_test::wire_samples::Seed s{seed};
    ByteWriter w;
    Codec<T>::write(vault_test::wire_samples::Sample<T>::make(s), w);
    Bytes input{index};
    input.insert(input.end(), w.bytes().begin(), w.bytes().end());
    return input;
}

std::vector<Bytes> seed_inputs() {
    std::vector<Bytes> out;
    std::uint8_t index = 0;
#define TOLVEK_SEED(T)                                                             \
    for (std::uint32_t seed : {0u, 7u}) out.push_back(seed_input<T>(index, seed)); \
    ++index;
    TOLVEK_WIRE_TYPES(TOLVEK_SEED)
#undef TOLVEK_SEED
    return out;
}

void run(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(BridgeFuzzTarget, SurvivesMutationsOfEveryType) {
    const auto inputs = seed_inputs();
    ASSERT_EQ(inputs.size(), 2 * fuzz::kLiftCount);
    for (const auto& input : inputs) vault_test::runMutations(input, 2, run);
    set_stop_handler(nullptr);
    if (const char* dir = std::getenv("VAULT_WRITE_FUZZ_CORPUS")) vault_test::writeSeeds(dir, inputs);
}

}  // namespace
}  // namespace tolvek
