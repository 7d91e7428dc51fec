// Lifts every interface record and enum on the host side from untrusted bytes
// in a core-allocated buffer, as the bridge lifts what the core returns. The
// first byte picks the type. A lift may only succeed or raise
// BridgeInternalError; a value it accepts must lift again from its own
// encoding. The stop on a broken invariant (a negative length) is turned into
// an exception here, since the core never writes one and a fuzzer will.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "TolvekHelper/bridge/records.hpp"

namespace tolvek::fuzz {

struct Stopped {};
[[noreturn]] inline void stop_by_throwing(std::string_view) { throw Stopped{}; }

template <typename T>
void lift_and_relift(std::span<const std::uint8_t> bytes) {
    try {
        const T value = Codec<T>::lift(make_call_buffer(bytes));
        if (!(Codec<T>::lift(Codec<T>::lower(value)) == value)) std::abort();
    } catch (const BridgeInternalError&) {
    } catch (const Stopped&) {
    }
}

using Lift = void (*)(std::span<const std::uint8_t>);
#define TOLVEK_FUZZ_ENTRY(T) &lift_and_relift<T>,
inline constexpr Lift kLifts[] = {TOLVEK_WIRE_TYPES(TOLVEK_FUZZ_ENTRY)};
#undef TOLVEK_FUZZ_ENTRY
inline constexpr std::size_t kLiftCount = std::size(kLifts);

}  // namespace tolvek::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tolvek::fuzz;
    if (size < 2) return 0;  // a lifted buffer is never empty
    tolvek::set_stop_handler(&stop_by_throwing);
    kLifts[data[0] % kLiftCount](std::span<const std::uint8_t>(data + 1, size - 1));
    return 0;
}
