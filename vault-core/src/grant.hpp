#pragma once
// Persona grants: one persona key handed to one identity. The granter seals
// the key to the grantee's X25519 key (sealed envelope type 4) and signs a
// grant record (signed record type 16) with its signing key. Accepting a
// grant checks the granter against this device's pins and the granter's
// rotation chain, opens the key, and proves it by opening the persona's
// profile with it.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/pins.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"
#include "vault-core/src/profile/profile.hpp"

namespace vault_core {

// A grant record and its Ed25519 signature by the granter.
struct GrantCreated {
    GrantRecord grant;
    std::array<std::uint8_t, 64> sig;

    // The signed record of type 16: the encoded grant with `sig` as trailer.
    // Fails only with the encoder's error.
    Result<std::vector<std::uint8_t>> envelope() const;
};

// The persona a grant is for, as the grantee reads it from the backend.
struct GrantPersonaRow {
    Id persona_id;
    Id family_id;
    std::uint32_t cp_version;
    std::uint32_t profile_version;
    std::vector<std::uint8_t> profile_ct;  // the type-8 profile envelope
};

// Everything needed to accept one grant.
struct GrantAcceptRequest {
    GrantRecord grant;
    std::vector<std::uint8_t> sig;
    GrantPersonaRow persona;
    // Absent only for a grant the user made to itself.
    std::optional<PublicKeysRecord> granter;
    // The granter's rotations, oldest first.
    std::vector<RotationRecord> granter_rotations;
    std::uint64_t now;
};

// An accepted grant: the opened persona key and the profile it opened.
struct GrantAccepted {
    Id persona_id;
    Key32 cp;
    profile::OpenedProfile profile;
    std::uint32_t cp_version;
    std::uint32_t profile_version;
    Role role;

    // "GrantAccepted(role=<name>, cp_version=N)".
    std::string debug() const;
};
std::ostream& operator<<(std::ostream& os, const GrantAccepted& g);

namespace grant {

// A grant of `cp` to `grantee`, signed by `sk` as `granter_user_id`. The
// grantee must be pinned with exactly these keys ("E_PEER_UNVERIFIED");
// version 0 is "E_ARG". `pins` is only read.
Result<GrantCreated> create(const SignKeyPair& sk, IdView granter_user_id, const TofuPins& pins,
                            const VerifiedIdentity& grantee, IdView family_id, IdView persona_id, Role role,
                            std::uint32_t cp_version, const Key32& cp, std::uint64_t granted_at);

// Accepts a grant made to `user_id`, whose keys are `ik` and `sk`. The
// checks run in a fixed order and the first failure decides the code. A
// granter seen for the first time is pinned, but `pins` changes only when
// the whole acceptance succeeds.
Result<GrantAccepted> accept(const BoxKeyPair& ik, const SignKeyPair& sk, IdView user_id, TofuPins& pins,
                             const GrantAcceptRequest& request);

}  // namespace grant

}  // namespace vault_core
