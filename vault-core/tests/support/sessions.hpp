#pragma once
// Unlocked core sessions for tests: an identity's keys opened on a device
// with a fresh account key, and personas whose keys the session holds.

#include "vault-core/src/id.hpp"
#include "vault-core/src/session.hpp"
#include "vault-core/tests/support/identities.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vault_test {

// Copies of an identity's key pairs, so that a test can both open a session
// with them and keep using the originals.
vault_core::BoxKeyPair clone(const vault_core::BoxKeyPair& keys);
vault_core::SignKeyPair clone(const vault_core::SignKeyPair& keys);
vault_core::Key32 clone(const vault_core::Key32& key);

// The device every fixture session runs on unless a test names another.
Id default_device();

// What `open_session` hands to `CoreSession::open` besides the identity.
struct SessionSetup {
    Id device_id = default_device();
    vault_core::TofuPins pins{};
    vault_core::Watermarks watermarks{};
    std::uint32_t cr_version = 1;
    std::uint64_t now = 1000;
};

// `identity` unlocked with a fresh random CC; the test ends on failure.
vault_core::CoreSession open_session(const TestIdentity& identity, SessionSetup setup = {});

// A self-profile JSON text of the given kind ("self", "dependent", ...).
std::string profile_json(std::string_view kind = "self");
// The profile envelope (type 8) of `json` under `cp`.
std::vector<std::uint8_t> seal_profile(const vault_core::Key32& cp, const Id& persona_id, std::uint32_t cp_version,
                                       std::uint32_t profile_version, std::string_view json);

// A persona whose key the session holds.
struct TestPersona {
    Id persona_id;
    Id family_id;
    vault_core::Key32 cp;  // a copy of the key put into the session
    std::uint32_t cp_version;
    vault_core::Role role;
};

// Puts a fresh random key for `persona_id` into `session` and returns a copy.
TestPersona give_persona(vault_core::CoreSession& session, const Id& persona_id, const Id& family_id,
                         vault_core::Role role = vault_core::Role::Owner, std::uint32_t cp_version = 1);

}  // namespace vault_test
