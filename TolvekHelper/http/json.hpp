#pragma once
// The host's JSON value: keys kept in insertion order, and every string,
// array and object in wiped memory, since answers carry opened profiles,
// trip parts, headers and the fields read off identity documents.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "TolvekHelper/bridge/wiped.hpp"

namespace tolvek {

using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString, bool, std::int64_t, std::uint64_t,
                                  double, WipingAllocator>;

}  // namespace tolvek
