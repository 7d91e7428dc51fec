#pragma once
// Stand-in for the vault host until the real one (core bridge, session
// tokens, RPC table) lands: it answers "newUuid" and "heartbeat", and every
// other method as the RPC table answers a method it does not know. No session
// can exist here, so captures and openings fail as for an unknown token.

#include "TolvekHelper/http/handler.hpp"
#include "TolvekHelper/shell/services.hpp"

namespace tolvek {

class InterimVaultHost final : public RequestHandler, public SessionControl {
public:
    // No session ever opens here: the status menu reads "locked".
    bool hasOpenSessions() override { return false; }
    void lockAll() override {}

    PResult<Json> call(const std::string& method, const std::vector<Json>& args) override;
    PResult<Json> capture(std::span<const std::uint8_t> body, const std::optional<std::string>& session) override;
    PResult<OpenedDocument> openBlob(const Dict& request) override;
};

// A fresh random version-4 UUID as 36 lower-case characters with hyphens.
std::string newUuid();

}  // namespace tolvek
