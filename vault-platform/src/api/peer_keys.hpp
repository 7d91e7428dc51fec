#pragma once
// The checks every operation makes on a peer's published keys before a rule
// may trust them: the row converted, then its self-signature and context
// verified for the user it names; and the peer's rotation chain converted
// in the order given.

#include <span>
#include <string>
#include <vector>

#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/records.hpp"

namespace vault_platform::api {

// "E_ARG" from the conversion, then "E_ID_SELFSIG", "E_ID_CONTEXT",
// "E_ENV_VERSION", "E_PARAMS_VERSION" (detail "vault-core").
PResult<vault_core::VerifiedIdentity> check_keys_row(const PublicKeysRow& row);

// The first row that does not convert ends it.
PResult<std::vector<vault_core::RotationRecord>> rotation_list(std::span<const RotationRow> rows);

// The first 25 bytes of an identity fingerprint in display form.
std::string fingerprint_text(const vault_core::VerifiedIdentity& keys);

}  // namespace vault_platform::api
