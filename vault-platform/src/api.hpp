#pragma once
// `VaultPlatform`, the core object: the one object the host creates and
// calls for every vault operation. It owns the registry of open sessions and
// prepared two-phase operations, the local database, the blob folders of its
// data directory and the in-process tables of pending work, and it holds the
// host's secure store for its whole life.
//
// Locks: the outbox locks (outbox_locks.hpp), the registry mutex, the
// database mutex and one mutex per table, taken in that order and never the
// reverse; a table mutex is held only for the table access itself. No call
// on the secure store runs while any of them is held: each operation gathers
// what it needs under its locks, releases them, calls the store, and locks
// again.
//
// The operation families (api/*.cpp) are further methods of this class.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault-core/src/device.hpp"
#include "vault-core/src/document/sealer.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/invitation.hpp"
#include "vault-core/src/session.hpp"
#include "vault-platform/src/api/pending_tables.hpp"
#include "vault-platform/src/callbacks.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/local_cache.hpp"
#include "vault-platform/src/local_db.hpp"
#include "vault-platform/src/outbox_locks.hpp"
#include "vault-platform/src/records.hpp"
#include "vault-platform/src/registry.hpp"
#include "vault-platform/src/store.hpp"
#include "vault-platform/src/types.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_test {
struct PlatformProbe;
}

namespace vault_platform {

using Registry = BasicRegistry<vault_core::CoreSession>;
using PreparedOp = Registry::PreparedOp;

namespace api {

// A session's peer pins (kind 1) and watermarks (kind 6), sealed under its
// K_local for its user and device, in that order.
struct SealedLocalState {
    vault_core::Id user_id{};
    vault_core::Id device_id{};
    std::vector<LocalStateItem> items;
};
PResult<SealedLocalState> seal_local_state(const vault_core::CoreSession& session);

// This device's whole local state for a change of the account key, sealed
// when the change is prepared, from the session as it is before the commit
// (the unlock or recovery that finishes the change brings its pins and
// watermarks up to date from the rotation it reads): the session's pins and
// watermarks, and an empty pending-invitations list
// (kind 5), under `k_local` (the new key's); no pending persona creations
// (kind 8). Both lists are dropped, not carried over: the compromise may
// have exposed them with the old key (kind 5 holds the MAC keys that let
// anyone who has them pass an invitation's proof check; kind 8 holds
// persona keys granted only to the old, compromised identity, which the new
// one cannot accept).
PResult<SealedLocalState> seal_rekeyed_state(const vault_core::CoreSession& session, const vault_core::Key32& k_local);

// The pins and watermarks envelopes an unlock opens: the rows of kinds 1
// and 6, or the staged copy of a key-replacing commit (`staged`), whose
// write the unlock must then finish.
struct ChosenLocalState {
    std::optional<Bytes> pins;
    std::optional<Bytes> watermarks;
    bool staged = false;
};

// Where a key change stages its new local state when it is prepared, before
// its payload leaves and long before the secure store has the new key: the
// same envelopes (sealed for their own kinds) under kind + 0x80. An unlock
// whose key opens these finishes that change's write.
inline constexpr std::uint8_t kStagedKindBit = 0x80;

// Whether staged pins and watermarks of (user, device) open under `k_local`.
bool staged_opens(const vault_core::Key32& k_local, const vault_core::Id& user, const vault_core::Id& device,
                  std::span<const std::uint8_t> pins, std::span<const std::uint8_t> watermarks);

// The public facts of an open session under `handle`.
SessionOpened session_opened(Handle handle, const vault_core::CoreSession& session);

}  // namespace api

class VaultPlatform {
public:
    // Opens (creating if missing) the local database in `data_dir`; makes no
    // call on the store. Fails with "E_FS_WRITE" "local_state sqlite", and the
    // store reference is released.
    static PResult<std::shared_ptr<VaultPlatform>> create(std::shared_ptr<PlatformStore> store,
                                                          std::string data_dir);

    VaultPlatform(const VaultPlatform&) = delete;
    VaultPlatform& operator=(const VaultPlatform&) = delete;
    // Drops the registry (every session's keys wiped), then the store
    // reference, the database connection, the data directory and the tables.
    ~VaultPlatform() = default;

    // ---- sessions ----------------------------------------------------------

    // Reads the account key from the secure store (the host shows `reason`
    // while the user authenticates), opens this device's local state and the
    // private bundle, and registers a new session. Writes nothing but what
    // the legacy migration moves.
    PResult<SessionOpened> session_unlock(const UnlockRequest& req, std::string_view reason);
    // Writes a committed change that is not persisted yet (storing its new
    // account key first when it replaced it), closes the session, writes its
    // pins and watermarks and clears the host's temporary files.
    PStatus session_lock(Handle session);
    // Closes the session and every other open session of its user, then
    // wipes the user from this device.
    PStatus session_logout(Handle session);
    // `Unlocked` with an open session, else whether the store has the user's
    // account key. Never asks the user to authenticate.
    PResult<SessionState> session_state(std::string_view user_id);
    PResult<SessionOpened> session_info(Handle session);
    // The device of the user's newest local state when the store has the
    // user's account key.
    PResult<std::optional<std::string>> trusted_device(std::string_view user_id);
    // Closes every open session of the user and wipes the user.
    PStatus wipe_local(std::string_view user_id);

    // ---- two-phase changes --------------------------------------------------

    // Applies the prepared operation, stores a replaced account key, then
    // writes the new local state. After a failure of the last two steps the
    // change stays applied and the same call repeats only those steps.
    PStatus prepared_commit(Handle session, Handle prepared);
    PStatus prepared_abort(Handle session, Handle prepared);

    // ---- offline cache (api/cache.cpp) ---------------------------------------
    // The session is resolved to its user before any id text is parsed.

    PResult<std::optional<CachedFamilySnapshot>> cache_family(Handle session, std::string_view family_id);
    PResult<std::optional<std::vector<CachedMembership>>> cache_memberships(Handle session);
    PStatus cache_store_family(Handle session, CachedFamily family);
    PStatus cache_store_memberships(Handle session, std::vector<CachedMembership> memberships);
    PResult<std::optional<CachedPeer>> cache_peer(Handle session, std::string_view peer_user_id);
    PStatus cache_store_peer(Handle session, CachedPeer peer);
    // Needs no session and no authentication: the host reads it before an
    // unlock without network.
    PResult<std::optional<CachedIdentity>> cache_identity(std::string_view user_id);
    // The identity must have been saved with the session's own device.
    PStatus cache_store_identity(Handle session, CachedIdentity identity);

    // ---- devices (api/device.cpp, api/activation.cpp) ----------------------
    // Ids are parsed before anything else; the secure store sees them in
    // their lower-case text.

    // Makes the new device's key pair and secret nonce, keeps them in the
    // secure store as the pending-device blob, and only then returns the
    // public row.
    PResult<DeviceRegistration> device_register_begin(std::string_view user_id);
    // The new device's nonce and the pairing code over both nonces; no effect.
    PResult<DeviceRevealOut> device_register_reveal(std::string_view user_id, std::string_view device_id,
                                                    std::span<const std::uint8_t> n_a);
    // On a trusted device: asks the user to authenticate, then checks the
    // typed code and seals the account key to the new device. Writes
    // nothing; the caller limits the attempts.
    PResult<DeviceAuthorizationOut> device_authorize(Handle session, const PendingDeviceRow& row,
                                                     std::string_view typed_code, std::uint64_t issued_at,
                                                     std::uint64_t now);
    // On the new device: checks the authorization, opens the account key and
    // the identity, and keeps them in memory until the activation commit.
    PResult<DeviceAccepted> device_accept_authorization(const DeviceAcceptRequest& req);
    PStatus device_forget_pending(std::string_view user_id, std::string_view device_id);
    // Once the backend lists the device as active: stores CC and DK, writes
    // the pins, then deletes the pending-device blob. No session is opened.
    PResult<DeviceAccepted> device_commit_activation(std::string_view user_id, std::string_view device_id);
    // Reads the recovery code on `screen`, unlocks the identity in memory and
    // signs the device-recovery record; nothing is persisted.
    PResult<DeviceRecoveryPrepared> recovery_prepare_activation(const RecoveryActivationRequest& req,
                                                                NativeRecoveryScreen& screen);
    // Stores CC and DK, writes pins and watermarks, deletes the pending-device
    // blob and opens the session.
    PResult<SessionOpened> recovery_commit_activation(Handle prepared);
    // Drops a prepared recovery activation; an unknown handle is no error.
    void recovery_abort_activation(Handle prepared);
    // Signs the move of this device's backend session with the session's key.
    PResult<DeviceSessionRebindSigned> device_session_rebind_sign(Handle session,
                                                                  const DeviceSessionRebindRequest& req);

    // ---- bootstrap, recovery and compromise rotation ----
    // (api/bootstrap.cpp, api/recovery.cpp, api/compromise.cpp) Operations
    // that take the host's recovery screen use it for the duration of the
    // call, with no core mutex held.

    // First-device enrolment, in this order: begin; show the recovery code;
    // confirm it (again while the answer is `Retry`); payload, which stores
    // DK and gives what the backend needs; commit once the backend accepted
    // it, which stores CC, writes the local state and opens the session.
    // Every step can be repeated after a failure; cancel ends any state.
    PResult<BootstrapBegun> bootstrap_begin(std::string_view user_id, std::uint64_t now);
    PStatus bootstrap_show_recovery(Handle bootstrap, NativeRecoveryScreen& screen);
    PResult<RecoveryConfirmOutcome> bootstrap_confirm_recovery(Handle bootstrap, NativeRecoveryScreen& screen);
    PResult<BootstrapPayloadOut> bootstrap_payload(Handle bootstrap);
    PResult<SessionOpened> bootstrap_commit(Handle bootstrap);
    // Deletes DK from the store unless the identity came to be; an unknown
    // handle is no error.
    PStatus bootstrap_cancel(Handle bootstrap);

    // Opens a session with the recovery code read on the screen, stores the
    // recovered account key and rewrites this device's local state.
    PResult<SessionOpened> recovery_unlock(const RecoveryUnlockRequest& req, NativeRecoveryScreen& screen);
    // A new recovery key, shown and confirmed on the screen, prepared as a
    // two-phase change of the session.
    PResult<RecoveryRegeneratePrepared> recovery_prepare_regenerate(Handle session, NativeRecoveryScreen& screen);
    // The whole identity replaced after a compromise, prepared as a
    // two-phase change; its commit stores the new account key.
    PResult<CompromisePrepared> identity_prepare_compromise(Handle session, const std::vector<SelfGrantIn>& self_grants,
                                                            const std::vector<std::string>& active_device_ids,
                                                            const std::vector<ThirdPartyGrantIn>& third_party,
                                                            std::uint64_t now, NativeRecoveryScreen& screen);

    // ---- personas, grants, pending personas and invitations ----
    // (api/persona.cpp, api/pending_persona.cpp, api/invitation.cpp)
    // Peer keys are checked (self-signature, user) before any rule runs;
    // a pin taken or changed stays in the session even when a later step
    // fails, and reaches the disk with the next write of the pins.

    // Pins the grantee (first sight, or along a verified rotation chain) and
    // grants it the persona's key. Writes nothing.
    PResult<GrantRow> grant_create(Handle session, std::string_view persona_id, const PublicKeysRow& grantee,
                                   std::span<const RotationRow> grantee_rotations, RoleOut role, std::uint64_t now);
    // The session's own fingerprint in display form (47 characters).
    PResult<std::string> own_fingerprint(Handle session);
    // Compares a typed fingerprint with the peer's keys and, when equal, pins
    // them as verified; the pins are on disk when it returns.
    PStatus peer_verify_oob(Handle session, const PublicKeysRow& peer, std::string_view typed, std::uint64_t now);
    // Checks and opens a grant made to the session's user; the key enters
    // the session at `prepared_commit`.
    PResult<GrantAcceptPrepared> grant_prepare_accept(Handle session, const GrantRow& grant,
                                                      const PersonaRowIn& persona,
                                                      const std::optional<PublicKeysRow>& granter,
                                                      std::span<const RotationRow> granter_rotations,
                                                      std::uint64_t now);
    // The profile JSON exactly as sealed, in a wiping buffer.
    PResult<SecureText> persona_open_profile(Handle session, std::string_view persona_id,
                                             std::span<const std::uint8_t> profile_ct, std::uint32_t cp_version,
                                             std::uint32_t profile_version);
    // A new persona; its exact rows are in the pending list (kind 8) before
    // it returns, so the creation can be resumed.
    PResult<PersonaPrepared> persona_prepare_create(Handle session, std::string_view family_id,
                                                    std::string_view profile_json, std::uint64_t now);
    PResult<ProfileUpdatePrepared> persona_prepare_profile_update(Handle session, std::string_view persona_id,
                                                                  std::span<const std::uint8_t> current_profile_ct,
                                                                  std::uint32_t cp_version,
                                                                  std::uint32_t current_profile_version,
                                                                  std::string_view new_profile_json,
                                                                  std::uint32_t new_profile_version);

    // Pending persona creations of this user on this device, by persona id.
    PResult<std::vector<PendingPersonaOut>> persona_pending_list(Handle session);
    // Forgets one persona's entry; none is no error.
    PStatus persona_pending_clear(Handle session, std::string_view persona_id);
    // What to do next for one pending creation, given the backend's rows.
    PResult<PendingPersonaAction> persona_pending_reconcile(Handle session, std::string_view persona_id,
                                                            const std::optional<RemotePersonaIn>& remote_persona,
                                                            const std::optional<GrantRow>& remote_grant);

    // A new invitation: its key is stored (kind 5) before the link goes to
    // the share sheet, outside every lock.
    PResult<InvitationCreatedOut> invitation_create(Handle session, std::string_view family_id,
                                                    const std::optional<std::string>& persona_id, RoleOut role,
                                                    std::string_view app_link_domain, std::uint64_t now,
                                                    NativeInviteShare& share);
    // Opens a link and keeps it in memory until it is proved or forgotten.
    PResult<InvitationLinkOpened> invitation_handle_link(std::string_view url);
    void invitation_forget_link(std::string_view invitation_id);
    // The proof record of the session's identity; consumes the opened link
    // whatever happens.
    PResult<Bytes> invitation_prove(Handle session, std::string_view invitation_id, std::string_view family_id,
                                    const std::optional<std::string>& persona_id);
    // A peer's fingerprint in display form; pins nothing.
    PResult<std::string> peer_fingerprint(const PublicKeysRow& peer);
    // Pins the peer as `grant_create` does and writes the pins.
    PStatus peer_observe(Handle session, const PublicKeysRow& peer, std::span<const RotationRow> peer_rotations,
                         std::uint64_t now);
    // Checks the invitee's proof, pins the invitee, writes the pins and
    // returns the invitee's fingerprint for the inviter to confirm.
    PResult<std::string> invitation_verify(Handle session, const AcceptedInvitationIn& row,
                                           const PublicKeysRow& invitee, std::span<const RotationRow> invitee_rotations,
                                           std::uint64_t now);
    // Forgets the invitation's key; an id not pending is no error.
    PStatus invitation_done(Handle session, std::string_view invitation_id);

    // ---- documents ----
    // Creations (api/documents.cpp) and changes (api/document_updates.cpp) of
    // documents wait as sealed blob files in "outbox/<document>" and a row of
    // l_outbox or l_outbox_update until the host reports the backend's
    // answer; opening and the blob cache "blobs/<document>" are
    // api/document_open.cpp. They only read the session and are allowed
    // while a prepared operation is pending on it.

    // Seals a new document into the outbox and stores its row, then deletes
    // the plaintext inputs. A repeat with the same document id returns the
    // stored result untouched.
    PResult<DocumentPrepared> document_prepare_create(Handle session, std::string_view family_id,
                                                      std::string_view persona_id, std::string_view document_id,
                                                      std::string_view header_json,
                                                      const std::vector<BlobInput>& blobs);
    // The user's pending creations, oldest first, checked against the
    // session; incomplete, unverifiable or stale ones are discarded.
    PResult<std::vector<DocumentPrepared>> document_pending_list(Handle session);
    // The backend stored the document: its blobs move into the cache.
    PStatus document_pending_done(Handle session, std::string_view document_id);
    // The creation will not be applied: its blob files and row go.
    PStatus document_pending_discard(Handle session, std::string_view document_id);

    // A header edit or added blobs under the document's current key.
    PResult<DocumentUpdatePrepared> document_prepare_update(Handle session, std::string_view family_id,
                                                            std::string_view op_id, const DocumentRowIn& row,
                                                            bool dek_rotate_required, std::uint64_t row_version,
                                                            std::string_view header_json,
                                                            const std::vector<BlobInput>& blobs);
    // The same content under a new key, every blob under a new id, from the
    // cached blobs.
    PResult<DocumentUpdatePrepared> document_prepare_rekey(Handle session, std::string_view family_id,
                                                           std::string_view op_id, const DocumentRowIn& row,
                                                           std::uint64_t row_version);
    PResult<std::vector<DocumentUpdatePrepared>> document_update_pending_list(Handle session);
    PStatus document_update_done(Handle session, std::string_view document_id);
    PStatus document_update_discard(Handle session, std::string_view document_id);

    PResult<std::string> document_open_header(Handle session, const DocumentRowIn& row);
    PResult<DocumentSummarySensitive> document_open_summary(Handle session, const DocumentRowIn& row);
    // Writes the blob's plaintext to a new file in `open_dir`; the host owns
    // and deletes it.
    PResult<OpenedBlob> document_open_blob(Handle session, const DocumentRowIn& row, std::string_view blob_id,
                                           std::string_view open_dir);
    // Hands one header field's value to the clipboard, called with no core
    // mutex held.
    PStatus document_copy_field(Handle session, const DocumentRowIn& row, std::string_view field_key,
                                NativeClipboard& clipboard);
    PStatus document_cache_blob(Handle session, std::string_view document_id, std::string_view blob_id,
                                std::span<const std::uint8_t> blob_ct);
    PResult<bool> document_blob_cached(Handle session, std::string_view document_id, std::string_view blob_id);
    PStatus document_cache_evict(Handle session, std::string_view document_id);
    PResult<CacheTrimmed> document_cache_trim(Handle session, const std::vector<std::string>& keep_documents,
                                              std::uint64_t now);
    static PResult<std::string> notification_id(std::string_view document_id, std::uint32_t reminder_offset);
    static std::string new_uuid();

    // ---- emergency grants, persona rotation and trip parts ----
    // (api/emergency.cpp, api/rotation.cpp, api/trip.cpp) None of them
    // writes to the local database or calls the host.

    // Pins the contact as `grant_create` does and grants it every named
    // persona's key, all or nothing: one failure returns no record.
    PResult<std::vector<EmergencyGrantOut>> emergency_prepare_grants(Handle session, const PublicKeysRow& contact,
                                                                     std::span<const RotationRow> contact_rotations,
                                                                     const std::vector<std::string>& persona_ids,
                                                                     std::string_view level, std::uint64_t now);
    // A new persona key with everything under the old one moved to it, as a
    // two-phase change; the kept grantees and emergency contacts are pinned
    // first, and those pins stay whatever happens next.
    PResult<PersonaRotationPrepared> persona_prepare_rotation(Handle session, const PersonaRotationIn& req);

    // The trip part's JSON exactly as sealed, in a wiping buffer.
    PResult<SecureText> trip_part_open(Handle session, const TripPartRowIn& row);
    // A new trip part under a new DEK, versions 1.
    PResult<SealedTripPart> trip_part_seal(Handle session, std::string_view persona_id, std::string_view trip_part_id,
                                           std::string_view part_json);
    // The new JSON under the row's DEK; only `part_version` moves.
    PResult<SealedTripPart> trip_part_update(Handle session, const TripPartRowIn& row, std::string_view part_json);
    // The same JSON under a new DEK; `dek_version` and `part_version` move.
    PResult<SealedTripPart> trip_part_reencrypt(Handle session, const TripPartRowIn& row);

private:
    friend struct vault_test::PlatformProbe;

    VaultPlatform(std::shared_ptr<PlatformStore> store, LocalDb db, std::string data_dir);

    // ---- steps shared with the operation families ----------------------------

    // The legacy migration, then the local-state row of (user, device, kind).
    PResult<std::optional<Bytes>> load_local(const vault_core::Id& user, const vault_core::Id& device,
                                             std::uint8_t kind);
    // Registers an opened session.
    SessionOpened open_session(vault_core::CoreSession session);
    // Registers a session opened after a host call, unless a logout or wipe
    // of its user started since `user_generation` was read (before that
    // call; `Registry::user_generation`) or still runs.
    PResult<SessionOpened> open_session(vault_core::CoreSession session, UserGeneration user_generation);
    // `open_session` for a session that opened the staged copy of a key
    // change: in the same registry step, the change's write is finished
    // (`write_rekeyed_state`) and the user's sessions with the replaced key
    // are closed.
    PResult<SessionOpened> open_finishing(vault_core::CoreSession session, UserGeneration user_generation);
    // Seals the session's local state and writes it in one transaction, both
    // under the registry lock (only while `prepared` is its unpersisted
    // commit, so a wipe cannot come in between), then clears the session's
    // commit marks; after a key change, closes the user's sessions with the
    // replaced key.
    PStatus persist_committed(Handle session, Handle prepared);
    // The local wipe of one user.
    PStatus wipe(const vault_core::Id& user);

    // Registers a prepared operation that replaces the account key
    // (`Registry::prepare_key_change`), staging the session's local state
    // under `new_k_local`, the new key's, in the same registry step.
    PResult<Handle> prepare_key_change(Handle session, std::optional<std::uint64_t> expected_generation,
                                       const vault_core::Key32& new_k_local, PreparedOp op);
    // What is left of a commit once the core change is applied: the new
    // account key to the store (when the commit replaced it, and taken back
    // when a logout or wipe of the user began meanwhile), then the durable
    // write.
    PStatus finish_commit(Handle session, Handle prepared);
    // Hands `cc` to the store, outside every lock, as `key_store` of its user
    // (`Registry::begin_key_store`), and ends that. False when a logout or
    // wipe of the user began since it set out: the key is deleted again
    // first, since that closing may have deleted the user's keys before this
    // one landed (a logout wins); a deletion that fails is owed
    // (`Registry::owe_key_delete`).
    PResult<bool> store_key(const KeyStore& key_store, SecureBuf cc);
    // Deletes the user's key if `store_key` owes a deletion of it: first in
    // every call for the user that would find the key, or be refused while
    // that deletion is due (the closing it belongs to counts as running).
    PStatus settle_key_deletes(const vault_core::Id& user);
    // Closes every open session of the user, refusing unlocks of the user
    // meanwhile, then wipes the user.
    PStatus close_and_wipe(const vault_core::Id& user);
    // The session's user id, copied under the registry lock.
    PResult<vault_core::Id> session_user(Handle session) const;
    // The envelopes an unlock under `k_local` opens: the staged copy of a
    // key-replacing commit when it opens under that key, else the given rows
    // of kinds 1 and 6.
    PResult<api::ChosenLocalState> choose_local_state(const vault_core::Id& user, const vault_core::Id& device,
                                                      const vault_core::Key32& k_local, std::optional<Bytes> pins,
                                                      std::optional<Bytes> watermarks);
    // The write of a key-replacing commit, by the commit itself or by an
    // unlock that opened its staged copy, under the registry lock: while the
    // staged copy under the session's key is there, the user's whole local
    // state is replaced by the session's (true); once the change is written,
    // only missing kinds are added (false).
    PResult<bool> write_rekeyed_state(const vault_core::CoreSession& session);
    // Empties the outbox of everything that no user's pending operation
    // names (a wipe's part of the shared folders). The caller holds every
    // folder (`OutboxLocks::everything`).
    PStatus sweep_all_outboxes();

    // Destroyed in reverse order of declaration: the registry first, then
    // the store reference, the database, the data directory and the tables.
    // (Commits whose new account key the store does not have yet are marked
    // in the registry itself, by the commit.)
    api::GuardedMap<Handle, api::PendingRecovery> pending_recoveries_;
    api::GuardedMap<vault_core::Id, api::AcceptedDevice> accepted_devices_;
    api::GuardedMap<vault_core::Id, vault_core::invitation::OpenedInvitation> opened_links_;
    api::GuardedMap<Handle, api::BootstrapEntry> bootstraps_;
    std::filesystem::path data_dir_;
    // Held by a sealing from its first envelope to its row, by every sweep
    // of the outbox folders, by the pending lists for each row they judge,
    // by the dones, a download's write and an evict while they fill or
    // empty a document's cache, and whole by a wipe.
    OutboxLocks outbox_locks_;
    LocalDb db_;
    std::shared_ptr<PlatformStore> store_;
    Registry registry_;

    // ---- devices ----
    // The pending registration of (user, device) from its blob in the
    // secure store.
    PResult<vault_core::PendingDeviceRegistration> restore_pending(const vault_core::Id& user,
                                                                   const vault_core::Id& device);
    // Keeps an accepted activation, dropping an earlier one of the device.
    void stage_accepted(const vault_core::Id& device, api::AcceptedDevice entry);

    // ---- personas, grants, pending personas and invitations ----
    // Run inside a registry closure (registry mutex held, database mutex
    // taken inside).
    PResult<vault_core::pending_personas::PendingPersonaGrants> pending_of(const vault_core::CoreSession& s);
    PStatus store_pending(const vault_core::CoreSession& s,
                          const vault_core::pending_personas::PendingPersonaGrants& list);
    PStatus persist_pending_persona(const vault_core::CoreSession& s,
                                    vault_core::pending_personas::PendingPersonaEntry entry);
    // The pending invitations (kind 5), the legacy migration run outside
    // every lock.
    PResult<vault_core::invitation::PendingInvites> pending_invites(Handle session);
    // Changes the pending invitations: migration outside the locks, then
    // load, change, seal and write under the registry lock, so that two
    // changes cannot overwrite each other's key. `change` answers whether
    // there is anything to write.
    PStatus change_pending_invites(Handle session,
                                   const std::function<PResult<bool>(vault_core::invitation::PendingInvites&)>& change);
    // Changes the session's pins with `change` in a mutate, and seals and
    // writes pins and watermarks in the same registry step.
    PStatus change_pins_and_write(Handle session, const std::function<PStatus(vault_core::CoreSession&)>& change);

    // ---- documents ----
    // "<data_dir>/<folder>/<document>" and its "<blob>.bin".
    std::filesystem::path doc_dir(std::string_view folder, const vault_core::Id& document_id) const;
    std::filesystem::path blob_path(std::string_view folder, const vault_core::Id& document_id,
                                    const vault_core::Id& blob_id) const;
    // Seals `inputs` in order into outbox files of `document_id`, recording
    // in `written` each blob whose file it wrote. The caller holds the
    // document's outbox lock until the row naming them is written.
    PResult<vault_core::document::SealedDocument> seal_to_outbox(vault_core::document::DocumentSealer sealer,
                                                                 const vault_core::Id& document_id,
                                                                 const std::vector<BlobInput>& inputs,
                                                                 std::vector<vault_core::Id>& written);
    DocumentPrepared prepared_out(const OutboxRow& row) const;
    DocumentUpdatePrepared update_out(const UpdateRow& row) const;
    // Empties the document's outbox folder of everything that no pending
    // operation other than `ending` names, keeping `also_keep` (files of a
    // sealing whose row is not written yet); the folder goes once empty.
    // The caller holds the document's outbox lock.
    PStatus sweep_outbox(const vault_core::Id& document_id, const OutboxOp& ending,
                         std::span<const vault_core::Id> also_keep = {});
    // Seconds since 1970 for the pending lists' age limit; tests set it.
    std::function<std::uint64_t()> doc_clock_ = local_db::now;

    // Pauses at the points where concurrent callers meet, for tests (set
    // through their probe before any other thread runs); the program never
    // sets them.
    struct Pauses {
        // A session's pins and watermarks are sealed for their write.
        std::function<void()> pins_sealed;
        // A sealing wrote one envelope of the document into the outbox.
        std::function<void(const vault_core::Id&)> outbox_written;
        // A wipe has swept the outbox and is about to remove the cache.
        std::function<void()> outbox_wiped;
    };
    Pauses pauses_;
};

}  // namespace vault_platform
