#pragma once
// The interface records of trip parts: a row as the backend holds it, and
// what the backend must store after a sealing, an edit or a re-encryption.

#include <cstdint>
#include <string>

#include "vault-platform/src/records.hpp"

namespace vault_platform {

struct TripPartRowIn {
    std::string trip_part_id;
    std::string persona_id;
    std::uint32_t cp_version = 0;  // of the persona key that wraps the DEK
    std::uint32_t dek_version = 0;
    std::uint32_t part_version = 0;
    Bytes dek_wrap;  // envelope type 3
    Bytes part_ct;   // envelope type 20

    friend bool operator==(const TripPartRowIn&, const TripPartRowIn&) = default;
};

struct SealedTripPart {
    Bytes dek_wrap;  // envelope type 3, 78 bytes
    Bytes part_ct;   // envelope type 20
    std::uint32_t cp_version = 0;
    std::uint32_t dek_version = 0;
    std::uint32_t part_version = 0;

    friend bool operator==(const SealedTripPart&, const SealedTripPart&) = default;
};

}  // namespace vault_platform
