/*
 * Seeds each handle counter with a random odd first handle drawn from fresh random bytes.
 */
#include "vault-platform/src/registry.hpp"

#include "vault-core/src/crypto/random.hpp"

namespace vault_platform {

Handle handle_seed(const std::array<std::uint8_t, 32>& random) {
    Handle seed = 0;
    // Byte 6 ends highest and byte 0 lowest, so bytes 0..6 form a little-endian 56-bit value.
    for (int i = 6; i >= 0; --i) seed = (seed << 8) | random[static_cast<std::size_t>(i)];
    return seed | 1;
}

HandleCounter::HandleCounter() : next_(handle_seed(vault_core::crypto::random::bytes32())) {}

}  // namespace vault_platform
