#pragma once
// Cheap mutations of valid encodings, for the tests that run a fuzz target
// over every type's samples without a fuzzing engine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vault_test {

using MutationBytes = std::vector<std::uint8_t>;

// Runs `run` over the input, its cuts every third byte from `firstCut`, a
// flipped high bit and an 0xFF byte every fifth byte after the first, and the
// input with one byte appended.
template <typename Run>
void runMutations(const MutationBytes& input, std::size_t firstCut, Run run) {
    run(input);
    for (std::size_t cut = firstCut; cut < input.size(); cut += 3)
        run(MutationBytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut)));
    for (std::size_t at = 1; at < input.size(); at += 5) {
        MutationBytes flipped = input;
        flipped[at] ^= 0x80;
        run(flipped);
        flipped[at] = 0xFF;
        run(flipped);
    }
    MutationBytes longer = input;
    longer.push_back(1);
    run(longer);
}

// Writes every other input (the first sample of each type) as "seed-<n>"
// into `dir`.
inline void writeSeeds(const std::filesystem::path& dir, const std::vector<MutationBytes>& inputs) {
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < inputs.size(); i += 2) {
        std::ofstream(dir / ("seed-" + std::to_string(i / 2)), std::ios::binary)
            .write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
    }
}

}  // namespace vault_test
