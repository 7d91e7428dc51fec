// Reads every interface record and enum from untrusted bytes as the core
// reads a host's argument. The first byte picks the type; the rest is the
// buffer. An accepted value must write back to exactly the bytes read (the
// core's reader is strict, so the encoding is unique).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vault-platform/src/wire_records.hpp"

namespace vault_platform::wire::fuzz {

template <typename T>
void read_and_rewrite(std::span<const std::uint8_t> bytes) {
    auto v = lift_bytes<T>(bytes);
    if (!v) return;
    Writer w;
    Codec<T>::write(w, *v);
    const auto out = w.view();
    if (out.size() != bytes.size() || !std::equal(out.begin(), out.end(), bytes.begin())) std::abort();
}

using Reader = void (*)(std::span<const std::uint8_t>);
#define VAULT_FUZZ_ENTRY(T) &read_and_rewrite<T>,
inline constexpr Reader kReaders[] = {VAULT_WIRE_TYPES(VAULT_FUZZ_ENTRY)};
#undef VAULT_FUZZ_ENTRY
inline constexpr std::size_t kReaderCount = std::size(kReaders);

}  // namespace vault_platform::wire::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vault_platform::wire::fuzz;
    if (size == 0) return 0;
    kReaders[data[0] % kReaderCount](std::span<const std::uint8_t>(data + 1, size - 1));
    return 0;
}
