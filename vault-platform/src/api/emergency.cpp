// Emergency grants: the account holder names a contact and an access level
// for some of its personas, and each persona's key is granted to the
// contact ahead of time. The grants are made all at once or not at all; the
// caller stores them with the contact on the backend.

#include <algorithm>
#include <string>
#include <vector>

#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/peer_keys.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace {

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

PResult<std::vector<EmergencyGrantOut>> VaultPlatform::emergency_prepare_grants(
    Handle session, const PublicKeysRow& contact, std::span<const RotationRow> contact_rotations,
    const std::vector<std::string>& persona_ids, std::string_view level, std::uint64_t now) {
    auto role = emergency::emergency_role(level);
    if (!role) return std::unexpected(role.error());

    std::vector<vault_core::Id> personas;
    personas.reserve(persona_ids.size());
    for (const auto& text : persona_ids) {
        auto id = uuid::parse(text);
        if (!id) return std::unexpected(id.error());
        personas.push_back(*id);
    }
    // Compared as parsed ids: two texts differing only in letter case name
    // the same persona.
    if (personas.empty()) return platform_fail(VaultError::Arg, "persona_ids");
    for (std::size_t i = 1; i < personas.size(); ++i) {
        if (std::find(personas.begin(), personas.begin() + static_cast<std::ptrdiff_t>(i), personas[i]) !=
            personas.begin() + static_cast<std::ptrdiff_t>(i)) {
            return platform_fail(VaultError::Arg, "persona_ids");
        }
    }

    auto keys = api::check_keys_row(contact);
    if (!keys) return std::unexpected(keys.error());
    auto chain = api::rotation_list(contact_rotations);
    if (!chain) return std::unexpected(chain.error());

    // A pin taken here stays in the session when a grant below fails (the
    // registry then leaves the generation as it was); it reaches the disk
    // with the next write of the pins.
    return registry_.mutate(session, [&](vault_core::CoreSession& s) -> PResult<std::vector<EmergencyGrantOut>> {
        if (keys->user_id == s.user_id()) return platform_fail(VaultError::Arg, "contact");
        // A compromise in the chain leaves the pin on the old keys; the
        // grants below are then refused as unverified.
        if (auto seen = s.pins().observe_peer(*keys, *chain, now); !seen) {
            return std::unexpected(PlatformError::from(seen.error()));
        }
        std::vector<EmergencyGrantOut> out;
        out.reserve(personas.size());
        for (const auto& persona : personas) {
            auto created = s.create_grant(*keys, persona, *role, now);
            if (!created) return std::unexpected(PlatformError::from(created.error()));
            const auto& g = created->grant;
            out.push_back(EmergencyGrantOut{uuid::format(persona), bytes_of(g.grantee_ik_pub),
                                            bytes_of(g.grantee_sk_pub), g.cp_version, g.granted_at, g.cp_grant,
                                            bytes_of(created->sig)});
        }
        return out;
    });
}

}  // namespace vault_platform
