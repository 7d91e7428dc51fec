#pragma once
// Example values of every type that crosses the boundary, for round-trip and
// conformance tests: `Sample<T>::make(seed)`. The records' and enums' makers
// are generated from the interface definition (wire_samples.gen.hpp, for the
// core's types; the host generates its own); the primitives and containers
// are here. Values vary with the seed: texts include multi-byte UTF-8,
// optionals are present or absent, lists hold 0 to 2 items.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vault_test::wire_samples {

struct Seed {
    std::uint32_t n = 0;
    std::uint32_t next() { return ++n; }
};

template <typename T>
struct Sample;

template <>
struct Sample<std::uint8_t> {
    static std::uint8_t make(Seed& s) { return static_cast<std::uint8_t>(s.next() * 37); }
};
template <>
struct Sample<std::uint32_t> {
    static std::uint32_t make(Seed& s) { return s.next() * 2654435761u; }
};
template <>
struct Sample<std::uint64_t> {
    static std::uint64_t make(Seed& s) { return std::uint64_t{s.next()} * 0x9E3779B97F4A7C15ull; }
};
template <>
struct Sample<bool> {
    static bool make(Seed& s) { return s.next() % 2 == 1; }
};
template <>
struct Sample<std::string> {
    static std::string make(Seed& s) {
        static const char* const texts[] = {"0123abcd-4567-89ef-0123-456789abcdef", "", "sesión inválida",
                                            "\xF0\x9F\x94\x91 key", "image/jpeg"};
        return texts[s.next() % 5];
    }
};
template <>
struct Sample<std::vector<std::uint8_t>> {
    static std::vector<std::uint8_t> make(Seed& s) {
        const std::uint32_t n = s.next();
        std::vector<std::uint8_t> out((n % 4) * 11);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(n + i * 7);
        return out;
    }
};
template <typename T>
struct Sample<std::optional<T>> {
    static std::optional<T> make(Seed& s) {
        if (s.next() % 2 == 0) return std::nullopt;
        return Sample<T>::make(s);
    }
};
template <typename T>
struct Sample<std::vector<T>> {
    static std::vector<T> make(Seed& s) {
        std::vector<T> out;
        const std::uint32_t n = s.next() % 3;
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(Sample<T>::make(s));
        return out;
    }
};

}  // namespace vault_test::wire_samples
