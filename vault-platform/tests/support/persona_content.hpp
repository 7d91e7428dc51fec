#pragma once
// What a persona holds, made for operation tests through the real rules: a
// persona shared with another account on its own device, trip-part JSON,
// and documents sealed and opened on a session of a core object.

#include <cstdint>
#include <string>
#include <string_view>

#include "vault-core/src/document/open.hpp"
#include "vault-core/src/id.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/tests/support/vault_device.hpp"

namespace vault_test {

// A valid trip part listing `persona_id` (text) as its only traveler.
std::string trip_part_json(std::string_view persona_id, std::string_view name = "Verano en Lisboa");

// One side of a sharing: a device and the session of an account on it.
struct Holder {
    VaultDevice& device;
    vault_platform::Handle session;
    const TestAccount& account;
};

// `from` grants the persona to `to` with `role` and `to` accepts it, so
// that `to`'s session holds the key.
vault_platform::GrantRow share_persona(const Holder& from, const Holder& to,
                                       const vault_platform::PersonaPrepared& persona, vault_platform::RoleOut role,
                                       std::uint64_t now);

// A stored document of the persona: its row and its one JPEG blob.
struct TestDocument {
    vault_core::document::DocumentRow row;
    vault_core::Id blob_id{};
    vault_platform::Bytes blob_envelope;
    vault_platform::Bytes plaintext;
};

// Seals a new one-blob document on the session (`seed` varies the ids and
// the content).
TestDocument seal_document(VaultDevice& device, vault_platform::Handle session, const Id& persona_id,
                           std::uint8_t seed);

// The blob's plaintext opened on the session, or the rule's error.
vault_platform::PResult<vault_platform::Bytes> open_document(VaultDevice& device, vault_platform::Handle session,
                                                             const TestDocument& doc);

}  // namespace vault_test
