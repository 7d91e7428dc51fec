#pragma once
// The registry of open sessions and prepared two-phase operations of one core
// object. It owns every open session (and so its keys) under a 64-bit handle,
// and it keeps the rules that make a two-phase change safe:
// - a session has at most one pending prepared operation, and its state
//   cannot change while one is pending;
// - a prepared operation commits only against the session it was prepared on
//   and only while that session's generation has not moved;
// - a committed change stays marked unpersisted until the core object has
//   written the new local state, so a retried commit repeats only the write;
// - one key change (a commit that replaces the account key) per user at a
//   time: a second one is refused when it is prepared
//   (`prepare_key_change`), before its payload leaves, while another session
//   of the user has one prepared or committed and not yet written, or a key
//   of the user is still on its way to the store; and on a session that
//   cannot know whether the backend took an earlier change that was then
//   abandoned (it was open when that change was prepared, or opened while
//   one was under way), whose staged state the new one would replace: only
//   an unlock that opens a new session has the backend's word;
// - a commit that replaced the account key is marked, in the same step, as
//   holding a key the secure store does not have yet: the session is not
//   handed out for locking until the core object reports the key stored (its
//   local state under the new key is the copy staged when it was prepared);
// - until that commit's local state is written, the rows on disk are still
//   under the replaced key: operations that open them (`read_local`) are
//   refused; the write itself (`persist`, or an unlock that finishes it:
//   `insert_finishing`) clears those marks on every session of the user that
//   holds the new key and, the first time (when it replaced the rows),
//   closes the user's sessions that hold another key and voids the user's
//   unlocks in flight (their key came from the store before), so that
//   nothing is ever sealed under the replaced key again;
// - an unlock opens its session only if no logout or local wipe of its user
//   started since the unlock began (per-user closing generations);
// - a key handed to the secure store outside the lock (`begin_key_store`)
//   when a logout or wipe of its user begins is deleted again by its caller,
//   and until then that closing counts as running: no unlock of the user, and
//   no other key store, begun meanwhile finds its key deleted after it. A
//   deletion that failed stays owed (`owe_key_delete`) and the closing runs
//   on until a later call for the user has deleted the key.
//
// One mutex guards both maps; every operation holds it from start to end,
// closures included, so closures must not call back into the registry (the
// mutex is not recursive) and must never call the host. The registry itself
// calls nothing but the closures and prepared values it is given.
//
// The session type is a parameter so the registry does not depend on the
// concrete session: it must be move-constructible and expose its 16-byte user
// id as `user_id` (data member) or `user_id()`.

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"
#include "vault-platform/src/core_mutex.hpp"
#include "vault-platform/src/error.hpp"

namespace vault_platform {

using Handle = std::uint64_t;

// The E_SESSION details of the registry, exactly as the host receives them.
namespace registry_detail {
inline constexpr VaultError kCase = VaultError::Session;
inline constexpr std::string_view kUnknownSession = "session handle inválido";
inline constexpr std::string_view kMutationRefused =
    "mutación rechazada: hay una operación preparada pendiente en esta sesión";
inline constexpr std::string_view kGenerationMoved = "la sesión cambió de generación durante la preparación";
inline constexpr std::string_view kAlreadyPending =
    "ya hay una operación preparada pendiente en esta sesión (commit o abort primero)";
inline constexpr std::string_view kUnknownPrepared = "prepared handle inválido";
inline constexpr std::string_view kOtherSession = "prepared handle ligado a otra sesión";
inline constexpr std::string_view kStale = "operación preparada obsoleta (la sesión cambió de generación)";
inline constexpr std::string_view kCommitApplied =
    "commit ya aplicado; persistencia pendiente: reintentar prepared_commit";
inline constexpr std::string_view kNothingToPersist = "no hay persistencia pendiente para ese prepared";
inline constexpr std::string_view kUserClosed =
    "desbloqueo descartado: se cerró la sesión o se borró el usuario mientras tanto";
inline constexpr std::string_view kKeyChangePending = "ya hay un cambio de la clave de cuenta pendiente para este usuario";
inline constexpr std::string_view kKeyChangeUnanswered =
    "un cambio anterior de la clave de cuenta quedó sin respuesta: desbloquear o recuperar la cuenta primero";

inline std::unexpected<PlatformError> fail(std::string_view detail) { return platform_fail(kCase, detail); }

template <class R>
inline constexpr bool is_platform_result = false;
template <class T>
inline constexpr bool is_platform_result<std::expected<T, PlatformError>> = true;
}  // namespace registry_detail

// Where a user's closings stood when an operation began
// (`BasicRegistry::user_generation`): the logouts and wipes begun (or "one
// runs"), and the key changes written.
struct UserGeneration {
    std::uint64_t closings = 0;
    std::uint64_t rekeys = 0;

    // The same point, blind to key changes: for an operation whose key did
    // not come from the store (a recovery stores the key it recovered).
    UserGeneration any_key() const { return {closings, kAnyKey}; }

    friend bool operator==(const UserGeneration&, const UserGeneration&) = default;

    static constexpr std::uint64_t kAnyKey = ~std::uint64_t{0};
};

// The first handle of a counter seeded with `random`: bytes 0..6 read as a
// little-endian 56-bit number, bit 0 set. Odd, below 2^56, unpredictable.
Handle handle_seed(const std::array<std::uint8_t, 32>& random);

// The one source of handles of a core object: sessions, prepared operations,
// bootstraps and prepared recovery activations all draw from it, so no two
// handles of one object are ever equal. Only atomicity matters.
class HandleCounter {
public:
    // Seeded from fresh random bytes.
    HandleCounter();
    explicit HandleCounter(Handle first) : next_(first) {}

    Handle next() { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<Handle> next_;
};

// The seven kinds of prepared operation; the index is part of the design.
enum class PreparedKind : std::uint8_t {
    PersonaCreate = 0,
    ProfileUpdate = 1,
    GrantAcceptance = 2,
    IdentityRotation = 3,
    CompromiseRotation = 4,
    RecoveryRegenerate = 5,
    PersonaRotation = 6,
};

// Whether committing an operation of this kind replaces the session's
// account key; the core object must then store the new key before it writes
// the local state. Only the compromise rotation does.
constexpr bool replaces_account_key(PreparedKind kind) { return kind == PreparedKind::CompromiseRotation; }

// A prepared core value of one kind, type-erased. `Value` must be movable and
// have `commit(Session&)` callable on an rvalue, returning
// `vault_core::Status` (or nothing when it cannot fail). The value is
// destroyed after its commit or when the operation is dropped; its own
// destructors wipe the secrets it holds.
template <class Session>
class BasicPreparedOp {
public:
    template <class Value>
        requires(!std::same_as<std::remove_cvref_t<Value>, BasicPreparedOp>)
    BasicPreparedOp(PreparedKind kind, Value&& value)
        : kind_(kind), impl_(std::make_unique<Model<std::remove_cvref_t<Value>>>(std::forward<Value>(value))) {}

    BasicPreparedOp(BasicPreparedOp&&) noexcept = default;
    BasicPreparedOp& operator=(BasicPreparedOp&&) noexcept = default;
    BasicPreparedOp(const BasicPreparedOp&) = delete;
    BasicPreparedOp& operator=(const BasicPreparedOp&) = delete;

    PreparedKind kind() const { return kind_; }

    // Applies the core commit to `session`, consuming the value. A rule
    // failure becomes its PlatformError (detail "vault-core"); on success the
    // result says whether the account key was replaced.
    PResult<bool> commit(Session& session) && {
        if (!impl_) vault_core::invariant_failure("prepared operation committed twice");
        auto impl = std::move(impl_);
        auto r = impl->commit(session);
        if (!r) return std::unexpected(PlatformError::from(r.error()));
        return replaces_account_key(kind_);
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual vault_core::Status commit(Session& session) = 0;
    };
    template <class Value>
    struct Model final : Concept {
        explicit Model(Value&& v) : value(std::move(v)) {}
        explicit Model(const Value& v) : value(v) {}
        vault_core::Status commit(Session& session) override {
            using R = decltype(std::move(value).commit(session));
            if constexpr (std::is_void_v<R>) {
                std::move(value).commit(session);
                return {};
            } else {
                static_assert(std::is_same_v<R, vault_core::Status>,
                              "a prepared value's commit returns vault_core::Status or nothing");
                return std::move(value).commit(session);
            }
        }
        Value value;
    };

    PreparedKind kind_;
    std::unique_ptr<Concept> impl_;
};

template <class Session>
struct BasicSessionEntry {
    // The session's pending prepared operation; after a successful commit it
    // keeps naming the committed handle until `finish_persist`.
    std::optional<Handle> pending;
    // A committed operation whose new local state is not written yet.
    std::optional<Handle> unpersisted;
    Session session;
    // 0 at insert; +1 on every successful mutate and commit.
    std::uint64_t generation = 0;
    // Set with `unpersisted` when that commit replaced the account key, and
    // kept until the secure store holds the new key.
    std::optional<Handle> key_unstored;
    // Set with `key_unstored`, kept until the local state is written under
    // the new key (by this session or another that holds it): the rows on
    // disk are under the replaced one until then.
    std::optional<Handle> state_under_old_key;
    // Set with `unpersisted` when that commit replaced the account key, and
    // cleared with it: its write replaces the user's local state unless
    // another call wrote that change first.
    std::optional<Handle> key_change;
    // Set when a key change of the user is prepared while the session is
    // open (its own included), or when it opens while one is under way;
    // cleared once a change is written under the session's key. The backend
    // may have taken such a change even if it was then abandoned, and only
    // an unlock can tell: a key change prepared on this session would stage
    // its state over that change's, the only state its recovery code opens.
    bool predates_key_change = false;
};

// A key of one user on its way to the secure store, outside the registry
// lock (`BasicRegistry::begin_key_store`, `read_unstored_key`): how many
// logouts and wipes of the user had begun when it set out.
struct KeyStore {
    vault_core::Id user{};
    std::uint64_t closings = 0;
};

// A copy that `BasicRegistry::read_unstored_key` made of a session's new
// account key, and its way to the store, begun in the same step.
template <class T>
struct UnstoredKey {
    T copy;
    KeyStore store;
};

template <class Session>
struct BasicPreparedEntry {
    BasicPreparedOp<Session> op;
    Handle session;
    // The session's generation when the operation was prepared.
    std::uint64_t generation;
};

template <class Session>
class BasicRegistry {
public:
    using SessionEntry = BasicSessionEntry<Session>;
    using PreparedEntry = BasicPreparedEntry<Session>;
    using PreparedOp = BasicPreparedOp<Session>;

    BasicRegistry() = default;
    BasicRegistry(const BasicRegistry&) = delete;
    BasicRegistry& operator=(const BasicRegistry&) = delete;

    // A fresh handle from the registry's counter, for the core object's own
    // tables (bootstraps, prepared recovery activations).
    Handle next_handle() { return counter_.next(); }

    // Registers an open session with no marks and generation 0.
    Handle insert(Session session) {
        const Handle h = counter_.next();  // drawn before the mutex: the counter is atomic on its own
        std::lock_guard guard(mutex_);
        emplace_session(h, std::move(session));
        return h;
    }

    // How many logouts and local wipes of the user have started (while one
    // runs, or a key store that set out before it is not over, a value that
    // never matches again: what an unlock reads then may be the key the wipe
    // is deleting), and how many key changes were written. An unlock reads it before it asks the host for the key and
    // passes it to `insert_if_current`.
    UserGeneration user_generation(const vault_core::Id& user) const {
        std::lock_guard guard(mutex_);
        return generation_of(user);
    }

    // `insert`, unless a logout or wipe of the session's user started after
    // `user_generation` was read or is still running (the session would
    // outlive the wipe and write the user's state back), or a key change of
    // the user was written since (the session may hold the replaced key).
    // Refused: E_SESSION and nothing registered (the session is dropped, its
    // keys wiped).
    PResult<Handle> insert_if_current(Session session, UserGeneration user_generation) {
        const Handle h = counter_.next();
        std::lock_guard guard(mutex_);
        if (!user_current(user_array(session), user_generation)) {
            return registry_detail::fail(registry_detail::kUserClosed);
        }
        emplace_session(h, std::move(session));
        return h;
    }

    // Starts a logout or wipe of the user: moves the user's generation,
    // refuses unlocks until `end_close_user`, and removes and returns every
    // open session of the user (with its prepared operations), all in one
    // step. Each call must be paired with one `end_close_user`.
    std::vector<SessionEntry> begin_close_user(const vault_core::Id& user) {
        std::lock_guard guard(mutex_);
        UserClosings& c = closings_[user];
        ++c.started;
        ++c.running;
        c.stale_stores = c.storing;  // every key of the user on its way to the store
        return take_sessions([&](Handle, const Session& s) { return std::ranges::equal(user_id_of(s), user); });
    }

    // Registers an unlocked session that opened the staged copy of a key
    // change, finishing that change's write in the same step: unless
    // refused as by `insert_if_current`, `write(const Session&)` ->
    // PResult<bool> writes the session's state (true when it replaced the
    // rows under the old key, false when the change was written already);
    // then the sessions of the user that hold the same key (the commit that
    // made the change among them) no longer wait for its write or its key,
    // and when the rows were replaced the user's sessions that hold another
    // account key are closed and returned for the caller to drop and the
    // unlocks in flight are voided. A failed write registers nothing.
    template <class F>
    PResult<std::pair<Handle, std::vector<SessionEntry>>> insert_finishing(Session session,
                                                                          UserGeneration user_generation,
                                                                          F&& write) {
        const Handle h = counter_.next();
        std::lock_guard guard(mutex_);
        const vault_core::Id user = user_array(session);
        if (!user_current(user, user_generation)) return registry_detail::fail(registry_detail::kUserClosed);
        PResult<bool> replaced = std::invoke(std::forward<F>(write), std::as_const(session));
        if (!replaced) return std::unexpected(std::move(replaced.error()));
        key_change_written(user, session);
        std::vector<SessionEntry> closed;
        if (*replaced) {
            closed = close_other_keys(user, std::nullopt, session);
            ++closings_[user].rekeys;
        }
        emplace_session(h, std::move(session));
        return std::pair{h, std::move(closed)};
    }

    // Runs `f()` under the registry lock unless a logout or wipe of the user
    // started after `user_generation` was read or still runs, or a key change
    // was written since (unless the generation is `any_key`); then nothing
    // runs and the result is empty. For a write of the user's state by a
    // session already taken out of the registry (a lock), which must not
    // undo the deletion of a wipe that began meanwhile, nor land under a
    // replaced key.
    template <class F>
    auto run_if_user_current(const vault_core::Id& user, UserGeneration user_generation, F&& f)
        -> std::optional<std::invoke_result_t<F>> {
        std::lock_guard guard(mutex_);
        if (!user_current(user, user_generation)) return std::nullopt;
        return std::invoke(std::forward<F>(f));
    }

    void end_close_user(const vault_core::Id& user) {
        std::lock_guard guard(mutex_);
        auto it = closings_.find(user);
        if (it == closings_.end() || it->second.running == 0) {
            vault_core::invariant_failure("registry: user closing ended twice");
        }
        --it->second.running;  // the entry stays: its count must never go back
    }

    // Takes the session out with every prepared operation bound to it; the
    // caller seals or discards it. An unpersisted commit is not written here.
    PResult<SessionEntry> remove(Handle session) {
        std::lock_guard guard(mutex_);
        auto node = sessions_.extract(session);
        if (node.empty()) return registry_detail::fail(registry_detail::kUnknownSession);
        drop_prepared_of(session);
        return std::move(node.mapped());
    }

    // `remove` for a lock: only a session whose every committed change is
    // written. With a commit still waiting for its write (and maybe for its
    // new account key to be stored) nothing changes and the result is empty:
    // the caller finishes that commit first and asks again.
    PResult<std::optional<SessionEntry>> remove_if_persisted(Handle session) {
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        if (it->second.unpersisted) return std::optional<SessionEntry>();
        auto node = sessions_.extract(it);
        drop_prepared_of(session);
        return std::optional<SessionEntry>(std::move(node.mapped()));
    }

    PResult<std::uint64_t> generation(Handle session) const {
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        return it->second.generation;
    }

    // `generation`, for a key change about to be prepared: refused as
    // `prepare_key_change` would refuse it now, so that a caller asks
    // nothing of the user (a new recovery code) for a change that cannot be
    // prepared. `prepare_key_change` checks again.
    PResult<std::uint64_t> key_change_generation(Handle session) const {
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        if (auto refused = key_change_refusal(it->second)) return registry_detail::fail(*refused);
        return it->second.generation;
    }

    PResult<std::optional<Handle>> unpersisted(Handle session) const {
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        return it->second.unpersisted;
    }

    // One open session of the user, if any; which one among several is
    // unspecified, so callers that must reach all repeat after each removal.
    std::optional<Handle> find_by_user(const vault_core::Id& user) const {
        std::lock_guard guard(mutex_);
        for (const auto& [h, entry] : sessions_) {
            if (std::ranges::equal(user_id_of(entry.session), user)) return h;
        }
        return std::nullopt;
    }

    std::size_t prepared_len() const {
        std::lock_guard guard(mutex_);
        return prepared_.size();
    }

    // The number of open sessions holding an account key that the secure
    // store does not have yet.
    std::size_t unstored_keys() const {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(
            std::ranges::count_if(sessions_, [](const auto& kv) { return kv.second.key_unstored.has_value(); }));
    }

    // The registry mutex, held: no registry operation runs until it is released.
    std::unique_lock<CoreMutex> lock() const { return std::unique_lock(mutex_); }

    // Whether the calling thread is inside a registry operation (a closure).
    bool held_by_this_thread() const { return mutex_.held_by_this_thread(); }

    // Runs `f(const Session&)` -> PResult<T>; allowed while an operation is
    // pending; the generation does not move.
    template <class F>
    auto read(Handle session, F&& f) const -> std::invoke_result_t<F, const Session&> {
        static_assert(registry_detail::is_platform_result<std::invoke_result_t<F, const Session&>>,
                      "a registry closure returns PResult<T>");
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        return std::invoke(std::forward<F>(f), std::as_const(it->second.session));
    }

    // `read` for an operation that opens or seals the session's local-state
    // rows on disk: refused ("commit ya aplicado; persistencia pendiente:
    // reintentar prepared_commit") while a commit that replaced the account
    // key waits for its write, since the rows are still under the old key.
    template <class F>
    auto read_local(Handle session, F&& f) const -> std::invoke_result_t<F, const Session&> {
        static_assert(registry_detail::is_platform_result<std::invoke_result_t<F, const Session&>>,
                      "a registry closure returns PResult<T>");
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        if (it->second.state_under_old_key) return registry_detail::fail(registry_detail::kCommitApplied);
        return std::invoke(std::forward<F>(f), std::as_const(it->second.session));
    }

    // Runs `f(const Session&)` -> PResult<T> while commit `prepared` of the
    // session replaced the account key and the store does not have the new
    // key yet (to copy it out for the store), and returns the copy with its
    // key store begun (as by `begin_key_store`); nothing otherwise.
    template <class F>
    auto read_unstored_key(Handle session, Handle prepared, F&& f)
        -> PResult<std::optional<UnstoredKey<typename std::invoke_result_t<F, const Session&>::value_type>>> {
        using R = std::invoke_result_t<F, const Session&>;
        static_assert(registry_detail::is_platform_result<R>, "a registry closure returns PResult<T>");
        using Copy = UnstoredKey<typename R::value_type>;
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        if (it->second.key_unstored != prepared) return std::optional<Copy>();
        R r = std::invoke(std::forward<F>(f), std::as_const(it->second.session));
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<Copy>(Copy{std::move(*r), begin_store(user_array(it->second.session))});
    }

    // The secure store now holds the new account key of commit `prepared`.
    // Already cleared (another call stored it) is success.
    PStatus key_stored(Handle session, Handle prepared) {
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        if (it->second.key_unstored == prepared) it->second.key_unstored.reset();
        return {};
    }

    // Sets out to hand a key of the user to the secure store outside the
    // lock, unless `user_current(user, generation)` fails (nothing then).
    // Until `end_key_store`, a logout or wipe of the user that begins
    // meanwhile counts as running (`user_generation`): it may delete the
    // user's keys before this one lands, and then the caller deletes it
    // again, before any unlock or key store of the user that begins
    // meanwhile can take its turn.
    std::optional<KeyStore> begin_key_store(const vault_core::Id& user, UserGeneration generation) {
        std::lock_guard guard(mutex_);
        if (!user_current(user, generation)) return std::nullopt;
        return begin_store(user);
    }

    // Whether no logout or wipe of the user began since `store` set out:
    // otherwise the key it handed over is to be deleted again.
    bool key_store_current(const KeyStore& store) const {
        std::lock_guard guard(mutex_);
        return closings_.at(store.user).started == store.closings;
    }

    // `store` is over: the key it handed over stays, or was deleted again.
    void end_key_store(const KeyStore& store) {
        std::lock_guard guard(mutex_);
        UserClosings& c = closings_.at(store.user);
        if (c.storing == 0) vault_core::invariant_failure("registry: key store ended twice");
        --c.storing;
        if (c.started != store.closings) --c.stale_stores;
    }

    // `store` handed over a key that a logout or wipe of its user had to
    // find deleted, and deleting it again failed: the store stays open, so
    // that closing counts as running (no unlock or key store of the user
    // goes through) until a later call deletes the key and reports it
    // (`key_deletes_done`).
    void owe_key_delete(const KeyStore& store) {
        std::lock_guard guard(mutex_);
        UserClosings& c = closings_.at(store.user);
        if (c.started == store.closings || c.owed_deletes - c.deletes_done == c.storing) {
            vault_core::invariant_failure("registry: a deletion owed for a key store that needs none");
        }
        ++c.owed_deletes;
    }

    // Whether deletions of the user's key are owed: then how many were ever
    // owed, for `key_deletes_done` once the key is deleted.
    std::optional<std::uint64_t> owed_key_deletes(const vault_core::Id& user) const {
        std::lock_guard guard(mutex_);
        auto it = closings_.find(user);
        if (it == closings_.end() || it->second.owed_deletes == it->second.deletes_done) return std::nullopt;
        return it->second.owed_deletes;
    }

    // The user's key was deleted after `owed` (from `owed_key_deletes`)
    // deletions had been owed: those key stores are over. Deletions owed
    // later, or reported done already by another call, are left alone.
    void key_deletes_done(const vault_core::Id& user, std::uint64_t owed) {
        std::lock_guard guard(mutex_);
        UserClosings& c = closings_.at(user);
        if (owed <= c.deletes_done) return;
        const std::uint64_t count = owed - c.deletes_done;
        if (owed > c.owed_deletes || c.stale_stores < count || c.storing < count) {
            vault_core::invariant_failure("registry: more owed deletions done than owed");
        }
        c.deletes_done = owed;
        c.storing -= count;
        c.stale_stores -= count;
    }

    // Runs `f(const Session&)` -> PResult<T> to seal the state of commit
    // `prepared` for its durable write: only while that commit is the
    // session's unpersisted one ("no hay persistencia pendiente para ese
    // prepared" otherwise). Its new account key must be stored by now.
    template <class F>
    auto read_unpersisted(Handle session, Handle prepared, F&& f) const -> std::invoke_result_t<F, const Session&> {
        static_assert(registry_detail::is_platform_result<std::invoke_result_t<F, const Session&>>,
                      "a registry closure returns PResult<T>");
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        if (it->second.unpersisted != prepared) return registry_detail::fail(registry_detail::kNothingToPersist);
        if (it->second.key_unstored) {
            vault_core::invariant_failure("local state sealed under an account key the store does not have");
        }
        return std::invoke(std::forward<F>(f), std::as_const(it->second.session));
    }

    // The durable write of commit `prepared` and its end, in one step:
    // `write(const Session&, bool key_replaced)` -> PStatus, or PResult<bool>
    // saying whether it replaced the rows under the old key (an unlock may
    // have written the change already), runs while that commit is the
    // session's unpersisted one ("no hay persistencia pendiente para ese
    // prepared" otherwise), after its new account key was stored. On success
    // the marks are cleared; when the commit replaced the account key, the
    // user's sessions that hold the same key no longer wait for that write,
    // and when the rows were replaced now (not by another call before), the
    // user's other open sessions that hold another key (the old one, whose
    // writes would seal under it again) are closed with their prepared
    // operations and returned for the caller to drop, and unlocks of the
    // user that began before are voided (`insert_if_current`,
    // `run_if_user_current`).
    template <class F>
    PResult<std::vector<SessionEntry>> persist(Handle session, Handle prepared, F&& write) {
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        SessionEntry& entry = it->second;
        if (entry.unpersisted != prepared) return registry_detail::fail(registry_detail::kNothingToPersist);
        if (entry.key_unstored) {
            vault_core::invariant_failure("local state sealed under an account key the store does not have");
        }
        const bool key_replaced = entry.key_change == prepared;
        auto r = std::invoke(std::forward<F>(write), std::as_const(entry.session), key_replaced);
        if (!r) return std::unexpected(std::move(r.error()));
        bool replaced = key_replaced;
        if constexpr (std::is_same_v<decltype(r), PResult<bool>>) replaced = key_replaced && *r;
        entry.unpersisted.reset();
        entry.pending.reset();
        entry.state_under_old_key.reset();
        entry.key_change.reset();
        if (!key_replaced) return std::vector<SessionEntry>{};
        entry.predates_key_change = false;

        const vault_core::Id user = user_array(entry.session);
        key_change_written(user, entry.session);
        // Written already by another call, which closed the old key's
        // sessions then: a session with another key now holds a later change.
        if (!replaced) return std::vector<SessionEntry>{};
        ++closings_[user].rekeys;
        return close_other_keys(user, session, entry.session);
    }

    // Runs `f(Session&)` -> PResult<T> to change the session; refused while a
    // prepared operation is pending or a commit awaits its write. Success
    // moves the generation.
    template <class F>
    auto mutate(Handle session, F&& f) -> std::invoke_result_t<F, Session&> {
        static_assert(registry_detail::is_platform_result<std::invoke_result_t<F, Session&>>,
                      "a registry closure returns PResult<T>");
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        SessionEntry& entry = it->second;
        if (entry.pending) return registry_detail::fail(registry_detail::kMutationRefused);
        auto r = std::invoke(std::forward<F>(f), entry.session);
        if (r) ++entry.generation;
        return r;
    }

    // Runs `f(Session&)` -> PResult<PreparedOp> and registers the operation
    // as the session's pending one. `expected_generation`, when given, is the
    // generation the caller read before working outside the lock (a host
    // call); a session that changed since is refused. An operation that
    // replaces the account key goes through `prepare_key_change` instead.
    template <class F>
    PResult<Handle> prepare(Handle session, std::optional<std::uint64_t> expected_generation, F&& f) {
        return prepare_entry(session, expected_generation, false, std::forward<F>(f));
    }

    // `prepare` for an operation that replaces the account key (`f` may
    // stage the new local state, under the registry lock): refused ("ya hay
    // un cambio de la clave de cuenta pendiente para este usuario") before
    // `f` runs while another session of the user has one prepared, or
    // committed and not yet written, or a key of the user is on its way to
    // the store (`begin_key_store`); and refused ("un cambio anterior de la
    // clave de cuenta quedó sin respuesta: ...") on a session that predates
    // the user's last key change (`predates_key_change`).
    template <class F>
    PResult<Handle> prepare_key_change(Handle session, std::optional<std::uint64_t> expected_generation, F&& f) {
        return prepare_entry(session, expected_generation, true, std::forward<F>(f));
    }

    // Applies prepared operation `prepared` to `session`. The prepared entry is
    // consumed whatever happens once it is found and bound to this session.
    // Success: generation +1, `unpersisted` = `pending` = prepared, and when
    // the account key was replaced also `key_unstored`, `state_under_old_key`
    // and `key_change` = prepared, in the same step, so that no lock can find
    // the new key without the marks; the result says whether the account key
    // was replaced.
    PResult<bool> commit(Handle session, Handle prepared) {
        std::lock_guard guard(mutex_);
        auto pit = prepared_.find(prepared);
        if (pit == prepared_.end()) return registry_detail::fail(registry_detail::kUnknownPrepared);
        if (pit->second.session != session) return registry_detail::fail(registry_detail::kOtherSession);
        auto sit = sessions_.find(session);
        if (sit == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        SessionEntry& entry = sit->second;
        // A pending operation blocks mutate, so a moved generation is not
        // expected; the check keeps a commit from ever applying to a session
        // that moved. (A second key change of the user was refused when it
        // was prepared: the backend may have taken this one already.)
        if (pit->second.generation != entry.generation) {
            entry.pending.reset();
            prepared_.erase(pit);
            return registry_detail::fail(registry_detail::kStale);
        }
        PreparedOp op = std::move(prepared_.extract(pit).mapped().op);
        PResult<bool> r = std::move(op).commit(entry.session);
        if (!r) {
            entry.pending.reset();
            return r;
        }
        ++entry.generation;
        entry.unpersisted = prepared;
        if (*r) {
            entry.key_unstored = prepared;
            entry.state_under_old_key = prepared;
            entry.key_change = prepared;
        }
        return r;
    }

    // Drops a prepared operation that was not committed; the generation stays.
    // A commit already applied and not yet written cannot be aborted.
    PStatus abort(Handle session, Handle prepared) {
        std::lock_guard guard(mutex_);
        auto sit = sessions_.find(session);
        if (sit != sessions_.end() && sit->second.unpersisted == prepared) {
            return registry_detail::fail(registry_detail::kCommitApplied);
        }
        auto pit = prepared_.find(prepared);
        if (pit == prepared_.end()) return registry_detail::fail(registry_detail::kUnknownPrepared);
        if (pit->second.session != session) return registry_detail::fail(registry_detail::kOtherSession);
        prepared_.erase(pit);
        if (sit != sessions_.end()) sit->second.pending.reset();
        return {};
    }

    // The new local state of commit `prepared` is written: the session is
    // free for other changes again.
    PStatus finish_persist(Handle session, Handle prepared) {
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        SessionEntry& entry = it->second;
        if (entry.unpersisted != prepared) return registry_detail::fail(registry_detail::kNothingToPersist);
        if (entry.key_change == prepared) entry.predates_key_change = false;
        entry.unpersisted.reset();
        entry.pending.reset();
        entry.key_unstored.reset();  // the core object stored it before sealing (`read_unpersisted`)
        entry.state_under_old_key.reset();
        entry.key_change.reset();
        return {};
    }

private:
    // `prepare`, and with `key_change` `prepare_key_change`.
    template <class F>
    PResult<Handle> prepare_entry(Handle session, std::optional<std::uint64_t> expected_generation, bool key_change,
                                  F&& f) {
        std::lock_guard guard(mutex_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) return registry_detail::fail(registry_detail::kUnknownSession);
        SessionEntry& entry = it->second;
        if (expected_generation && *expected_generation != entry.generation) {
            return registry_detail::fail(registry_detail::kGenerationMoved);
        }
        if (entry.pending) return registry_detail::fail(registry_detail::kAlreadyPending);
        if (key_change) {
            if (auto refused = key_change_refusal(entry)) return registry_detail::fail(*refused);
        }
        PResult<PreparedOp> op = std::invoke(std::forward<F>(f), entry.session);
        if (!op) return std::unexpected(std::move(op.error()));
        if (replaces_account_key(op->kind()) != key_change) {
            vault_core::invariant_failure("registry: a key change prepared without its own check, or the reverse");
        }
        const Handle h = counter_.next();
        auto [pit, inserted] = prepared_.try_emplace(h, PreparedEntry{std::move(*op), session, entry.generation});
        if (!inserted) vault_core::invariant_failure("registry handle issued twice");
        entry.pending = h;
        if (key_change) {
            const vault_core::Id user = user_array(entry.session);
            for (auto& [other, e] : sessions_) {
                if (std::ranges::equal(user_id_of(e.session), user)) e.predates_key_change = true;
            }
        }
        return h;
    }

    static decltype(auto) user_id_of(const Session& s) {
        if constexpr (requires { s.user_id(); }) {
            return s.user_id();
        } else {
            return (s.user_id);
        }
    }
    // Under the mutex: no closing of the user began since `generation` was
    // read, none runs, and no key change was written since unless that does
    // not matter (`any_key`).
    bool user_current(const vault_core::Id& user, UserGeneration generation) const {
        auto it = closings_.find(user);
        const UserClosings now = it == closings_.end() ? UserClosings{} : it->second;
        return now.started == generation.closings && !now.runs() &&
               (generation.rekeys == UserGeneration::kAnyKey || now.rekeys == generation.rekeys);
    }

    // Under the mutex: the user's generation, as `user_generation` reads it.
    UserGeneration generation_of(const vault_core::Id& user) const {
        auto it = closings_.find(user);
        if (it == closings_.end()) return {};
        return {it->second.runs() ? kClosingRuns : it->second.started, it->second.rekeys};
    }

    // Under the mutex: a key store of the user sets out.
    KeyStore begin_store(const vault_core::Id& user) {
        UserClosings& c = closings_[user];
        ++c.storing;
        return KeyStore{user, c.started};
    }

    // Under the mutex: why a key change may not be prepared on `entry` now,
    // if it may not.
    std::optional<std::string_view> key_change_refusal(const SessionEntry& entry) const {
        if (key_change_open(user_array(entry.session))) return registry_detail::kKeyChangePending;
        if (entry.predates_key_change) return registry_detail::kKeyChangeUnanswered;
        return std::nullopt;
    }

    // Under the mutex: whether a session of the user has a key change
    // prepared, or committed with its local state not written yet, or a key
    // of the user is on its way to the store (a change written by another
    // call may still wait for its own commit's key to land).
    bool key_change_open(const vault_core::Id& user) const {
        if (auto it = closings_.find(user); it != closings_.end() && it->second.storing != 0) return true;
        return key_change_under_way(user);
    }

    // Under the mutex: `key_change_open`, keys on their way to the store
    // aside.
    bool key_change_under_way(const vault_core::Id& user) const {
        return std::ranges::any_of(sessions_, [&](const auto& kv) {
            const SessionEntry& e = kv.second;
            if (!std::ranges::equal(user_id_of(e.session), user)) return false;
            if (e.state_under_old_key) return true;
            auto pit = e.pending ? prepared_.find(*e.pending) : prepared_.end();
            return pit != prepared_.end() && replaces_account_key(pit->second.op.kind());
        });
    }

    // Under the mutex: the user's local state is written under `holder`'s
    // key; the user's sessions with that key (the commit that made the
    // change, and any other) have the key in the store and their rows under
    // it, whoever wrote them.
    void key_change_written(const vault_core::Id& user, const Session& holder) {
        for (auto& [h, e] : sessions_) {
            if (!std::ranges::equal(user_id_of(e.session), user) || !same_key(e.session, holder)) continue;
            e.key_unstored.reset();
            e.state_under_old_key.reset();
            e.predates_key_change = false;
        }
    }

    // Whether two sessions hold the same account key, compared in constant
    // time; a session type without one never does.
    static bool same_key(const Session& a, const Session& b) {
        if constexpr (requires { a.cc().ct_eq(b.cc().as_array()); }) {
            return a.cc().ct_eq(b.cc().as_array());
        } else {
            return false;
        }
    }

    // Under the mutex: removes and returns the user's open sessions, other
    // than `except`, whose account key is not `holder`'s, with their
    // prepared operations.
    std::vector<SessionEntry> close_other_keys(const vault_core::Id& user, std::optional<Handle> except,
                                               const Session& holder) {
        return take_sessions([&](Handle h, const Session& s) {
            return h != except && std::ranges::equal(user_id_of(s), user) && !same_key(s, holder);
        });
    }

    // Under the mutex: registers `session` under the fresh handle `h`, with
    // no marks and generation 0; it predates a key change of its user that
    // is under way.
    void emplace_session(Handle h, Session&& session) {
        const bool predates = key_change_under_way(user_array(session));
        auto [it, inserted] = sessions_.try_emplace(
            h, SessionEntry{std::nullopt, std::nullopt, std::move(session), 0, {}, {}, {}, predates});
        if (!inserted) vault_core::invariant_failure("registry handle issued twice");
    }

    // Under the mutex: drops the prepared operations bound to `session`.
    void drop_prepared_of(Handle session) {
        std::erase_if(prepared_, [session](const auto& kv) { return kv.second.session == session; });
    }

    // Under the mutex: removes and returns the open sessions for which
    // `pick(handle, session)` holds, with their prepared operations.
    template <class Pick>
    std::vector<SessionEntry> take_sessions(Pick&& pick) {
        std::vector<SessionEntry> taken;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (!pick(it->first, std::as_const(it->second.session))) {
                ++it;
                continue;
            }
            const Handle h = it->first;
            taken.push_back(std::move(sessions_.extract(it++).mapped()));
            drop_prepared_of(h);
        }
        return taken;
    }

    static vault_core::Id user_array(const Session& s) {
        vault_core::Id out{};
        std::ranges::copy(user_id_of(s), out.begin());
        return out;
    }

    static constexpr std::uint64_t kClosingRuns = ~std::uint64_t{0};

    // Logouts and local wipes of one user: how many started, how many run;
    // how many of its key changes were written; how many of its keys are on
    // their way to the store, and how many of those set out before a closing
    // that began since (the closing runs on until they are over); how many
    // of those landed and were owed a deletion of their key, and how many of
    // those deletions were done.
    struct UserClosings {
        std::uint64_t started = 0;
        std::uint64_t running = 0;
        std::uint64_t rekeys = 0;
        std::uint64_t storing = 0;
        std::uint64_t stale_stores = 0;
        std::uint64_t owed_deletes = 0;
        std::uint64_t deletes_done = 0;

        bool runs() const { return running != 0 || stale_stores != 0; }
    };

    mutable CoreMutex mutex_;
    std::unordered_map<Handle, SessionEntry> sessions_;
    std::unordered_map<Handle, PreparedEntry> prepared_;
    // One entry per user ever logged out or wiped, or whose key was handed
    // to the store, in this process.
    std::map<vault_core::Id, UserClosings> closings_;
    HandleCounter counter_;
};

}  // namespace vault_platform
