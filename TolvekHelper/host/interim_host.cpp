#include "TolvekHelper/host/interim_host.hpp"

#include "vault-core/src/crypto/random.hpp"
#include "vault-platform/src/uuid.hpp"

namespace tolvek {

std::string newUuid() { return vault_platform::uuid::format(vault_core::random::uuid_v4()); }

PResult<Json> InterimVaultHost::call(const std::string& method, const std::vector<Json>&) {
    if (method == "newUuid") return Json(newUuid());
    if (method == "heartbeat") {
        // No session token is ever issued here, so none is active.
        Json o = Json::object();
        o["active"] = false;
        return o;
    }
    return std::unexpected(PlatformError("E_UNSUPPORTED", "método"));
}

PResult<Json> InterimVaultHost::capture(std::span<const std::uint8_t>, const std::optional<std::string>&) {
    return std::unexpected(PlatformError("E_SESSION", "handle"));
}

PResult<OpenedDocument> InterimVaultHost::openBlob(const Dict&) {
    return std::unexpected(PlatformError("E_SESSION", "handle"));
}

}  // namespace tolvek
