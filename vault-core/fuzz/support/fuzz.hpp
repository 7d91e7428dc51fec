#pragma once
// Shared pieces of the fuzz targets: a check that aborts (so libFuzzer keeps
// the input as a crash), a cursor over the fuzzer's bytes, and the hook that
// writes a target's seed corpus.
//
// Seeds: every target defines VAULT_FUZZ_SEEDS with a function that builds
// its seeds with the project's own encoders. Run the target with
// VAULT_FUZZ_WRITE_SEEDS=<folder> and it writes them there as seed-NNN and
// exits (scripts/fuzz seeds does this for every target).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/src/document/values.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/json.hpp"

namespace vault_fuzz {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::vault_fuzz::check_failed(#cond, __FILE__, __LINE__))

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A value the target needs to have succeeded while building seeds.
template <typename R>
auto must(R&& r) {
    if (!r) check_failed("seed encoder failed", __FILE__, __LINE__);
    return std::move(*r);
}

// Takes leading bytes off the fuzzer's input; past the end it gives zeros
// and empty spans, so a harness never reads out of bounds.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, rest_.size());
        auto out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return out;
    }
    std::span<const std::uint8_t> rest() const { return rest_; }

private:
    std::span<const std::uint8_t> rest_;
};

inline void write_seeds(const std::filesystem::path& dir, const std::vector<Bytes>& seeds) {
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%03zu", i);
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
        if (!out) check_failed("cannot write seed", __FILE__, __LINE__);
    }
}

}  // namespace vault_fuzz

// Defines libFuzzer's start-up hook: with VAULT_FUZZ_WRITE_SEEDS set, writes
// `make_seeds()` into that folder and exits.
#define VAULT_FUZZ_SEEDS(make_seeds)                                                   \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                               \
        if (const char* dir = std::getenv("VAULT_FUZZ_WRITE_SEEDS"); dir && *dir) {    \
            ::vault_fuzz::write_seeds(dir, make_seeds());                              \
            std::exit(0);                                                              \
        }                                                                              \
        return 0;                                                                      \
    }

namespace vault_fuzz {

// Whether every string and every key anywhere in `v` decodes: what a
// content record that passed its schema must satisfy, so that no malformed
// escape reaches the user or the database undecoded.
inline bool all_strings_decode(const vault_core::json::Value& v) {
    if (v.is_string() && !vault_core::document::decode(v.string)) return false;
    for (const auto& item : v.items) {
        if (!all_strings_decode(item)) return false;
    }
    for (const auto& m : v.members) {
        if (!vault_core::document::decode(m.key) || !all_strings_decode(m.value)) return false;
    }
    return true;
}

}  // namespace vault_fuzz
