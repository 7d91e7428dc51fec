#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vault-core/src/error.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/registry.hpp"
#include "vault-platform/tests/support/watched_thread.hpp"

namespace vault_platform {
namespace {

using vault_core::VaultError;

vault_core::Id user(std::uint8_t n) {
    vault_core::Id id{};
    id.fill(n);
    return id;
}

// Stands in for the unlocked session: a user id and some state that
// closures and commits change.
struct FakeSession {
    vault_core::Id user_id{};
    int value = 0;
};

using Registry = BasicRegistry<FakeSession>;
using Op = Registry::PreparedOp;

// Counts the prepared values alive and the core commits that ran, so tests
// see when a value was dropped and that a commit never runs twice.
struct Probe {
    int alive = 0;
    int commits = 0;
};

struct FakeValue {
    std::shared_ptr<Probe> probe;
    int add = 1;
    std::optional<VaultError> fail;

    FakeValue(std::shared_ptr<Probe> p, int a, std::optional<VaultError> f) : probe(std::move(p)), add(a), fail(f) {
        ++probe->alive;
    }
    FakeValue(FakeValue&& o) noexcept : probe(o.probe), add(o.add), fail(o.fail) { ++probe->alive; }
    FakeValue(const FakeValue&) = delete;
    ~FakeValue() { --probe->alive; }

    vault_core::Status commit(FakeSession& s) && {
        ++probe->commits;
        if (fail) return vault_core::fail(*fail);
        s.value += add;
        return {};
    }
};

auto make_op(std::shared_ptr<Probe> probe, PreparedKind kind = PreparedKind::PersonaCreate, int add = 1,
             std::optional<VaultError> fail = std::nullopt) {
    return [=](FakeSession&) -> PResult<Op> { return Op(kind, FakeValue(probe, add, fail)); };
}

PStatus no_op(FakeSession&) { return {}; }
PStatus bump(FakeSession& s) {
    ++s.value;
    return {};
}

// The host receives these details byte for byte.
constexpr std::string_view kUnknownSession = "session handle inválido";
constexpr std::string_view kMutationRefused = "mutación rechazada: hay una operación preparada pendiente en esta sesión";
constexpr std::string_view kGenerationMoved = "la sesión cambió de generación durante la preparación";
constexpr std::string_view kAlreadyPending = "ya hay una operación preparada pendiente en esta sesión (commit o abort primero)";
constexpr std::string_view kUnknownPrepared = "prepared handle inválido";
constexpr std::string_view kOtherSession = "prepared handle ligado a otra sesión";
constexpr std::string_view kCommitApplied = "commit ya aplicado; persistencia pendiente: reintentar prepared_commit";
constexpr std::string_view kNothingToPersist = "no hay persistencia pendiente para ese prepared";

PlatformError session_error(std::string_view detail) { return PlatformError("E_SESSION", detail); }

template <class T>
PStatus status_of(const PResult<T>& r) {
    if (r) return {};
    return std::unexpected(r.error());
}

TEST(HandleSeed, SevenLowBytesLittleEndianWithBitZeroSet) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 32> bytes;
        Handle seed;
    };
    std::array<std::uint8_t, 32> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i + 1);
    std::array<std::uint8_t, 32> ones{};
    ones.fill(0xff);
    std::array<std::uint8_t, 32> even_low{};
    even_low[0] = 0xfe;
    even_low[6] = 0x80;
    std::array<std::uint8_t, 32> high_only{};
    high_only[7] = 0xff;  // byte 7 and later never reach the seed
    high_only[31] = 0xff;
    const std::vector<Case> cases = {
        {"zeros", {}, 1},
        {"counting", counting, 0x07060504030201},
        {"all ones", ones, 0x00ffffffffffffff},
        {"even low byte", even_low, 0x00800000000000ffULL},
        {"only bytes past the seventh", high_only, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle_seed(c.bytes), c.seed);
    }
}

TEST(RegistryHandles, FirstIsOddBelow2To56AndLaterOnesAreConsecutiveAcrossKinds) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    EXPECT_EQ(s % 2, 1u);
    EXPECT_LT(s, Handle{1} << 56);
    auto p = r.prepare(s, std::nullopt, make_op(probe));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, s + 1);
    EXPECT_EQ(r.next_handle(), s + 2);
    EXPECT_EQ(r.insert(FakeSession{user(2)}), s + 3);

    // A refused prepare and one whose closure fails draw no handle.
    EXPECT_FALSE(r.prepare(s, std::nullopt, make_op(probe)));
    EXPECT_FALSE(r.prepare(s + 3, std::nullopt, [](FakeSession&) -> PResult<Op> {
        return platform_fail("E_ARG", "x");
    }));
    EXPECT_EQ(r.next_handle(), s + 4);
}

TEST(RegistryHandles, SeedsDifferBetweenRegistries) {
    Registry a;
    Registry b;
    // Two fresh 55-bit seeds collide with negligible probability.
    EXPECT_NE(a.next_handle(), b.next_handle());
}

// A registry with one session in each state, and the handles that tests
// need: `never` was drawn from the counter but never named a session or a
// prepared operation; `gone` is a removed session whose operation `gone_p`
// was dropped with it.
struct Fixture {
    Registry r;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    Handle idle = 0;       // no marks
    Handle prepared = 0;   // pending = prep_p
    Handle prep_p = 0;
    Handle committed = 0;  // pending = unpersisted = comm_p
    Handle comm_p = 0;
    Handle gone = 0;
    Handle gone_p = 0;
    Handle never = 0;

    Fixture() {
        idle = r.insert(FakeSession{user(1)});
        prepared = r.insert(FakeSession{user(2)});
        prep_p = *r.prepare(prepared, std::nullopt, make_op(probe));
        committed = r.insert(FakeSession{user(3)});
        comm_p = *r.prepare(committed, std::nullopt, make_op(probe));
        EXPECT_TRUE(r.commit(committed, comm_p));
        gone = r.insert(FakeSession{user(4)});
        gone_p = *r.prepare(gone, std::nullopt, make_op(probe));
        EXPECT_TRUE(r.remove(gone));
        never = r.next_handle();
    }

    struct Snapshot {
        std::size_t prepared_len;
        std::vector<std::uint64_t> generations;
        std::vector<std::optional<Handle>> unpersisted;
        int value_sum;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() {
        Snapshot s{r.prepared_len(), {}, {}, 0};
        for (Handle h : {idle, prepared, committed}) {
            s.generations.push_back(*r.generation(h));
            s.unpersisted.push_back(*r.unpersisted(h));
            s.value_sum += *r.read(h, [](const FakeSession& fs) -> PResult<int> { return fs.value; });
        }
        return s;
    }
};

// A closure that a refusal must never reach.
template <class T>
auto must_not_run() {
    return [](auto&) -> PResult<T> {
        ADD_FAILURE() << "closure ran";
        return platform_fail("E_TEST", "ran");
    };
}

TEST(Registry, EveryRefusalHasItsDetailAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<PStatus(Fixture&)> call;
        std::string_view detail;
    };
    using F = Fixture;
    const std::vector<Case> cases = {
        // Unknown session handles, never issued or removed.
        {"remove never", [](F& f) { return status_of(f.r.remove(f.never)); }, kUnknownSession},
        {"remove gone", [](F& f) { return status_of(f.r.remove(f.gone)); }, kUnknownSession},
        {"generation never", [](F& f) { return status_of(f.r.generation(f.never)); },
         kUnknownSession},
        {"unpersisted gone", [](F& f) { return status_of(f.r.unpersisted(f.gone)); },
         kUnknownSession},
        {"read never", [](F& f) { return status_of(f.r.read(f.never, must_not_run<int>())); },
         kUnknownSession},
        {"mutate gone", [](F& f) { return status_of(f.r.mutate(f.gone, must_not_run<int>())); },
         kUnknownSession},
        {"prepare never", [](F& f) { return status_of(f.r.prepare(f.never, std::nullopt, must_not_run<Op>())); },
         kUnknownSession},
        // The session is looked up before the expected generation is compared.
        {"prepare gone with generation", [](F& f) { return status_of(f.r.prepare(f.gone, 7, must_not_run<Op>())); },
         kUnknownSession},
        {"finish_persist never", [](F& f) { return f.r.finish_persist(f.never, f.comm_p); },
         kUnknownSession},

        // commit and abort look at the prepared handle first.
        {"commit unknown prepared", [](F& f) { return status_of(f.r.commit(f.idle, f.never)); },
         kUnknownPrepared},
        {"commit prepared dropped by remove", [](F& f) { return status_of(f.r.commit(f.gone, f.gone_p)); },
         kUnknownPrepared},
        {"commit already committed", [](F& f) { return status_of(f.r.commit(f.committed, f.comm_p)); },
         kUnknownPrepared},
        {"commit with another session", [](F& f) { return status_of(f.r.commit(f.idle, f.prep_p)); },
         kOtherSession},
        {"commit with unknown session", [](F& f) { return status_of(f.r.commit(f.never, f.prep_p)); },
         kOtherSession},
        {"abort unknown prepared", [](F& f) { return f.r.abort(f.prepared, f.never); },
         kUnknownPrepared},
        {"abort prepared dropped by remove", [](F& f) { return f.r.abort(f.gone, f.gone_p); },
         kUnknownPrepared},
        {"abort with another session", [](F& f) { return f.r.abort(f.idle, f.prep_p); },
         kOtherSession},
        {"abort with unknown session", [](F& f) { return f.r.abort(f.never, f.prep_p); },
         kOtherSession},
        {"abort committed unpersisted", [](F& f) { return f.r.abort(f.committed, f.comm_p); },
         kCommitApplied},

        // Pending marks.
        {"mutate while prepared", [](F& f) { return status_of(f.r.mutate(f.prepared, must_not_run<int>())); },
         kMutationRefused},
        {"mutate while unpersisted", [](F& f) { return status_of(f.r.mutate(f.committed, must_not_run<int>())); },
         kMutationRefused},
        {"prepare while prepared",
         [](F& f) { return status_of(f.r.prepare(f.prepared, std::nullopt, must_not_run<Op>())); },
         kAlreadyPending},
        {"prepare while unpersisted",
         [](F& f) { return status_of(f.r.prepare(f.committed, std::nullopt, must_not_run<Op>())); },
         kAlreadyPending},
        {"prepare with moved generation", [](F& f) { return status_of(f.r.prepare(f.idle, 1, must_not_run<Op>())); },
         kGenerationMoved},
        // The generation is compared before the pending mark.
        {"prepare while prepared with moved generation",
         [](F& f) { return status_of(f.r.prepare(f.prepared, 5, must_not_run<Op>())); },
         kGenerationMoved},
        {"finish_persist of a prepared, uncommitted op", [](F& f) { return f.r.finish_persist(f.prepared, f.prep_p); },
         kNothingToPersist},
        {"finish_persist on an idle session", [](F& f) { return f.r.finish_persist(f.idle, f.comm_p); },
         kNothingToPersist},
        {"finish_persist of another handle", [](F& f) { return f.r.finish_persist(f.committed, f.prep_p); },
         kNothingToPersist},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto before = f.snapshot();
        const int alive = f.probe->alive;
        auto result = c.call(f);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), session_error(c.detail));
        EXPECT_EQ(f.snapshot(), before);
        EXPECT_EQ(f.probe->alive, alive);
        EXPECT_EQ(f.probe->commits, 1);  // only the fixture's own commit
    }
}

TEST(Registry, ClosureErrorsPassOutUnchangedAndMoveNothing) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    const PlatformError own("E_FS_WRITE", "local_state sqlite");
    auto failing = [&](auto&) -> PStatus { return std::unexpected(own); };

    auto read = r.read(s, failing);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), own);

    auto mutated = r.mutate(s, [&](FakeSession& fs) -> PStatus {
        fs.value = 99;  // a failing rule's partial work is its own business
        return std::unexpected(own);
    });
    ASSERT_FALSE(mutated);
    EXPECT_EQ(mutated.error(), own);
    EXPECT_EQ(*r.generation(s), 0u);

    auto prepared = r.prepare(s, 0, [&](FakeSession&) -> PResult<Op> { return std::unexpected(own); });
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), own);
    EXPECT_EQ(r.prepared_len(), 0u);
    // Nothing was marked: the session is still free to change.
    EXPECT_TRUE(r.mutate(s, no_op));
    EXPECT_EQ(*r.generation(s), 1u);
}

TEST(Registry, ReadMutateAndPrepareReachTheSessionAndReturnTheClosureValue) {
    Registry r;
    const Handle s = r.insert(FakeSession{user(7)});
    auto v = r.mutate(s, [](FakeSession& fs) -> PResult<int> {
        fs.value = 41;
        return fs.value + 1;
    });
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
    auto seen = r.read(s, [](const FakeSession& fs) -> PResult<std::pair<vault_core::Id, int>> {
        return std::pair(fs.user_id, fs.value);
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, user(7));
    EXPECT_EQ(seen->second, 41);
    EXPECT_EQ(*r.generation(s), 1u);
    EXPECT_TRUE(r.read(s, [](const FakeSession&) -> PStatus { return {}; }));
    EXPECT_EQ(*r.generation(s), 1u);  // reads never move it
}

TEST(Registry, PrepareCommitPersistLifecycle) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    ASSERT_TRUE(r.mutate(s, bump));
    ASSERT_EQ(*r.generation(s), 1u);

    // Prepared: mutations refused, reads allowed, generation unchanged.
    auto p = r.prepare(s, 1, make_op(probe, PreparedKind::GrantAcceptance, 10));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(r.prepared_len(), 1u);
    auto refused = r.mutate(s, bump);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), session_error(kMutationRefused));
    EXPECT_TRUE(r.read(s, [](const FakeSession&) -> PStatus { return {}; }));
    EXPECT_EQ(*r.generation(s), 1u);
    EXPECT_EQ(*r.unpersisted(s), std::nullopt);

    // Committed, not yet written: the change is in the session, the entry is
    // consumed, and the session stays blocked until the write is finished.
    auto c = r.commit(s, *p);
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(*c);
    EXPECT_EQ(probe->commits, 1);
    EXPECT_EQ(probe->alive, 0);
    EXPECT_EQ(r.prepared_len(), 0u);
    EXPECT_EQ(*r.generation(s), 2u);
    EXPECT_EQ(*r.unpersisted(s), *p);
    EXPECT_EQ(*r.read(s, [](const FakeSession& fs) -> PResult<int> { return fs.value; }), 11);
    EXPECT_EQ(r.mutate(s, bump).error(), session_error(kMutationRefused));
    EXPECT_EQ(r.prepare(s, std::nullopt, make_op(probe)).error(), session_error(kAlreadyPending));
    EXPECT_EQ(r.abort(s, *p).error(), session_error(kCommitApplied));

    // A retry after a failed write must not re-run the core commit: the
    // caller sees the unpersisted mark, and commit itself refuses the handle.
    EXPECT_EQ(r.commit(s, *p).error(), session_error(kUnknownPrepared));
    EXPECT_EQ(probe->commits, 1);
    EXPECT_EQ(*r.unpersisted(s), *p);

    // Written: idle again; the handle is gone for good.
    ASSERT_TRUE(r.finish_persist(s, *p));
    EXPECT_EQ(*r.unpersisted(s), std::nullopt);
    EXPECT_EQ(r.finish_persist(s, *p).error(), session_error(kNothingToPersist));
    EXPECT_EQ(r.abort(s, *p).error(), session_error(kUnknownPrepared));
    EXPECT_EQ(r.commit(s, *p).error(), session_error(kUnknownPrepared));
    EXPECT_TRUE(r.mutate(s, bump));
    EXPECT_EQ(*r.generation(s), 3u);
    EXPECT_TRUE(r.prepare(s, 3, make_op(probe)));
}

TEST(Registry, FailedCoreCommitConsumesTheOperationAndFreesTheSession) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    auto p = r.prepare_key_change(s, std::nullopt,
                                  make_op(probe, PreparedKind::CompromiseRotation, 5, VaultError::GrantOldCp));
    ASSERT_TRUE(p);

    auto c = r.commit(s, *p);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), PlatformError("E_GRANT_OLD_CP", "vault-core"));
    EXPECT_EQ(probe->alive, 0);
    EXPECT_EQ(r.prepared_len(), 0u);
    EXPECT_EQ(*r.generation(s), 0u);
    EXPECT_EQ(*r.unpersisted(s), std::nullopt);
    EXPECT_EQ(r.commit(s, *p).error(), session_error(kUnknownPrepared));
    EXPECT_EQ(r.abort(s, *p).error(), session_error(kUnknownPrepared));

    auto again = r.prepare(s, 0, make_op(probe));
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, *p);
}

TEST(Registry, AbortDropsTheOperationKeepsTheGenerationAndAllowsANewPrepare) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    auto p = r.prepare(s, std::nullopt, make_op(probe));
    ASSERT_TRUE(p);
    EXPECT_EQ(probe->alive, 1);

    ASSERT_TRUE(r.abort(s, *p));
    EXPECT_EQ(probe->alive, 0);
    EXPECT_EQ(probe->commits, 0);
    EXPECT_EQ(*r.generation(s), 0u);
    EXPECT_EQ(r.abort(s, *p).error(), session_error(kUnknownPrepared));
    EXPECT_TRUE(r.mutate(s, bump));

    auto q = r.prepare(s, std::nullopt, make_op(probe));
    ASSERT_TRUE(q);
    EXPECT_NE(*q, *p);
}

// A preparation that calls the host reads the generation first; a change
// made meanwhile is caught at prepare, so the stale value never registers.
TEST(Registry, PrepareRefusesASessionChangedSinceTheGenerationWasRead) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    const auto seen = *r.generation(s);
    ASSERT_TRUE(r.mutate(s, bump));  // another operation while the host is asked
    const Handle before = r.next_handle();
    auto p = r.prepare(s, seen, make_op(probe));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), session_error(kGenerationMoved));
    EXPECT_EQ(probe->alive, 0);  // the closure never ran
    EXPECT_EQ(r.next_handle(), before + 1);
    EXPECT_TRUE(r.prepare(s, *r.generation(s), make_op(probe)));
}

TEST(Registry, OnlyTheCompromiseRotationReportsAReplacedAccountKey) {
    const std::vector<std::pair<PreparedKind, bool>> kinds = {
        {PreparedKind::PersonaCreate, false},     {PreparedKind::ProfileUpdate, false},
        {PreparedKind::GrantAcceptance, false},   {PreparedKind::IdentityRotation, false},
        {PreparedKind::CompromiseRotation, true}, {PreparedKind::RecoveryRegenerate, false},
        {PreparedKind::PersonaRotation, false},
    };
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    for (auto [kind, replaces] : kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto p = replaces ? r.prepare_key_change(s, std::nullopt, make_op(probe, kind))
                          : r.prepare(s, std::nullopt, make_op(probe, kind));
        ASSERT_TRUE(p);
        auto c = r.commit(s, *p);
        ASSERT_TRUE(c);
        EXPECT_EQ(*c, replaces);
        ASSERT_TRUE(r.finish_persist(s, *p));
    }
}

TEST(Registry, RemoveReturnsTheEntryAndDropsOnlyThatSessionsOperation) {
    Registry r;
    auto probe_a = std::make_shared<Probe>();
    auto probe_b = std::make_shared<Probe>();
    const Handle a = r.insert(FakeSession{user(1), 5});
    const Handle b = r.insert(FakeSession{user(2)});
    ASSERT_TRUE(r.mutate(a, bump));
    auto pa = r.prepare(a, std::nullopt, make_op(probe_a));
    auto pb = r.prepare(b, std::nullopt, make_op(probe_b));
    ASSERT_TRUE(pa && pb);

    auto removed = r.remove(a);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->session.user_id, user(1));
    EXPECT_EQ(removed->session.value, 6);
    EXPECT_EQ(removed->generation, 1u);
    EXPECT_EQ(removed->pending, *pa);
    EXPECT_EQ(probe_a->alive, 0);
    EXPECT_EQ(probe_b->alive, 1);
    EXPECT_EQ(r.prepared_len(), 1u);
    EXPECT_EQ(r.commit(a, *pa).error(), session_error(kUnknownPrepared));
    EXPECT_EQ(r.read(a, [](const FakeSession&) -> PStatus { return {}; }).error(),
              session_error(kUnknownSession));

    EXPECT_TRUE(r.commit(b, *pb));
    EXPECT_EQ(probe_b->commits, 1);
}

TEST(Registry, RemoveOfAnUnpersistedSessionHandsTheMarksToTheCaller) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    auto p = r.prepare(s, std::nullopt, make_op(probe));
    ASSERT_TRUE(p && r.commit(s, *p));
    auto removed = r.remove(s);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->unpersisted, *p);
    EXPECT_EQ(removed->pending, *p);
    EXPECT_EQ(removed->session.value, 1);
    EXPECT_EQ(r.finish_persist(s, *p).error(), session_error(kUnknownSession));
    // The session is gone, so nothing refuses the abort on its behalf.
    EXPECT_EQ(r.abort(s, *p).error(), session_error(kUnknownPrepared));
}

// The mark of a replaced account key is set by the commit itself, so no
// other call can see the committed key without it; it blocks the sealing of
// the commit's state and a lock's removal until the key is reported stored.
TEST(Registry, ReplacedAccountKeyIsMarkedByTheCommitUntilStored) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    auto user_of = [](const FakeSession& fs) -> PResult<vault_core::Id> { return fs.user_id; };

    // An ordinary commit carries no key to store, and a lock may not take its
    // session before the commit is written either.
    auto plain = r.prepare(s, std::nullopt, make_op(probe, PreparedKind::ProfileUpdate));
    ASSERT_TRUE(plain && r.commit(s, *plain));
    EXPECT_EQ(*r.read_unstored_key(s, *plain, user_of), std::nullopt);
    EXPECT_EQ(r.unstored_keys(), 0u);
    EXPECT_EQ(*r.remove_if_persisted(s), std::nullopt);
    EXPECT_EQ(r.read_unpersisted(s, *plain + 100, user_of).error(), session_error(kNothingToPersist));
    EXPECT_EQ(*r.read_unpersisted(s, *plain, user_of), user(1));
    ASSERT_TRUE(r.finish_persist(s, *plain));

    auto p = r.prepare_key_change(s, std::nullopt, make_op(probe, PreparedKind::CompromiseRotation));
    ASSERT_TRUE(p);
    EXPECT_EQ(*r.read_unstored_key(s, *p, user_of), std::nullopt) << "nothing is replaced before the commit";
    ASSERT_EQ(r.commit(s, *p), true);
    EXPECT_EQ(r.unstored_keys(), 1u);
    auto copied = r.read_unstored_key(s, *p, user_of);
    ASSERT_TRUE(copied && *copied);
    EXPECT_EQ((*copied)->copy, user(1));
    EXPECT_EQ((*copied)->store.user, user(1));
    EXPECT_TRUE(r.key_store_current((*copied)->store));
    EXPECT_EQ(*r.read_unstored_key(s, *plain, user_of), std::nullopt) << "only the commit that replaced it";
    EXPECT_EQ(*r.remove_if_persisted(s), std::nullopt);
    EXPECT_EQ(r.read_unstored_key(s + 100, *p, user_of).error(), session_error(kUnknownSession));
    r.end_key_store((*copied)->store);
    EXPECT_EQ(r.key_stored(s + 100, *p).error(), session_error(kUnknownSession));

    ASSERT_TRUE(r.key_stored(s, *p));
    ASSERT_TRUE(r.key_stored(s, *p)) << "a second report (another call stored it too) is harmless";
    EXPECT_EQ(r.unstored_keys(), 0u);
    EXPECT_EQ(*r.read_unstored_key(s, *p, user_of), std::nullopt);
    EXPECT_EQ(*r.read_unpersisted(s, *p, user_of), user(1));
    ASSERT_TRUE(r.finish_persist(s, *p));

    auto removed = r.remove_if_persisted(s);
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ((*removed)->session.user_id, user(1));
    EXPECT_EQ(r.remove_if_persisted(s).error(), session_error(kUnknownSession));
}

// A logout or wipe of the user that begins while a key is on its way to the
// store (a commit's new key, or one a recovery stores) is reported to it: it
// may have deleted the keys before this one landed. Until that key store is
// over the closing counts as running, even once it ended: no unlock and no
// other key store of the user begun meanwhile goes through, so none finds
// its key deleted after it; and no key change of the user is prepared while
// a key is on its way. Another user's closing does not count.
TEST(Registry, AKeyStoreOvertakenByAClosingIsReportedAndHoldsTheClosingOpen) {
    auto user_of = [](const FakeSession& fs) -> PResult<vault_core::Id> { return fs.user_id; };
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "a commit's key" : "a recovered key");
        Registry r;
        auto probe = std::make_shared<Probe>();
        const Handle s = r.insert(FakeSession{user(1)});
        std::optional<KeyStore> store;
        if (commit) {
            auto p = r.prepare_key_change(s, std::nullopt, make_op(probe, PreparedKind::CompromiseRotation));
            ASSERT_TRUE(p && r.commit(s, *p));
            auto copied = r.read_unstored_key(s, *p, user_of);
            ASSERT_TRUE(copied && *copied);
            store = (*copied)->store;
        } else {
            store = r.begin_key_store(user(1), r.user_generation(user(1)));
            ASSERT_TRUE(store);
        }
        const UserGeneration before = r.user_generation(user(1));
        EXPECT_FALSE(r.begin_key_store(user(1), UserGeneration{before.closings + 1, 0})) << "a stale generation";
        const Handle other = r.insert(FakeSession{user(1), 6});
        EXPECT_EQ(status_of(r.prepare_key_change(other, std::nullopt, must_not_run<Op>())).error(),
                  session_error("ya hay un cambio de la clave de cuenta pendiente para este usuario"))
            << "a key of the user is on its way to the store";

        r.begin_close_user(user(2));
        r.end_close_user(user(2));
        EXPECT_TRUE(r.key_store_current(*store)) << "another user's closing";
        r.begin_close_user(user(1));
        r.end_close_user(user(1));
        EXPECT_FALSE(r.key_store_current(*store));

        // The closing ended, the key handed over is not deleted yet.
        const UserGeneration meanwhile = r.user_generation(user(1));
        EXPECT_FALSE(r.begin_key_store(user(1), meanwhile));
        EXPECT_FALSE(r.insert_if_current(FakeSession{user(1)}, meanwhile));
        EXPECT_TRUE(r.insert_if_current(FakeSession{user(2)}, r.user_generation(user(2))));

        r.end_key_store(*store);
        const UserGeneration after = r.user_generation(user(1));
        EXPECT_EQ(after.closings, before.closings + 1);
        auto next = r.begin_key_store(user(1), after);
        ASSERT_TRUE(next);
        EXPECT_TRUE(r.insert_if_current(FakeSession{user(1)}, after));
        EXPECT_TRUE(r.key_store_current(*next));
        r.end_key_store(*next);
    }
}

// A key store overtaken by a closing whose deletion of its key failed stays
// open, and the closing runs on, until a deletion is reported done. Two
// calls may delete at once and both report it; a deletion owed after a call
// read the count is not done by that call.
TEST(Registry, AnOwedKeyDeletionHoldsTheClosingOpenUntilReportedDone) {
    Registry r;
    const auto begin = [&] { return r.begin_key_store(user(1), r.user_generation(user(1))); };
    const auto first = begin();
    const auto second = begin();
    ASSERT_TRUE(first && second);
    r.begin_close_user(user(1));
    r.end_close_user(user(1));
    EXPECT_EQ(r.owed_key_deletes(user(1)), std::nullopt);

    r.owe_key_delete(*first);
    const auto read_a = r.owed_key_deletes(user(1));
    const auto read_b = r.owed_key_deletes(user(1));
    ASSERT_TRUE(read_a && read_b);
    r.owe_key_delete(*second);  // landed after both reads
    r.key_deletes_done(user(1), *read_a);
    r.key_deletes_done(user(1), *read_b);
    EXPECT_FALSE(r.insert_if_current(FakeSession{user(1)}, r.user_generation(user(1))))
        << "a deletion is still owed";
    EXPECT_FALSE(begin()) << "a deletion is still owed";

    const auto read_c = r.owed_key_deletes(user(1));
    ASSERT_TRUE(read_c);
    r.key_deletes_done(user(1), *read_c);
    EXPECT_EQ(r.owed_key_deletes(user(1)), std::nullopt);
    EXPECT_TRUE(r.insert_if_current(FakeSession{user(1)}, r.user_generation(user(1))));
    const auto next = begin();
    ASSERT_TRUE(next);
    EXPECT_TRUE(r.key_store_current(*next));
    r.end_key_store(*next);
}

// Until a key-replacing commit is written, the rows on disk are under the old
// key: readers of them are refused. Its write closes the user's other
// sessions (which hold the old key) and voids that user's unlocks begun
// before; an ordinary commit's write does neither.
TEST(Registry, AKeyReplacingWriteRefusesOldRowsUntilDoneThenClosesTheUsersOtherSessions) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle s = r.insert(FakeSession{user(1)});
    const Handle sibling = r.insert(FakeSession{user(1), 5});
    const Handle other = r.insert(FakeSession{user(2)});
    ASSERT_TRUE(r.prepare(sibling, std::nullopt, make_op(probe)));
    auto ok = [](const FakeSession&) -> PStatus { return {}; };
    auto write = [](const FakeSession&, bool) -> PStatus { return {}; };

    auto plain = r.prepare(s, std::nullopt, make_op(probe, PreparedKind::ProfileUpdate));
    ASSERT_TRUE(plain && r.commit(s, *plain));
    EXPECT_TRUE(r.read_local(s, ok)) << "an ordinary commit leaves the rows under the same key";
    bool replaced = true;
    auto closed = r.persist(s, *plain, [&](const FakeSession&, bool key_replaced) -> PStatus {
        replaced = key_replaced;
        return {};
    });
    ASSERT_TRUE(closed);
    EXPECT_FALSE(replaced);
    EXPECT_TRUE(closed->empty());
    EXPECT_EQ(r.persist(s, *plain, write).error(), session_error(kNothingToPersist));

    // One key change of the user at a time: a second one is refused when it
    // is prepared, before its closure (which stages its state) runs, while
    // the first is prepared and while it is committed but not written.
    const Handle rival = r.insert(FakeSession{user(1), 6});
    auto p = r.prepare_key_change(s, std::nullopt, make_op(probe, PreparedKind::CompromiseRotation));
    ASSERT_TRUE(p);
    const auto second = [&] { return status_of(r.prepare_key_change(rival, std::nullopt, must_not_run<Op>())); };
    EXPECT_EQ(second().error(), session_error("ya hay un cambio de la clave de cuenta pendiente para este usuario"));
    ASSERT_TRUE(r.commit(s, *p));
    EXPECT_EQ(second().error(), session_error("ya hay un cambio de la clave de cuenta pendiente para este usuario"));
    EXPECT_TRUE(r.prepare(rival, std::nullopt, make_op(probe))) << "other changes of the user are not held up";
    EXPECT_EQ(r.read_local(s, ok).error(), session_error(kCommitApplied));
    EXPECT_TRUE(r.read_local(sibling, ok)) << "only the committing session";
    ASSERT_TRUE(r.key_stored(s, *p));
    EXPECT_EQ(r.read_local(s, ok).error(), session_error(kCommitApplied)) << "stored, not yet written";

    // A failed write keeps every mark and every session.
    const auto before = r.user_generation(user(1));
    auto failed = r.persist(s, *p, [](const FakeSession&, bool) -> PStatus {
        return std::unexpected(PlatformError("E_FS_WRITE", "local_state sqlite"));
    });
    EXPECT_EQ(failed.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
    EXPECT_EQ(r.unpersisted(s).value(), p);
    EXPECT_EQ(r.user_generation(user(1)), before);
    EXPECT_TRUE(r.read(sibling, ok));

    closed = r.persist(s, *p, [&](const FakeSession&, bool key_replaced) -> PStatus {
        replaced = key_replaced;
        return {};
    });
    ASSERT_TRUE(closed);
    EXPECT_TRUE(replaced);
    ASSERT_EQ(closed->size(), 2u);
    std::set<int> closed_values;
    for (const auto& e : *closed) closed_values.insert(e.session.value);
    EXPECT_EQ(closed_values, (std::set<int>{5, 6}));
    EXPECT_EQ(r.read(sibling, ok).error(), session_error(kUnknownSession));
    EXPECT_EQ(r.prepared_len(), 0u) << "the closed session's operation goes with it";
    EXPECT_TRUE(r.read(other, ok)) << "another user's session stays";
    EXPECT_TRUE(r.read_local(s, ok));
    EXPECT_EQ(r.unpersisted(s).value(), std::nullopt);
    EXPECT_FALSE(r.insert_if_current(FakeSession{user(1)}, before)) << "an unlock begun with the old key";
    EXPECT_TRUE(r.insert_if_current(FakeSession{user(1)}, r.user_generation(user(1))));
}

// An unlock that finishes a key change's write registers its session in the
// same step, closes the user's sessions with another key, and voids the
// unlocks in flight only when it replaced the rows: not those blind to key
// changes (a recovery that stores its own key).
TEST(Registry, AnUnlockFinishingAKeyChangeClosesOtherKeysAndVoidsUnlocksOnlyWhenItReplaced) {
    Registry r;
    const Handle old_key = r.insert(FakeSession{user(1), 3});
    const Handle other_user = r.insert(FakeSession{user(2)});
    const auto before = r.user_generation(user(1));

    auto failed = r.insert_finishing(FakeSession{user(1)}, before, [](const FakeSession&) -> PResult<bool> {
        return std::unexpected(PlatformError("E_FS_WRITE", "local_state sqlite"));
    });
    EXPECT_EQ(failed.error(), PlatformError("E_FS_WRITE", "local_state sqlite"));
    EXPECT_TRUE(r.read(old_key, [](const FakeSession&) -> PStatus { return {}; })) << "nothing changed";

    auto first = r.insert_finishing(FakeSession{user(1), 9}, before, [](const FakeSession& s) -> PResult<bool> {
        EXPECT_EQ(s.value, 9);
        return true;
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->second.size(), 1u);
    EXPECT_EQ(first->second.front().session.value, 3);
    EXPECT_EQ(r.find_by_user(user(1)), first->first);
    EXPECT_TRUE(r.read(other_user, [](const FakeSession&) -> PStatus { return {}; }));
    EXPECT_EQ(r.insert_if_current(FakeSession{user(1)}, before).error(),
              session_error("desbloqueo descartado: se cerró la sesión o se borró el usuario mientras tanto"));

    // Written already: nothing more is voided.
    const auto after = r.user_generation(user(1));
    auto second =
        r.insert_finishing(FakeSession{user(1)}, before.any_key(), [](const FakeSession&) -> PResult<bool> { return false; });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(r.user_generation(user(1)), after);
    EXPECT_TRUE(r.insert_if_current(FakeSession{user(1)}, after));

    // A logout or wipe voids even an unlock blind to key changes.
    r.begin_close_user(user(1));
    r.end_close_user(user(1));
    EXPECT_FALSE(r.insert_finishing(FakeSession{user(1)}, after.any_key(),
                                    [](const FakeSession&) -> PResult<bool> { return true; }));
}

// A logout or wipe closes every session of its user in one step and voids
// the unlocks of that user that began before it (they read the user's
// generation) or that finish while it runs.
TEST(Registry, UserClosingVoidsUnlocksThatStartedBeforeOrFinishDuringIt) {
    Registry r;
    auto probe = std::make_shared<Probe>();
    EXPECT_EQ(r.user_generation(user(1)), UserGeneration{});
    const Handle a1 = r.insert(FakeSession{user(1)});
    const Handle a2 = r.insert(FakeSession{user(1), 7});
    const Handle b = r.insert(FakeSession{user(2)});
    ASSERT_TRUE(r.prepare(a2, std::nullopt, make_op(probe)));
    ASSERT_TRUE(r.prepare(b, std::nullopt, make_op(probe)));

    const auto before = r.user_generation(user(1));  // an unlock starts
    auto closed = r.begin_close_user(user(1));
    ASSERT_EQ(closed.size(), 2u);
    std::set<int> values;
    for (const auto& e : closed) values.insert(e.session.value);
    EXPECT_EQ(values, (std::set<int>{0, 7}));
    EXPECT_EQ(r.find_by_user(user(1)), std::nullopt);
    EXPECT_EQ(r.read(a1, [](const FakeSession&) -> PStatus { return {}; }).error(), session_error(kUnknownSession));
    EXPECT_EQ(r.prepared_len(), 1u) << "the closed sessions' operations go with them, others stay";
    const auto during = r.user_generation(user(1));  // another unlock starts now
    EXPECT_NE(during, before);
    EXPECT_EQ(r.user_generation(user(2)), UserGeneration{});

    const PlatformError closed_error = session_error(
        "desbloqueo descartado: se cerró la sesión o se borró el usuario mientras tanto");
    struct Case {
        const char* name;
        vault_core::Id who;
        UserGeneration generation;
        bool opens;
    };
    const std::vector<Case> while_running = {
        {"unlock begun before the closing", user(1), before, false},
        {"unlock begun during the closing", user(1), during, false},
        {"another user", user(2), {}, true},
    };
    for (const auto& c : while_running) {
        SCOPED_TRACE(c.name);
        auto h = r.insert_if_current(FakeSession{c.who}, c.generation);
        EXPECT_EQ(h.has_value(), c.opens);
        if (!h) {
            EXPECT_EQ(h.error(), closed_error);
        }
    }
    EXPECT_EQ(r.find_by_user(user(1)), std::nullopt);

    r.end_close_user(user(1));
    // Unlocks that overlapped the closing stay void after it: the key they
    // read may be the one it deleted.
    for (const auto generation : {before, during}) {
        auto stale = r.insert_if_current(FakeSession{user(1)}, generation);
        ASSERT_FALSE(stale);
        EXPECT_EQ(stale.error(), closed_error);
    }
    auto fresh = r.insert_if_current(FakeSession{user(1)}, r.user_generation(user(1)));
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(r.find_by_user(user(1)), *fresh);

    // Closings of one user overlap: unlocks stay refused until the last ends.
    r.begin_close_user(user(3));
    r.begin_close_user(user(3));
    r.end_close_user(user(3));
    EXPECT_FALSE(r.insert_if_current(FakeSession{user(3)}, r.user_generation(user(3))));
    r.end_close_user(user(3));
    EXPECT_TRUE(r.insert_if_current(FakeSession{user(3)}, r.user_generation(user(3))));
}

TEST(Registry, FindByUserAndRemoveUntilNoneLeft) {
    Registry r;
    EXPECT_EQ(r.find_by_user(user(1)), std::nullopt);
    const Handle a1 = r.insert(FakeSession{user(1)});
    const Handle b = r.insert(FakeSession{user(2)});
    const Handle a2 = r.insert(FakeSession{user(1)});

    std::set<Handle> removed;
    while (auto h = r.find_by_user(user(1))) {
        ASSERT_TRUE(r.remove(*h));
        removed.insert(*h);
        ASSERT_LE(removed.size(), 2u);
    }
    EXPECT_EQ(removed, (std::set<Handle>{a1, a2}));
    EXPECT_EQ(r.find_by_user(user(2)), b);
    EXPECT_EQ(r.find_by_user(user(3)), std::nullopt);
}

// The session type may expose its user id through an accessor instead.
struct AccessorSession {
    vault_core::Id id{};
    const vault_core::Id& user_id() const { return id; }
};

TEST(Registry, FindByUserThroughAnAccessor) {
    BasicRegistry<AccessorSession> r;
    const Handle h = r.insert(AccessorSession{user(9)});
    EXPECT_EQ(r.find_by_user(user(9)), h);
    EXPECT_EQ(r.find_by_user(user(8)), std::nullopt);
}

TEST(Registry, LockHoldsOffEveryOtherOperation) {
    Registry r;
    std::optional<vault_test::WatchedThread> other;
    {
        auto guard = r.lock();
        ASSERT_TRUE(guard.owns_lock());
        other.emplace([&] { r.insert(FakeSession{user(1)}); });
        EXPECT_TRUE(other->waits_for_a_lock()) << "the insert went on while the registry was locked";
    }
    other->join();
    EXPECT_TRUE(other->finished());
    EXPECT_TRUE(r.find_by_user(user(1)));
}

// Several threads race on one shared session (and each on its own): every
// change is counted in the session's value and in its generation, so a lost
// or doubled update, a commit against a moved session or a broken mark shows
// as a mismatch. Handles drawn by all threads must never repeat.
TEST(RegistryConcurrency, RacingPreparesCommitsAndMutationsStayConsistent) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    Registry r;
    auto probe = std::make_shared<Probe>();
    const Handle shared = r.insert(FakeSession{user(0)});

    struct Tally {
        int mutations = 0;
        int commits = 0;
        std::vector<Handle> handles;
        std::vector<std::string> faults;
    };
    std::vector<Tally> tallies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Tally& tally = tallies[static_cast<std::size_t>(t)];
            const Handle own = r.insert(FakeSession{user(static_cast<std::uint8_t>(t + 1))});
            tally.handles.push_back(own);
            for (int i = 0; i < kRounds; ++i) {
                for (Handle s : {shared, own}) {
                    if (r.mutate(s, bump)) {
                        if (s == shared) ++tally.mutations;
                    }
                    auto gen = r.generation(s);
                    auto p = r.prepare(s, *gen, make_op(probe));
                    if (!p) continue;  // another thread holds the session or changed it
                    tally.handles.push_back(*p);
                    if (i % 3 == 0) {
                        if (!r.abort(s, *p)) tally.faults.push_back("abort of own prepared refused");
                        continue;
                    }
                    auto c = r.commit(s, *p);
                    if (!c) {
                        tally.faults.push_back("commit refused: " + c.error().to_string());
                        continue;
                    }
                    if (s == shared) ++tally.commits;
                    if (*r.unpersisted(s) != *p) tally.faults.push_back("unpersisted mark lost");
                    if (!r.finish_persist(s, *p)) tally.faults.push_back("finish_persist refused");
                }
                tally.handles.push_back(r.next_handle());
            }
            auto gen = r.generation(own);
            auto value = r.read(own, [](const FakeSession& fs) -> PResult<int> { return fs.value; });
            if (static_cast<std::uint64_t>(*value) != *gen) tally.faults.push_back("own session lost an update");
            if (!r.remove(own)) tally.faults.push_back("remove of own session refused");
        });
    }
    for (auto& th : threads) th.join();

    int mutations = 0;
    int commits = 0;
    std::vector<Handle> handles{shared};
    for (const auto& tally : tallies) {
        for (const auto& fault : tally.faults) ADD_FAILURE() << fault;
        mutations += tally.mutations;
        commits += tally.commits;
        handles.insert(handles.end(), tally.handles.begin(), tally.handles.end());
    }
    EXPECT_GT(commits, 0);
    EXPECT_EQ(*r.generation(shared), static_cast<std::uint64_t>(mutations + commits));
    EXPECT_EQ(*r.read(shared, [](const FakeSession& fs) -> PResult<int> { return fs.value; }), mutations + commits);
    EXPECT_EQ(r.prepared_len(), 0u);
    EXPECT_EQ(probe->alive, 0);
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
}

}  // namespace
}  // namespace vault_platform
