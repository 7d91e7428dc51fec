#pragma once
// A first-device enrolment in progress, as the core object's bootstrap table
// keeps it under its handle. Dropping an entry wipes every secret it holds.

#include <optional>
#include <variant>

#include "vault-core/src/id.hpp"
#include "vault-core/src/identity_bootstrap.hpp"
#include "vault-core/src/recovery/pending.hpp"
#include "vault-core/src/session.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform::api {

struct BootstrapEntry {
    // Keys made, waiting for the confirmation, the payload and the commit.
    struct Preparing {
        vault_core::PreparedIdentityBootstrap prepared;
        // The proof of the last successful confirmation of the recovery code.
        std::optional<vault_core::recovery::RecoveryConfirmed> confirmed;
        // DK's secret half is in the secure store.
        bool dk_stored = false;
    };
    // A commit took the keys and its core rule failed. What is kept tells a
    // cancel which device key to delete: the identity never came to be.
    struct Consumed {
        vault_core::Id user_id{};
        bool dk_stored = false;
    };
    // The identity's session, waiting for CC and the local state to be written.
    struct Committed {
        vault_core::CoreSession session;
        bool cc_stored = false;
    };

    std::variant<Preparing, Consumed, Committed> state;

    // The entry in its first state: "E_INTERNAL" "bootstrap consumido por un
    // commit fallido" once consumed, "E_ARG" "el bootstrap ya está
    // comprometido" once committed.
    PResult<Preparing*> preparing();

    // Runs the core commit unless it already ran. Refused, leaving the entry
    // as it was, before DK is stored ("E_ARG" "bootstrap_payload no
    // ejecutado (DK sin persistir)") or without a confirmation ("E_ARG" "CR
    // no confirmada"). A failing core rule leaves the entry consumed.
    PStatus advance_to_committed();

    // The user whose device key a cancel must delete, if any.
    std::optional<vault_core::Id> stored_dk_owner() const;
};

}  // namespace vault_platform::api
