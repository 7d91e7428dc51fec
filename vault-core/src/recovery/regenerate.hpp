#pragma once
// Replacing the recovery key of an unlocked session: a new key, a new wrap
// of the same CC under it at the next recovery key version, confirmed by the
// user before the wrap is handed out and applied to the session only after
// the backend accepted it. Prepared, then ready, then committed; dropping
// either value at any point wipes the new key.

#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/recovery/pending.hpp"
#include "vault-core/src/session.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace vault_core::recovery {

class ReadyRecoveryRegenerate;
struct RegenerateNotConfirmed;

class PreparedRecoveryRegenerate {
public:
    // A new pending key at the session's `cr_version` + 1 and the session's
    // CC wrapped under it. "E_ARG" when the version is already 4294967295.
    static Result<PreparedRecoveryRegenerate> create(const CoreSession& session);

    PreparedRecoveryRegenerate(PreparedRecoveryRegenerate&&) noexcept = default;
    PreparedRecoveryRegenerate& operator=(PreparedRecoveryRegenerate&&) noexcept = default;

    // The new key, to show and to confirm.
    PendingRecoveryKey& pending() { return pending_; }
    const PendingRecoveryKey& pending() const { return pending_; }
    std::uint32_t new_cr_version() const { return pending_.cr_version(); }

    // The confirmed regeneration, whose wrap may now go to the backend. A
    // confirmation of any other pending key is refused with "E_ARG" and the
    // prepared value comes back unchanged.
    std::expected<ReadyRecoveryRegenerate, RegenerateNotConfirmed> ready(const RecoveryConfirmed& confirmed) &&;

    // "PreparedRecoveryRegenerate(new_cr_version=N)".
    std::string debug() const;

private:
    PreparedRecoveryRegenerate(std::vector<std::uint8_t> wrap, PendingRecoveryKey pending, const Id& user_id)
        : wrap_(std::move(wrap)), pending_(std::move(pending)), user_id_(user_id) {}

    std::vector<std::uint8_t> wrap_;
    PendingRecoveryKey pending_;
    Id user_id_;
};

// A refused `ready`: the error and the prepared value, still usable.
struct RegenerateNotConfirmed {
    VaultError error;
    PreparedRecoveryRegenerate prepared;
};

class ReadyRecoveryRegenerate {
public:
    ReadyRecoveryRegenerate(ReadyRecoveryRegenerate&&) noexcept = default;
    ReadyRecoveryRegenerate& operator=(ReadyRecoveryRegenerate&&) noexcept = default;

    // The new CC recovery wrap (AEAD envelope type 6, 78 bytes) for the
    // backend.
    std::span<const std::uint8_t> wrap() const { return wrap_; }
    std::uint32_t new_cr_version() const { return key_.cr_version(); }

    // After the backend accepted the wrap: the session takes the new
    // version (its watermark error, such as "E_ROLLBACK", is returned).
    // "E_SESSION" when `session` is not the one prepared on: another user,
    // or a recovery key version other than the one replaced. The new key is
    // wiped whatever the result.
    Status commit(CoreSession& session) &&;

    // "ReadyRecoveryRegenerate(new_cr_version=N)".
    std::string debug() const;

private:
    friend class PreparedRecoveryRegenerate;
    ReadyRecoveryRegenerate(std::vector<std::uint8_t> wrap, PendingRecoveryKey key, const Id& user_id)
        : wrap_(std::move(wrap)), key_(std::move(key)), user_id_(user_id) {}

    std::vector<std::uint8_t> wrap_;
    PendingRecoveryKey key_;
    Id user_id_;
};

std::ostream& operator<<(std::ostream& os, const PreparedRecoveryRegenerate& p);
std::ostream& operator<<(std::ostream& os, const ReadyRecoveryRegenerate& r);

}  // namespace vault_core::recovery
