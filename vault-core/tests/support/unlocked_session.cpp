/*
 * Opens a session for a new identity at bundle and CR version 1, on device make_id(0xDE) at
 * kSessionNow, and pins peer identities into a session's pins at that same time.
 */
#include "vault-core/tests/support/unlocked_session.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace vault_test {

UnlockedSession unlocked_session(const Id& user_id) {
    TestIdentity identity = make_identity(user_id, 1);
    // The session takes its own copies of the key pairs.
    auto ik = vault_core::BoxKeyPair::from_parts(
                  identity.ik.public_key(), vault_core::SecretBytes::from_slice(identity.ik.secret_key().span()))
                  .value();
    auto sk = vault_core::SignKeyPair::from_seed(identity.sk.seed().span()).value();
    // A fresh random CC, with empty pins and watermarks.
    auto session = vault_core::CoreSession::open(vault_core::TofuPins{}, vault_core::Key32::random(), std::move(ik),
                                                 std::move(sk), user_id, make_id(0xDE), vault_core::Watermarks{}, 1,
                                                 1, identity.verified, kSessionNow);
    if (!session) ADD_FAILURE() << "test session does not open: " << session.error();
    return UnlockedSession{std::move(identity), std::move(session).value()};
}

void pin_peer(vault_core::CoreSession& session, const TestIdentity& peer) {
    // Observes the peer's verified identity at kSessionNow with an empty second argument; a
    // refusal is recorded as a non-fatal failure.
    auto outcome = session.pins().observe_peer(peer.verified, {}, kSessionNow);
    if (!outcome) ADD_FAILURE() << "peer does not pin: " << outcome.error();
}

}  // namespace vault_test
