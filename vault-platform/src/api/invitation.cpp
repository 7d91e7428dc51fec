// Invitations and peer pinning. The inviter keeps each invitation's MAC key
// in its sealed local state (kind 5) and shows the link, whose fragment
// carries the secret, only through the host's share sheet. The invitee opens
// the link into memory, proves its identity with the secret, and pins the
// inviter; the inviter checks the proof before it pins the invitee.

#include "vault-core/src/invitation.hpp"

#include <optional>
#include <string>
#include <utility>

#include "vault-platform/src/api.hpp"
#include "vault-platform/src/api/peer_keys.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace {

using vault_core::CoreSession;
using vault_core::invitation::PendingInvites;

constexpr std::uint8_t kKind = vault_core::invitation::kLocalStateKind;

struct UserDevice {
    vault_core::Id user;
    vault_core::Id device;
};

}  // namespace

PResult<PendingInvites> VaultPlatform::pending_invites(Handle session) {
    auto who = registry_.read(session, [](const CoreSession& s) -> PResult<UserDevice> {
        return UserDevice{s.user_id(), s.device_id()};
    });
    if (!who) return std::unexpected(who.error());
    // Outside the registry lock: the migration may call the host.
    auto envelope = load_local(who->user, who->device, kKind);
    if (!envelope) return std::unexpected(envelope.error());
    // Refused while a commit that replaced the account key awaits its write:
    // the row is still under the old key then.
    return registry_.read_local(session, [&](const CoreSession& s) -> PResult<PendingInvites> {
        if (!*envelope) return PendingInvites();
        return from_core(PendingInvites::open(**envelope, s.k_local(), s.user_id(), s.device_id()));
    });
}

PStatus VaultPlatform::change_pending_invites(Handle session,
                                              const std::function<PResult<bool>(PendingInvites&)>& change) {
    auto who = registry_.read(session, [](const CoreSession& s) -> PResult<UserDevice> {
        return UserDevice{s.user_id(), s.device_id()};
    });
    if (!who) return std::unexpected(who.error());
    if (auto r = db_.migrate_legacy(*store_, who->user, who->device); !r) return r;

    // Read, change and write in one registry scope: the list holds the only
    // copy of each invitation's key, and a change made between another
    // call's read and its write would be lost.
    return registry_.read_local(session, [&](const CoreSession& s) -> PStatus {
        auto envelope = db_.load(s.user_id(), s.device_id(), kKind);
        if (!envelope) return std::unexpected(envelope.error());
        PendingInvites list;
        if (*envelope) {
            auto opened = PendingInvites::open(**envelope, s.k_local(), s.user_id(), s.device_id());
            if (!opened) return std::unexpected(PlatformError::from(opened.error()));
            list = std::move(*opened);
        }
        auto changed = change(list);
        if (!changed) return std::unexpected(changed.error());
        if (!*changed) return {};
        // An empty list is written as such.
        auto sealed = list.seal(s.k_local(), s.user_id(), s.device_id());
        if (!sealed) return std::unexpected(PlatformError::from(sealed.error()));
        const LocalStateItem item{kKind, std::move(*sealed)};
        return db_.write(s.user_id(), s.device_id(), std::span(&item, 1), WriteVerb::InsertOrReplace);
    });
}

PResult<InvitationCreatedOut> VaultPlatform::invitation_create(Handle session, std::string_view family_id,
                                                               const std::optional<std::string>& persona_id,
                                                               RoleOut role, std::string_view app_link_domain,
                                                               std::uint64_t now, NativeInviteShare& share) {
    auto family = uuid::parse(family_id);
    if (!family) return std::unexpected(family.error());
    auto persona = uuid::parse_opt(persona_id);
    if (!persona) return std::unexpected(persona.error());

    auto created = vault_core::invitation::create(*family, *persona, types::role_to_core(role), app_link_domain, now);
    if (!created) return std::unexpected(PlatformError::from(created.error()));
    InvitationCreatedOut out{uuid::format(created->invitation_id),
                             std::string(family_id),
                             persona_id,
                             role,
                             Bytes(created->token_hash.begin(), created->token_hash.end()),
                             created->expires_at};
    // The link carries the secret: it stays in wiping memory.
    auto link_text = created->url.handoff_str();
    if (!link_text) return std::unexpected(PlatformError::from(link_text.error()));
    const SecureText link = SecureText::from_text(*link_text);

    std::optional<vault_core::invitation::PendingInviteEntry> entry(std::move(*created).into_pending_entry());
    auto stored = change_pending_invites(session, [&](PendingInvites& list) -> PResult<bool> {
        if (auto r = list.insert(std::move(*entry)); !r) return std::unexpected(PlatformError::from(r.error()));
        return true;
    });
    if (!stored) return std::unexpected(stored.error());

    // The key is on disk from here on; the share sheet runs outside every
    // lock, and its failure leaves the entry for `invitation_done`.
    if (auto r = share.present(link.view()); !r) return std::unexpected(r.error());
    return out;
}

PResult<InvitationLinkOpened> VaultPlatform::invitation_handle_link(std::string_view url) {
    const auto hash = url.find('#');
    if (hash == std::string_view::npos) return platform_fail(VaultError::InvFormat, "sin fragmento");
    const std::string_view before = url.substr(0, hash);
    const auto path = before.rfind("/i/");
    if (path == std::string_view::npos) return platform_fail(VaultError::InvFormat, "ruta");
    auto opened = vault_core::invitation::open_link(before.substr(path + 3), url.substr(hash + 1));
    if (!opened) return std::unexpected(PlatformError::from(opened.error()));

    auto token = opened->token();
    if (!token) return std::unexpected(PlatformError::from(token.error()));
    InvitationLinkOpened out{uuid::format(opened->invitation_id()), Bytes(token->begin(), token->end())};
    const vault_core::Id id = opened->invitation_id();
    opened_links_.put(id, std::move(*opened));  // an earlier opening of the same link is replaced
    return out;
}

void VaultPlatform::invitation_forget_link(std::string_view invitation_id) {
    auto id = uuid::parse(invitation_id);
    if (!id) return;
    if (auto gone = opened_links_.take(*id)) std::move(*gone).consume();
}

PResult<Bytes> VaultPlatform::invitation_prove(Handle session, std::string_view invitation_id,
                                               std::string_view family_id,
                                               const std::optional<std::string>& persona_id) {
    auto id = uuid::parse(invitation_id);
    if (!id) return std::unexpected(id.error());
    auto family = uuid::parse(family_id);
    if (!family) return std::unexpected(family.error());
    auto persona = uuid::parse_opt(persona_id);
    if (!persona) return std::unexpected(persona.error());

    auto opened = opened_links_.take(*id);
    if (!opened) return platform_fail(VaultError::InvNotFound, "enlace no abierto en este proceso");
    auto proof = registry_.read(session, [&](const CoreSession& s) -> PResult<Bytes> {
        auto material = opened->prove(*family, *persona, s.own_keys());
        if (!material) return std::unexpected(PlatformError::from(material.error()));
        return from_core(material->envelope());
    });
    // One attempt per opening, whatever its outcome.
    std::move(*opened).consume();
    return proof;
}

PResult<std::string> VaultPlatform::peer_fingerprint(const PublicKeysRow& peer) {
    auto keys = api::check_keys_row(peer);
    if (!keys) return std::unexpected(keys.error());
    return api::fingerprint_text(*keys);
}

PStatus VaultPlatform::peer_observe(Handle session, const PublicKeysRow& peer,
                                    std::span<const RotationRow> peer_rotations, std::uint64_t now) {
    auto keys = api::check_keys_row(peer);
    if (!keys) return std::unexpected(keys.error());
    auto chain = api::rotation_list(peer_rotations);
    if (!chain) return std::unexpected(chain.error());
    return change_pins_and_write(session, [&](CoreSession& s) -> PStatus {
        // A compromise in the chain is not an error: the pin stays on the
        // old keys, and grants to the new ones are refused until they are
        // verified out of band.
        auto seen = s.pins().observe_peer(*keys, *chain, now);
        if (!seen) return std::unexpected(PlatformError::from(seen.error()));
        return {};
    });
}

PResult<std::string> VaultPlatform::invitation_verify(Handle session, const AcceptedInvitationIn& row,
                                                      const PublicKeysRow& invitee,
                                                      std::span<const RotationRow> invitee_rotations,
                                                      std::uint64_t now) {
    vault_core::invitation::AcceptedInvitation accepted{};
    VAULT_TRY_SET(accepted.invitation_id, uuid::parse(row.invitation_id));
    VAULT_TRY_SET(accepted.invitee_user_id, uuid::parse(row.invitee_user_id));
    if (row.invitee_user_id != invitee.user_id) return platform_fail(VaultError::InvProof, "claves de otro usuario");

    auto record = to_core(invitee);
    if (!record) return std::unexpected(record.error());
    auto chain = api::rotation_list(invitee_rotations);
    if (!chain) return std::unexpected(chain.error());
    auto keys = from_core(record->verify(accepted.invitee_user_id));
    if (!keys) return std::unexpected(keys.error());

    auto list = pending_invites(session);
    if (!list) return std::unexpected(list.error());

    VAULT_TRY_SET(accepted.family_id, uuid::parse(row.family_id));
    VAULT_TRY_SET(accepted.persona_id, uuid::parse_opt(row.persona_id));
    accepted.role_offered = types::role_to_core(row.role_offered);
    accepted.proof_mac = row.proof_mac;
    accepted.proof_bundle_version = row.proof_bundle_version;
    auto evidence = from_core(vault_core::invitation::verify_proof(accepted, *list, *record, *chain));
    if (!evidence) return std::unexpected(evidence.error());

    if (auto r = change_pins_and_write(
            session, [&](CoreSession& s) -> PStatus { return from_core(s.pins().pin_invited(*keys, *evidence, now)); });
        !r) {
        return std::unexpected(r.error());
    }
    // The session must still be open for the inviter to confirm.
    return registry_.read(session,
                          [&](const CoreSession&) -> PResult<std::string> { return api::fingerprint_text(*keys); });
}

PStatus VaultPlatform::invitation_done(Handle session, std::string_view invitation_id) {
    auto id = uuid::parse(invitation_id);
    if (!id) return std::unexpected(id.error());
    return change_pending_invites(session, [&](PendingInvites& list) -> PResult<bool> {
        if (list.find(*id) == nullptr) return false;  // not pending: nothing is written
        if (auto r = list.remove(*id); !r) return std::unexpected(PlatformError::from(r.error()));
        return true;
    });
}

}  // namespace vault_platform
