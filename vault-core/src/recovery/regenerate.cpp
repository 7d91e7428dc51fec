#include "vault-core/src/recovery/regenerate.hpp"

#include <limits>
#include <utility>

namespace vault_core::recovery {

Result<PreparedRecoveryRegenerate> PreparedRecoveryRegenerate::create(const CoreSession& session) {
    if (session.cr_version() == std::numeric_limits<std::uint32_t>::max()) return fail(VaultError::Arg);
    auto pending = PendingRecoveryKey::generate(session.cr_version() + 1);
    auto wrap = pending.wrap(session.cc(), session.user_id());
    if (!wrap) return fail(wrap.error());
    return PreparedRecoveryRegenerate(std::move(*wrap), std::move(pending), session.user_id());
}

std::expected<ReadyRecoveryRegenerate, RegenerateNotConfirmed> PreparedRecoveryRegenerate::ready(
    const RecoveryConfirmed& confirmed) && {
    if (!confirmed.matches(pending_)) {
        return std::unexpected(RegenerateNotConfirmed{VaultError::Arg, std::move(*this)});
    }
    return ReadyRecoveryRegenerate(std::move(wrap_), std::move(pending_), user_id_);
}

std::string PreparedRecoveryRegenerate::debug() const {
    return "PreparedRecoveryRegenerate(new_cr_version=" + std::to_string(new_cr_version()) + ")";
}

Status ReadyRecoveryRegenerate::commit(CoreSession& session) && {
    // Taken over here, so the new key is wiped when this call ends.
    const ReadyRecoveryRegenerate done = std::move(*this);
    const std::uint32_t new_version = done.new_cr_version();
    // The wrap was made of this user's CC to replace exactly the version
    // before; on any other session it would record a key that wraps nothing.
    if (session.user_id() != done.user_id_ || session.cr_version() != new_version - 1) {
        return fail(VaultError::Session);
    }
    return session.set_cr_version(new_version);
}

std::string ReadyRecoveryRegenerate::debug() const {
    return "ReadyRecoveryRegenerate(new_cr_version=" + std::to_string(new_cr_version()) + ")";
}

std::ostream& operator<<(std::ostream& os, const PreparedRecoveryRegenerate& p) { return os << p.debug(); }
std::ostream& operator<<(std::ostream& os, const ReadyRecoveryRegenerate& r) { return os << r.debug(); }

}  // namespace vault_core::recovery
