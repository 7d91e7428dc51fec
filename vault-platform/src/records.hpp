#pragma once
// Plain values that the core object takes from or returns to the host.

#include <cstdint>
#include <string>

namespace vault_platform {

// One blob of a document: its id text and the size of its sealed envelope
// (plaintext size plus 46).
struct DocBlob {
    std::string blob_id;
    std::uint64_t size = 0;

    friend bool operator==(const DocBlob&, const DocBlob&) = default;
};

// Result of a cache trim.
struct CacheTrimmed {
    std::uint32_t removed_files = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t kept_bytes = 0;

    friend bool operator==(const CacheTrimmed&, const CacheTrimmed&) = default;
};

}  // namespace vault_platform
