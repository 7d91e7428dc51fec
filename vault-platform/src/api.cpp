#include "vault-platform/src/api.hpp"

#include <array>
#include <set>
#include <utility>

#include "vault-core/src/derive.hpp"
#include "vault-core/src/invitation.hpp"
#include "vault-core/src/recovery/unlock.hpp"
#include "vault-platform/src/api/document_files.hpp"
#include "vault-platform/src/document.hpp"
#include "vault-platform/src/secure.hpp"
#include "vault-platform/src/types.hpp"

namespace vault_platform {

namespace api {

namespace {

// The session's pins and watermarks (kinds 1 and 6) under `k_local`.
PResult<SealedLocalState> seal_pins_and_marks(const vault_core::CoreSession& session, const vault_core::Key32& k_local) {
    SealedLocalState out{session.user_id(), session.device_id(), {}};
    auto pins = session.pins().seal(k_local, out.user_id, out.device_id);
    if (!pins) return std::unexpected(PlatformError::from(pins.error()));
    auto marks = session.watermarks().seal(k_local, out.user_id, out.device_id);
    if (!marks) return std::unexpected(PlatformError::from(marks.error()));
    out.items.push_back(LocalStateItem{vault_core::TofuPins::kLocalStateKind, std::move(*pins)});
    out.items.push_back(LocalStateItem{vault_core::Watermarks::kLocalStateKind, std::move(*marks)});
    return out;
}

}  // namespace

PResult<SealedLocalState> seal_local_state(const vault_core::CoreSession& session) {
    return seal_pins_and_marks(session, session.k_local());
}

PResult<SealedLocalState> seal_rekeyed_state(const vault_core::CoreSession& session, const vault_core::Key32& k_local) {
    auto out = seal_pins_and_marks(session, k_local);
    if (!out) return out;
    auto invites = vault_core::invitation::PendingInvites().seal(k_local, out->user_id, out->device_id);
    if (!invites) return std::unexpected(PlatformError::from(invites.error()));
    out->items.push_back(LocalStateItem{vault_core::invitation::kLocalStateKind, std::move(*invites)});
    return out;
}

bool staged_opens(const vault_core::Key32& k_local, const vault_core::Id& user, const vault_core::Id& device,
                  std::span<const std::uint8_t> pins, std::span<const std::uint8_t> watermarks) {
    return vault_core::TofuPins::open(k_local, pins, user, device).has_value() &&
           vault_core::Watermarks::open(k_local, watermarks, user, device).has_value();
}

SessionOpened session_opened(Handle handle, const vault_core::CoreSession& session) {
    return SessionOpened{handle, uuid::format(session.user_id()), uuid::format(session.device_id()),
                         session.bundle_version(), session.cr_version()};
}

}  // namespace api

namespace {

constexpr std::string_view kNoIdentity = "sin CC en el secure store";

}  // namespace

VaultPlatform::VaultPlatform(std::shared_ptr<PlatformStore> store, LocalDb db, std::string data_dir)
    : data_dir_(std::move(data_dir)), db_(std::move(db)), store_(std::move(store)) {}

PResult<std::shared_ptr<VaultPlatform>> VaultPlatform::create(std::shared_ptr<PlatformStore> store,
                                                              std::string data_dir) {
    auto db = LocalDb::open_dir(data_dir);
    if (!db) return std::unexpected(db.error());  // `store` is released on return
    return std::shared_ptr<VaultPlatform>(new VaultPlatform(std::move(store), std::move(*db), std::move(data_dir)));
}

// ---- shared steps ------------------------------------------------------------

PResult<std::optional<Bytes>> VaultPlatform::load_local(const vault_core::Id& user, const vault_core::Id& device,
                                                        std::uint8_t kind) {
    if (auto r = db_.migrate_legacy(*store_, user, device); !r) return std::unexpected(r.error());
    return db_.load(user, device, kind);
}

SessionOpened VaultPlatform::open_session(vault_core::CoreSession session) {
    SessionOpened out = api::session_opened(0, session);
    out.session = registry_.insert(std::move(session));
    return out;
}

PResult<SessionOpened> VaultPlatform::open_session(vault_core::CoreSession session, UserGeneration user_generation) {
    SessionOpened out = api::session_opened(0, session);
    auto handle = registry_.insert_if_current(std::move(session), user_generation);
    if (!handle) return std::unexpected(handle.error());
    out.session = *handle;
    return out;
}

PResult<SessionOpened> VaultPlatform::open_finishing(vault_core::CoreSession session, UserGeneration user_generation) {
    SessionOpened out = api::session_opened(0, session);
    auto opened = registry_.insert_finishing(std::move(session), user_generation,
                                             [&](const vault_core::CoreSession& s) { return write_rekeyed_state(s); });
    if (!opened) return std::unexpected(opened.error());
    // Sessions with the replaced key: their keys are wiped here, outside the
    // registry lock.
    for (auto& entry : opened->second) std::move(entry.session).logout();
    out.session = opened->first;
    return out;
}

PResult<vault_core::Id> VaultPlatform::session_user(Handle session) const {
    return registry_.read(session,
                          [](const vault_core::CoreSession& s) -> PResult<vault_core::Id> { return s.user_id(); });
}

PStatus VaultPlatform::persist_committed(Handle session, Handle prepared) {
    // Written under the registry lock: a logout or wipe closes the session
    // under that lock before it deletes, so it cannot slip in between and
    // find its deletion undone by this write.
    const auto write = [&](const vault_core::CoreSession& s, bool key_replaced) -> PResult<bool> {
        if (key_replaced) return write_rekeyed_state(s);
        auto sealed = api::seal_local_state(s);
        if (!sealed) return std::unexpected(sealed.error());
        if (auto w = db_.write(sealed->user_id, sealed->device_id, sealed->items, WriteVerb::InsertOrReplace); !w) {
            return std::unexpected(w.error());
        }
        return false;
    };
    auto closed = registry_.persist(session, prepared, write);
    if (!closed) return std::unexpected(closed.error());
    // The user's other sessions that held the replaced key: their keys are
    // wiped here, outside the registry lock.
    for (auto& entry : *closed) std::move(entry.session).logout();
    return {};
}

PResult<Handle> VaultPlatform::prepare_key_change(Handle session, std::optional<std::uint64_t> expected_generation,
                                                  const vault_core::Key32& new_k_local, PreparedOp op) {
    // The new local state is staged under the new key beside the rows an
    // unlock reads first, which stay under the old one, before the payload
    // leaves: whichever key the store holds after a crash (the backend may
    // have taken the change, the commit may never come), one of the two
    // opens under it. Staged once: a retried commit never stages again.
    return registry_.prepare_key_change(
        session, expected_generation, [&](vault_core::CoreSession& s) -> PResult<PreparedOp> {
            auto sealed = api::seal_rekeyed_state(s, new_k_local);
            if (!sealed) return std::unexpected(sealed.error());
            for (auto& item : sealed->items) item.kind |= api::kStagedKindBit;
            if (auto w = db_.write(sealed->user_id, sealed->device_id, sealed->items, WriteVerb::InsertOrReplace);
                !w) {
                return std::unexpected(w.error());
            }
            return std::move(op);
        });
}

PResult<bool> VaultPlatform::store_key(const KeyStore& key_store, SecureBuf cc) {
    // Over on every path, once the key is deleted again when it must be:
    // until then a logout or wipe begun meanwhile counts as running.
    struct Over {
        Registry& registry;
        const KeyStore& key_store;
        bool delete_owed = false;
        ~Over() {
            if (delete_owed) {
                registry.owe_key_delete(key_store);
            } else {
                registry.end_key_store(key_store);
            }
        }
    } over{registry_, key_store};
    if (auto r = StoreOps(*store_).store_cc(key_store.user, std::move(cc)); !r) return std::unexpected(r.error());
    if (registry_.key_store_current(key_store)) return true;
    // A logout or wipe of the user began meanwhile and may have deleted its
    // keys before this one landed: it wins. Should the deletion fail, the
    // next call for the user deletes it first (`settle_key_deletes`).
    if (auto r = store_->delete_cc(uuid::format(key_store.user)); !r) {
        over.delete_owed = true;
        return std::unexpected(r.error());
    }
    return false;
}

PStatus VaultPlatform::settle_key_deletes(const vault_core::Id& user) {
    const auto owed = registry_.owed_key_deletes(user);
    if (!owed) return {};
    if (auto r = store_->delete_cc(uuid::format(user)); !r) return r;
    registry_.key_deletes_done(user, *owed);
    return {};
}

PStatus VaultPlatform::finish_commit(Handle session, Handle prepared) {
    // The registry marked a replaced key in the commit itself; the mark stays
    // until the store has the key (or another call wrote the change under it).
    auto copy = registry_.read_unstored_key(session, prepared, [](const vault_core::CoreSession& s) -> PResult<SecureBuf> {
        return SecureBuf::from_key32(s.cc());
    });
    if (!copy) return std::unexpected(copy.error());
    if (*copy) {
        // Outside every lock: the host may take its time.
        auto stored = store_key((*copy)->store, std::move((*copy)->copy));
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return registry_detail::fail(registry_detail::kUnknownSession);
        if (auto r = registry_.key_stored(session, prepared); !r) return r;
    }
    return persist_committed(session, prepared);
}

namespace {

// A logout or local wipe of one user in progress: the user's open sessions
// are closed at the start, and unlocks of the user that began before or
// during it are refused until it ends (on every path out).
class UserClosing {
public:
    UserClosing(Registry& registry, const vault_core::Id& user) : registry_(registry), user_(user) {
        for (auto& entry : registry_.begin_close_user(user_)) std::move(entry.session).logout();
    }
    UserClosing(const UserClosing&) = delete;
    UserClosing& operator=(const UserClosing&) = delete;
    ~UserClosing() { registry_.end_close_user(user_); }

private:
    Registry& registry_;
    vault_core::Id user_;
};

}  // namespace

PStatus VaultPlatform::close_and_wipe(const vault_core::Id& user) {
    // A key owed a deletion before this wipe goes with the wipe's own.
    const auto owed = registry_.owed_key_deletes(user);
    UserClosing closing(registry_, user);
    if (auto r = wipe(user); !r) return r;
    if (owed) registry_.key_deletes_done(user, *owed);
    return {};
}

PStatus VaultPlatform::sweep_all_outboxes() {
    // The outbox folders are shared by every user of this installation: what
    // the pending operations of the other users name stays, everything else
    // goes (the wiped user's envelopes, and those of sealings that never
    // reached a row).
    auto live = db_.outbox_live_files(std::nullopt, std::nullopt);
    if (!live) return std::unexpected(live.error());
    const auto outbox = data_dir_ / document::kOutboxFolder;
    if (live->empty()) return document::remove_dir(outbox);
    std::error_code ec;
    std::filesystem::directory_iterator it(outbox, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return std::unexpected(document::fs_err(VaultError::FsWrite));
    std::vector<std::filesystem::path> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    if (ec) return std::unexpected(document::fs_err(VaultError::FsWrite));
    for (const auto& entry : entries) {
        const auto name = entry.filename().string();
        auto doc = uuid::parse(name);
        if (doc && uuid::format(*doc) == name) {
            const auto named = live->find(*doc);
            if (auto r = docfiles::sweep(entry, named == live->end() ? std::set<vault_core::Id>{} : named->second); !r)
                return r;
            continue;
        }
        std::filesystem::remove_all(entry, ec);  // nothing of ours: no operation names it
        if (ec) return std::unexpected(document::fs_err(VaultError::FsWrite));
    }
    return {};
}

PStatus VaultPlatform::wipe(const vault_core::Id& user) {
    accepted_devices_.erase_if([&](const vault_core::Id&, const api::AcceptedDevice& d) { return d.user_id == user; });
    pending_recoveries_.erase_if([&](const Handle&, const api::PendingRecovery& p) { return p.user_id == user; });

    {
        // Every outbox folder is held from the user's rows to the cache. A
        // sealing of the user that began before has written its row by now,
        // and it goes with the rest; one that begins later finds its session
        // closed. No done moves envelopes into the cache while it goes.
        const auto all = outbox_locks_.everything();
        if (auto r = db_.delete_user(user); !r) return r;
        if (auto r = sweep_all_outboxes(); !r) return r;
        if (pauses_.outbox_wiped) pauses_.outbox_wiped();
        if (auto r = document::remove_dir(data_dir_ / document::kCacheFolder); !r) return r;
    }
    // Outside every lock: the host may take its time.
    return StoreOps(*store_).wipe_user(user);
}

// ---- sessions ----------------------------------------------------------------

PResult<api::ChosenLocalState> VaultPlatform::choose_local_state(const vault_core::Id& user,
                                                                  const vault_core::Id& device,
                                                                  const vault_core::Key32& k_local,
                                                                  std::optional<Bytes> pins,
                                                                  std::optional<Bytes> watermarks) {
    // A staged copy that opens under this key belongs to a key-replacing
    // commit that stored this very key and then died before its write (the
    // write deletes the copy): it is the state to go on from, whatever the
    // other rows hold.
    auto staged_pins = db_.load(user, device, vault_core::TofuPins::kLocalStateKind | api::kStagedKindBit);
    if (!staged_pins) return std::unexpected(staged_pins.error());
    auto staged_marks = db_.load(user, device, vault_core::Watermarks::kLocalStateKind | api::kStagedKindBit);
    if (!staged_marks) return std::unexpected(staged_marks.error());
    if (*staged_pins && *staged_marks && api::staged_opens(k_local, user, device, **staged_pins, **staged_marks)) {
        return api::ChosenLocalState{std::move(*staged_pins), std::move(*staged_marks), true};
    }
    // Otherwise the copy is under a key the store never got: the rows of
    // kinds 1 and 6 are this key's.
    return api::ChosenLocalState{std::move(pins), std::move(watermarks), false};
}

PResult<bool> VaultPlatform::write_rekeyed_state(const vault_core::CoreSession& session) {
    auto sealed = api::seal_rekeyed_state(session, session.k_local());
    if (!sealed) return std::unexpected(sealed.error());
    // Everything sealed under the replaced key goes in the same transaction
    // as the new pins and watermarks are written (the other kinds, other
    // devices' rows of the user, the staged copy), but only while the staged
    // copy under this key is there: once the change is written, later rows
    // (an invitation's key, a pending persona) are newer than this state.
    static constexpr std::array<std::uint8_t, 2> kStaged = {
        vault_core::TofuPins::kLocalStateKind | api::kStagedKindBit,
        vault_core::Watermarks::kLocalStateKind | api::kStagedKindBit};
    return db_.replace_user_state(sealed->user_id, sealed->device_id, sealed->items, kStaged,
                                  [&](std::span<const Bytes> staged) {
                                      return api::staged_opens(session.k_local(), sealed->user_id, sealed->device_id,
                                                               staged[0], staged[1]);
                                  });
}

PResult<SessionOpened> VaultPlatform::session_unlock(const UnlockRequest& req, std::string_view reason) {
    auto user = uuid::parse(req.user_id);
    if (!user) return std::unexpected(user.error());
    auto device = uuid::parse(req.device_id);
    if (!device) return std::unexpected(device.error());
    if (auto r = settle_key_deletes(*user); !r) return std::unexpected(r.error());

    // Read before the key: a logout or wipe of the user that starts from now
    // on voids this unlock, whose session would outlive the wipe.
    const UserGeneration user_generation = registry_.user_generation(*user);

    // Before any lock: the host authenticates the user here.
    auto loaded = StoreOps(*store_).load_cc(*user, reason);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return platform_fail(VaultError::NoIdentity, kNoIdentity);
    auto cc = [&] {
        SecureBuf bytes = std::move(**loaded);  // zeroed when this scope ends
        loaded->reset();
        return bytes.to_key32();
    }();
    if (!cc) return std::unexpected(cc.error());

    vault_core::TofuPins pins;
    vault_core::Watermarks watermarks;
    bool finish_key_change = false;
    {
        const vault_core::Key32 k_local = vault_core::derive::k_local(*cc);
        auto pins_env = load_local(*user, *device, vault_core::TofuPins::kLocalStateKind);
        if (!pins_env) return std::unexpected(pins_env.error());
        auto marks_env = load_local(*user, *device, vault_core::Watermarks::kLocalStateKind);
        if (!marks_env) return std::unexpected(marks_env.error());
        auto chosen = choose_local_state(*user, *device, k_local, std::move(*pins_env), std::move(*marks_env));
        if (!chosen) return std::unexpected(chosen.error());
        finish_key_change = chosen->staged;
        if (chosen->pins) {
            auto opened = vault_core::TofuPins::open(k_local, *chosen->pins, *user, *device);
            if (!opened) return std::unexpected(PlatformError::from(opened.error()));
            pins = std::move(*opened);
        }
        if (chosen->watermarks) {
            auto opened = vault_core::Watermarks::open(k_local, *chosen->watermarks, *user, *device);
            if (!opened) return std::unexpected(PlatformError::from(opened.error()));
            watermarks = std::move(*opened);
        }
    }  // K_local released before the unlock proper

    auto own_keys = to_core(req.own_keys);
    if (!own_keys) return std::unexpected(own_keys.error());
    auto own_rotations = to_core_chain(req.own_rotations);
    if (!own_rotations) return std::unexpected(own_rotations.error());

    auto session = vault_core::recovery::unlock(vault_core::recovery::UnlockInput{
        std::move(pins), std::move(*cc), req.private_bundle, std::move(*own_keys), std::move(*own_rotations), *user,
        *device, std::move(watermarks), req.now, req.bundle_version, req.cr_version});
    if (!session) return std::unexpected(PlatformError::from(session.error()));
    if (finish_key_change) return open_finishing(std::move(*session), user_generation);
    return open_session(std::move(*session), user_generation);
}

PStatus VaultPlatform::session_lock(Handle session) {
    // Read while the session is registered: a logout or wipe of the user
    // that starts later must not find the state it deletes written back.
    auto user = session_user(session);
    if (!user) return std::unexpected(user.error());

    std::optional<Registry::SessionEntry> entry;
    UserGeneration user_generation;
    while (!entry) {
        auto unpersisted = registry_.unpersisted(session);
        if (!unpersisted) return std::unexpected(unpersisted.error());
        if (*unpersisted) {
            // The same steps as a retried commit: a replaced account key
            // reaches the store before anything is sealed under it.
            if (auto r = finish_commit(session, **unpersisted); !r) {
                // Only a commit that still waits keeps the lock from going
                // on; another call may have finished it meanwhile.
                auto now = registry_.unpersisted(session);
                if (!now || *now == *unpersisted) return r;
                continue;
            }
        }
        // Read after the commit's write (which moves it when it replaced the
        // account key) and while the session is registered.
        user_generation = registry_.user_generation(*user);
        // Empty when a commit landed since the check: finish it first, so a
        // session is never closed with a key the store does not have.
        auto removed = registry_.remove_if_persisted(session);
        if (!removed) return std::unexpected(removed.error());
        entry = std::move(*removed);
    }
    vault_core::CoreSession core = std::move(entry->session);

    auto sealed = api::seal_local_state(core);
    (void)std::move(core).lock();  // every key wiped
    if (!sealed) return std::unexpected(sealed.error());
    auto written = registry_.run_if_user_current(*user, user_generation, [&] {
        return db_.write(sealed->user_id, sealed->device_id, sealed->items, WriteVerb::InsertOrReplace);
    });
    // Not written when a logout or wipe of the user began meanwhile: it
    // deletes that state anyway.
    if (written && !*written) return *written;
    return store_->clear_temp();
}

PStatus VaultPlatform::session_logout(Handle session) {
    auto entry = registry_.remove(session);
    if (!entry) return std::unexpected(entry.error());
    const vault_core::Id user = entry->session.user_id();
    std::move(entry->session).logout();
    // The wipe deletes the user's keys and local state: no other session of
    // the user may outlive it and write that state back.
    return close_and_wipe(user);
}

PResult<SessionState> VaultPlatform::session_state(std::string_view user_id) {
    auto user = uuid::parse(user_id);
    if (!user) return std::unexpected(user.error());
    if (registry_.find_by_user(*user)) return SessionState::Unlocked;
    if (auto r = settle_key_deletes(*user); !r) return std::unexpected(r.error());
    auto has = store_->has_cc(uuid::format(*user));
    if (!has) return std::unexpected(has.error());
    return *has ? SessionState::Locked : SessionState::NoIdentity;
}

PResult<SessionOpened> VaultPlatform::session_info(Handle session) {
    return registry_.read(session, [session](const vault_core::CoreSession& s) -> PResult<SessionOpened> {
        return api::session_opened(session, s);
    });
}

PResult<std::optional<std::string>> VaultPlatform::trusted_device(std::string_view user_id) {
    auto user = uuid::parse(user_id);
    if (!user) return std::unexpected(user.error());
    if (auto r = settle_key_deletes(*user); !r) return std::unexpected(r.error());
    auto has = store_->has_cc(uuid::format(*user));
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<std::string>();
    auto device = db_.device_of(*user);
    if (!device) return std::unexpected(device.error());
    if (!*device) return std::optional<std::string>();
    return std::optional<std::string>(uuid::format(**device));
}

PStatus VaultPlatform::wipe_local(std::string_view user_id) {
    auto user = uuid::parse(user_id);
    if (!user) return std::unexpected(user.error());
    return close_and_wipe(*user);
}

// ---- two-phase changes ---------------------------------------------------------

PStatus VaultPlatform::prepared_commit(Handle session, Handle prepared) {
    auto unpersisted = registry_.unpersisted(session);
    if (!unpersisted) return std::unexpected(unpersisted.error());
    if (*unpersisted != prepared) {
        // A replaced account key is marked by the commit itself.
        if (auto applied = registry_.commit(session, prepared); !applied) return std::unexpected(applied.error());
    }
    return finish_commit(session, prepared);
}

PStatus VaultPlatform::prepared_abort(Handle session, Handle prepared) { return registry_.abort(session, prepared); }

}  // namespace vault_platform
