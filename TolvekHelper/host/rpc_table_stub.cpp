// TEMPORARY stand-in for the procedure table until host/rpc_table.cpp lands;
// delete this file then. It answers "newUuid" from the core and every other
// name as the table answers a name it does not know.
#include "TolvekHelper/host/rpc_table.hpp"

namespace tolvek {

HostResult<Json> dispatchRpc(RpcHost& host, const std::string& method, const std::vector<Json>&) {
    if (method == "newUuid") {
        try {
            return Json(host.platform().newUuid());
        } catch (const PlatformError& e) {
            return std::unexpected(e);
        }
    }
    return host_fail("E_UNSUPPORTED", "método");
}

}  // namespace tolvek
