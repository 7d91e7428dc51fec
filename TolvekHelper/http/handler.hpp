#pragma once
// What the HTTP front asks of the vault host. The host answers every route on
// the connection's own thread; it serialises core work itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TolvekHelper/http/json_args.hpp"

namespace tolvek {

// A document opened for the browser: its plaintext bytes (wiped on release)
// and MIME type.
struct OpenedDocument {
    WipedBytes bytes;
    std::string mime;
};

// A failure that is a `PlatformError` reaches the browser as its code; any
// exception thrown out of a route reaches it as "E_INTERNAL".
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // One "/v1/rpc" call: method name and positional arguments.
    virtual PResult<Json> call(const std::string& method, const std::vector<Json>& args) = 0;
    // One "/v1/capture" upload and its "x-tolvek-session" header.
    virtual PResult<Json> capture(std::span<const std::uint8_t> body, const std::optional<std::string>& session) = 0;
    // One "/v1/open" request.
    virtual PResult<OpenedDocument> openBlob(const Dict& request) = 0;
};

}  // namespace tolvek
