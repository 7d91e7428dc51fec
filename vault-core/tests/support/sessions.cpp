/*
 * Opens unlocked CoreSessions for test identities and gives them personas. Key pairs and keys are
 * cloned from their raw parts, so a session can take ownership while the test keeps the originals.
 * open_session passes a SessionSetup's device, pins, watermarks, CR version and time to
 * CoreSession::open together with a fresh random CC.
 */
#include "vault-core/tests/support/sessions.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace vault_test {

// Rebuilt from the public key and a copy of the secret bytes.
vault_core::BoxKeyPair clone(const vault_core::BoxKeyPair& keys) {
    return vault_core::BoxKeyPair::from_parts(keys.public_key(),
                                              vault_core::SecretBytes::from_slice(keys.secret_key().span()))
        .value();
}

vault_core::SignKeyPair clone(const vault_core::SignKeyPair& keys) {
    return vault_core::SignKeyPair::from_seed(keys.seed().span()).value();
}

vault_core::Key32 clone(const vault_core::Key32& key) { return vault_core::Key32::from_slice(key.span()).value(); }

Id default_device() { return make_id(0xD0); }

vault_core::CoreSession open_session(const TestIdentity& identity, SessionSetup setup) {
    // Each call draws a new random CC, so two sessions of one identity do not share one CC.
    auto session = vault_core::CoreSession::open(std::move(setup.pins), vault_core::Key32::random(), clone(identity.ik),
                                                 clone(identity.sk), identity.user_id, setup.device_id,
                                                 std::move(setup.watermarks), identity.verified.bundle_version,
                                                 setup.cr_version, identity.verified, setup.now);
    if (!session) {
        ADD_FAILURE() << "test session does not open: " << session.error();
        // abort ends the whole test program, because the caller cannot go on without a session.
        std::abort();
    }
    return std::move(*session);
}

std::string profile_json(std::string_view kind) {
    // `kind` is pasted in without escaping, so it must not contain quotes.
    return R"({"schema_version":1,"kind":")" + std::string(kind) + R"(","display_name":"Ana"})";
}

std::vector<std::uint8_t> seal_profile(const vault_core::Key32& cp, const Id& persona_id, std::uint32_t cp_version,
                                       std::uint32_t profile_version, std::string_view json) {
    const auto text = bytes_of(json);
    // The AAD binds the persona id, CP version and profile version, so opening the envelope needs
    // the same three values.
    return vault_core::envelope::aead::seal(cp, text, vault_core::Aad::Profile{persona_id, cp_version, profile_version})
        .value();
}

TestPersona give_persona(vault_core::CoreSession& session, const Id& persona_id, const Id& family_id,
                         vault_core::Role role, std::uint32_t cp_version) {
    auto cp = vault_core::Key32::random();
    // The copy is taken first because put_cp takes `cp` by move.
    auto copy = clone(cp);
    session.put_cp(persona_id, family_id, role, cp_version, std::move(cp));
    return TestPersona{persona_id, family_id, std::move(copy), cp_version, role};
}

}  // namespace vault_test
