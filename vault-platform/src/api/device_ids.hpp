#pragma once
// Small steps shared by the device operations (device.cpp, activation.cpp).

#include <cstdint>
#include <span>
#include <string_view>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/records.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform::api {

struct DeviceIds {
    vault_core::Id user;
    vault_core::Id device;
};

// The user id, then the device id; the first bad one fails.
inline PResult<DeviceIds> parse_device_ids(std::string_view user_id, std::string_view device_id) {
    DeviceIds ids{};
    VAULT_TRY_SET(ids.user, uuid::parse(user_id));
    VAULT_TRY_SET(ids.device, uuid::parse(device_id));
    return ids;
}

inline Bytes bytes_of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace vault_platform::api
