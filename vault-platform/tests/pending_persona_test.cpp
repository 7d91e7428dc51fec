// Pending persona creations: the sealed list of the exact rows of every
// creation, its reading, clearing and the comparison with what the backend
// returns, on a real database.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vault-core/tests/support/sessions.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"
#include "vault-platform/tests/support/vault_device.hpp"

namespace vault_platform {
namespace {

using vault_test::error_of;
using vault_test::make_account;
using vault_test::make_id;
using vault_test::must;
using vault_test::TestAccount;
using vault_test::upper;
using vault_test::VaultDevice;

// Fixed clock value passed as the current time to every prepare call.
constexpr std::uint64_t kNow = 60'000;
constexpr std::uint8_t kKind = 8;
// Error that reconcile returns when the user has no pending-persona row at all.
const PlatformError kNoEntry("E_ARG", "sin entrada 0x08 para la persona");

// Each test starts with alice's session unlocked on one device and a fixed family id in text form.
// session is reassigned when a test locks and unlocks again.
class PendingPersonas : public ::testing::Test {
protected:
    TestAccount alice = make_account(make_id(0xA1));
    VaultDevice device{make_id(0xD1)};
    Handle session = device.unlock(alice);
    const std::string family = uuid::format(make_id(0xF1));

    // Preparing a creation also writes its pending entry to disk, as the later listings show. must
    // fails the test on any error.
    PersonaPrepared prepare(std::string_view kind = "self") {
        return must(device.platform->persona_prepare_create(session, family, vault_test::profile_json(kind), kNow));
    }
    // Keeps the order the platform returns, so callers can compare it against a sorted
    // expectation.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        for (const auto& e : must(device.platform->persona_pending_list(session))) ids.push_back(e.persona_id);
        return ids;
    }
};

TEST_F(PendingPersonas, WithoutARowTheListIsEmptyAndNothingReconciles) {
    EXPECT_TRUE(must(device.platform->persona_pending_list(session)).empty());
    // With no row, reconcile fails with kNoEntry. An id that is not a uuid is refused earlier,
    // when the id is parsed.
    EXPECT_EQ(error_of(device.platform->persona_pending_reconcile(session, family, std::nullopt, std::nullopt)),
              kNoEntry);
    EXPECT_EQ(error_of(device.platform->persona_pending_reconcile(session, "nope", std::nullopt, std::nullopt)),
              PlatformError("E_ARG", "uuid: formato"));
}

TEST_F(PendingPersonas, EntriesOutliveTheirOperationUntilCleared) {
    const auto first = prepare();
    // Aborting the first operation and committing the second leave both entries listed, because
    // only clearing removes one.
    must(device.platform->prepared_abort(session, first.prepared));
    const auto second = prepare("dependent");
    must(device.platform->prepared_commit(session, second.prepared));

    std::vector<std::string> both{first.persona_id, second.persona_id};
    // Sorted because the list comes back in ascending persona id order.
    std::ranges::sort(both);
    EXPECT_EQ(listed_ids(), both) << "ascending persona id";

    // The entry holds the exact rows that were handed out.
    const auto listed = must(device.platform->persona_pending_list(session));
    const auto it = std::ranges::find(listed, second.persona_id, &PendingPersonaOut::persona_id);
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->family_id, family);
    EXPECT_EQ(it->created_by, uuid::format(alice.identity.user_id));
    EXPECT_EQ(it->cp_version, 1u);
    EXPECT_EQ(it->profile_version, 1u);
    EXPECT_EQ(it->format_version, 1u);
    EXPECT_EQ(it->profile_ct, second.profile_ct);
    EXPECT_EQ(it->grant, second.grant);

    // A lock and a new unlock keep the list: it lives on disk.
    must(device.platform->session_lock(session));
    // The unlock gives a new handle, and the entries are read back from the stored row.
    session = device.unlock(alice);
    EXPECT_EQ(listed_ids(), both);

    // Snapshot of the sealed row, so the test can show that clearing one entry rewrites it.
    const auto row_before = device.row(alice, kKind);
    // An upper-case id still clears the entry, so ids are matched regardless of case.
    must(device.platform->persona_pending_clear(session, upper(first.persona_id)));
    EXPECT_EQ(listed_ids(), std::vector<std::string>{second.persona_id});
    EXPECT_NE(device.row(alice, kKind), row_before) << "rewritten with the other entry";

    must(device.platform->persona_pending_clear(session, first.persona_id));  // no entry: no error
    must(device.platform->persona_pending_clear(session, second.persona_id));
    // Once the last entry is gone, the row is deleted rather than kept empty. Clearing again
    // afterwards still succeeds.
    EXPECT_FALSE(device.row(alice, kKind).has_value()) << "an empty list is no row";
    must(device.platform->persona_pending_clear(session, second.persona_id));
}

TEST_F(PendingPersonas, ReconcileComparesTheBackendRowsByteForByte) {
    const auto prepared = prepare();
    const auto entry = must(device.platform->persona_pending_list(session)).at(0);

    // A backend persona row that copies the stored entry field for field, not marked as deleting.
    const RemotePersonaIn same{entry.persona_id,      entry.family_id,      entry.created_by, entry.cp_version,
                               entry.profile_version, entry.format_version, entry.profile_ct, false};
    RemotePersonaIn deleting = same;
    deleting.deleting = true;
    RemotePersonaIn other_profile = same;
    // Flips one bit in the middle byte of the ciphertext, so the row differs in a single bit.
    other_profile.profile_ct[other_profile.profile_ct.size() / 2] ^= 1;
    RemotePersonaIn other_version = same;
    other_version.profile_version = 2;
    RemotePersonaIn upper_ids = same;
    upper_ids.persona_id = upper(same.persona_id);
    upper_ids.created_by = upper(same.created_by);

    const GrantRow grant = entry.grant;
    GrantRow other_sig = grant;
    other_sig.sig[0] ^= 1;
    GrantRow other_time = grant;
    // Shifting the grant time by one is enough to make the grant differ.
    other_time.granted_at += 1;

    using A = PendingPersonaAction;
    const std::optional<RemotePersonaIn> none_p;
    const std::optional<GrantRow> none_g;
    // From the table: a matching persona with no grant asks for the grant, and no rows at all asks
    // for the persona. A grant without its persona, or a matching row marked deleting, gives Wait.
    // Any differing row gives Conflict, even next to a persona marked deleting, as the grant-time
    // case shows.
    const struct {
        const char* name;
        std::optional<RemotePersonaIn> persona;
        std::optional<GrantRow> grant;
        A action;
    } cases[] = {
        {"nothing on the backend", none_p, none_g, A::InsertPersona},
        {"the persona row only", same, none_g, A::InsertGrant},
        {"the persona row in upper case", upper_ids, none_g, A::InsertGrant},
        {"the persona row, being deleted", deleting, none_g, A::Wait},
        {"another persona row", other_profile, none_g, A::Conflict},
        {"another profile version", other_version, none_g, A::Conflict},
        {"the grant only", none_p, grant, A::Wait},
        {"another grant only", none_p, other_sig, A::Conflict},
        {"both rows", same, grant, A::Accept},
        {"both rows, being deleted", deleting, grant, A::Wait},
        {"the persona row and another signature", same, other_sig, A::Conflict},
        {"the persona row and another grant time", deleting, other_time, A::Conflict},
        {"another persona row and the grant", other_profile, grant, A::Conflict},
        {"another persona row and another grant", other_profile, other_sig, A::Conflict},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(must(device.platform->persona_pending_reconcile(session, prepared.persona_id, c.persona, c.grant)),
                  c.action);
    }
    // A conflict removes nothing; only clearing does.
    EXPECT_EQ(must(device.platform->persona_pending_list(session)).size(), 1u);
}

// Malformed backend rows are refused before the session handle is checked.
TEST_F(PendingPersonas, ReconcileChecksTheBackendRowsBeforeTheSession) {
    const auto prepared = prepare();
    const auto entry = must(device.platform->persona_pending_list(session)).at(0);
    GrantRow short_sig = entry.grant;
    short_sig.sig.pop_back();
    // A format version of 256 is rejected as an argument.
    RemotePersonaIn wide{entry.persona_id,      entry.family_id,
                         entry.created_by,      entry.cp_version,
                         entry.profile_version, 256,
                         entry.profile_ct,      false};
    // session + 1000 is not an open handle, yet the same argument errors come back.
    for (const Handle h : {session, session + 1000}) {
        EXPECT_EQ(error_of(device.platform->persona_pending_reconcile(h, prepared.persona_id, std::nullopt, short_sig)),
                  PlatformError("E_ARG", "sig: 64 bytes"));
        EXPECT_EQ(error_of(device.platform->persona_pending_reconcile(h, prepared.persona_id, wide, entry.grant)),
                  PlatformError("E_ARG", "format_version"));
    }
    // 255 passes validation and only differs from the entry's version, so reconcile reports
    // Conflict.
    wide.format_version = 255;
    EXPECT_EQ(must(device.platform->persona_pending_reconcile(session, prepared.persona_id, wide, std::nullopt)),
              PendingPersonaAction::Conflict);
}

TEST_F(PendingPersonas, NoCreationIsPreparedUnlessItsRowsAreOnDisk) {
    // The trigger makes every insert into l_local_state fail. prepare then errors with E_FS_WRITE,
    // leaves no prepared operation in the registry, and writes no row.
    vault_test::SideDb side(device.dir / "tolvek.db");
    ASSERT_EQ(side.exec("CREATE TRIGGER refuse BEFORE INSERT ON l_local_state BEGIN SELECT RAISE(FAIL, 'no'); END"),
              SQLITE_OK);
    EXPECT_EQ(error_of(device.platform->persona_prepare_create(session, family, vault_test::profile_json(), kNow)),
              PlatformError("E_FS_WRITE", "local_state sqlite"));
    EXPECT_EQ(device.registry().prepared_len(), 0u);
    EXPECT_FALSE(device.row(alice, kKind).has_value());

    ASSERT_EQ(side.exec("DROP TRIGGER refuse"), SQLITE_OK);
    const auto created = prepare();
    EXPECT_EQ(listed_ids(), std::vector<std::string>{created.persona_id});
}

TEST_F(PendingPersonas, AnAcceptedEntryGivesTheKeyBackToTheCreator) {
    // The creation was prepared and its answer lost: the session never got
    // the key, but the entry's own grant brings it back.
    const auto prepared = prepare("managed_adult");
    // Aborting stands in for a lost answer: the session never installed the persona's key.
    must(device.platform->prepared_abort(session, prepared.prepared));
    const auto entry = must(device.platform->persona_pending_list(session)).at(0);
    const RemotePersonaIn remote{entry.persona_id,      entry.family_id,      entry.created_by, entry.cp_version,
                                 entry.profile_version, entry.format_version, entry.profile_ct, false};
    // The backend holds exactly the entry's rows, so reconcile accepts it.
    ASSERT_EQ(must(device.platform->persona_pending_reconcile(session, entry.persona_id, remote, entry.grant)),
              PendingPersonaAction::Accept);

    const PersonaRowIn row{entry.persona_id, entry.family_id, entry.cp_version, entry.profile_version,
                           entry.profile_ct};
    // The entry's own grant is accepted like one received from elsewhere. For a managed_adult
    // persona this gives the creator the Manager role.
    const auto accepted =
        must(device.platform->grant_prepare_accept(session, entry.grant, row, std::nullopt, {}, kNow));
    EXPECT_EQ(accepted.role, RoleOut::Manager);
    must(device.platform->prepared_commit(session, accepted.prepared));
    // After the commit, the profile opens and decrypts back to the JSON that was prepared.
    const auto profile = must(device.platform->persona_open_profile(session, entry.persona_id, entry.profile_ct, 1, 1));
    EXPECT_EQ(profile.view(), vault_test::profile_json("managed_adult"));
}

TEST_F(PendingPersonas, AnEntryOfAnotherDeviceDoesNotOpen) {
    prepare();
    // The same user on another device: the list is bound to (user, device).
    VaultDevice other(make_id(0xD2));
    const Handle elsewhere = other.unlock(alice);
    // The same user unlocked on a second device sees no entries, because the row is stored per
    // device.
    EXPECT_TRUE(must(other.platform->persona_pending_list(elsewhere)).empty());

    // A row copied under another device's name is refused, not misread.
    const auto sealed = device.row(alice, kKind);
    ASSERT_TRUE(sealed.has_value());
    const LocalStateItem planted{kKind, *sealed};
    // Writes the first device's sealed row under the second device's id. Reading it then fails
    // authentication with E_AEAD_AUTH.
    must(other.db().write(alice.identity.user_id, other.device_id, std::span(&planted, 1), WriteVerb::InsertOrReplace));
    EXPECT_EQ(error_of(other.platform->persona_pending_list(elsewhere)).code, "E_AEAD_AUTH");
}

}  // namespace
}  // namespace vault_platform
