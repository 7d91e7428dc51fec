// Runs the wire-format fuzz target over valid encodings of every type and
// their cuts, flips and extensions, so it is known to build and hold its own
// checks without a fuzzing toolchain. With VAULT_WRITE_FUZZ_CORPUS set to a
// folder, also writes the valid encodings there as its seed corpus.

#include <gtest/gtest.h>

#include <cstdlib>

#include "vault-core/tests/support/mutations.hpp"
#include "vault-platform/fuzz/wire_records_fuzz.cpp"
#include "vault-platform/tests/support/wire_samples.gen.hpp"

namespace vault_platform::wire {
namespace {

template <typename T>
Bytes seed_input(std::uint8_t index, std::uint32_t seed) {
    vault_test::wire_samples::Seed s{seed};
    Writer w;
    Codec<T>::write(w, vault_test::wire_samples::Sample<T>::make(s));
    Bytes input{index};
    input.insert(input.end(), w.view().begin(), w.view().end());
    return input;
}

std::vector<Bytes> seed_inputs() {
    std::vector<Bytes> out;
    std::uint8_t index = 0;
#define VAULT_SEED(T)                                                          \
    for (std::uint32_t seed : {0u, 7u}) out.push_back(seed_input<T>(index, seed)); \
    ++index;
    VAULT_WIRE_TYPES(VAULT_SEED)
#undef VAULT_SEED
    return out;
}

void run(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(WireFuzzTarget, SurvivesMutationsOfEveryType) {
    const auto inputs = seed_inputs();
    ASSERT_EQ(inputs.size(), 2 * fuzz::kReaderCount);
    for (const auto& input : inputs) vault_test::runMutations(input, 1, run);
    if (const char* dir = std::getenv("VAULT_WRITE_FUZZ_CORPUS")) vault_test::writeSeeds(dir, inputs);
}

}  // namespace
}  // namespace vault_platform::wire
