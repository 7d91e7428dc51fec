// Runs the wire-format fuzz target over valid encodings of every type and
// their cuts, flips and extensions, so it is known to build and hold its own
// checks without a fuzzing toolchain. With VAULT_WRITE_FUZZ_CORPUS set to a
// folder, also writes the valid encodings there as its seed corpus.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    for (const auto& input : inputs) {
        run(input);
        for (std::size_t cut = 1; cut < input.size(); cut += 3) run(Bytes(input.begin(), input.begin() + cut));
        for (std::size_t at = 1; at < input.size(); at += 5) {
            Bytes flipped = input;
            flipped[at] ^= 0x80;
            run(flipped);
            flipped[at] = 0xFF;
            run(flipped);
        }
        Bytes longer = input;
        longer.push_back(1);
        run(longer);
    }
    if (const char* dir = std::getenv("VAULT_WRITE_FUZZ_CORPUS")) {
        std::filesystem::create_directories(dir);
        for (std::size_t i = 0; i < inputs.size(); i += 2) {
            std::ofstream(std::filesystem::path(dir) / ("seed-" + std::to_string(i / 2)), std::ios::binary)
                .write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
        }
    }
}

}  // namespace
}  // namespace vault_platform::wire
