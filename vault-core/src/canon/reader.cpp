/*
 * Implements `Reader::key32`, which gives a zero key after any error so the record can still be
 * filled; `finish` then reports that error.
 */
#include "vault-core/src/canon/reader.hpp"

namespace vault_core::canon {

Key32 Reader::key32() {
    if (!error_) {
        auto key = d_.key32();
        if (key) return std::move(*key);
        error_ = key.error();
    }
    static constexpr std::array<std::uint8_t, Key32::size_bytes> zero{};
    auto empty = Key32::from_slice(zero);
    // 32 bytes always make a key.
    invariant_eq(empty.has_value(), true);
    return std::move(*empty);
}

}  // namespace vault_core::canon
