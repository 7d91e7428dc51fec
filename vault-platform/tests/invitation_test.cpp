// Invitations and peer pinning between two core objects, each over its own
// database: the inviter's key stays on its disk until the invitation is
// done, the invitee proves its identity with the link's secret once, and
// each side ends with the other's keys pinned.

#include "vault-core/src/invitation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "vault-core/src/crypto/random.hpp"
#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-platform/tests/support/fake_share.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"
#include "vault-platform/tests/support/vault_device.hpp"

namespace vault_platform {
namespace {

using vault_core::PinSource;
using vault_test::error_of;
using vault_test::FakeShare;
using vault_test::keys_row;
using vault_test::make_account;
using vault_test::make_id;
using vault_test::must;
using vault_test::PlatformProbe;
using vault_test::TestAccount;
using vault_test::upper;
using vault_test::VaultDevice;

// Fixed clock passed to every create, verify and observe call, so expiry values and pin times are
// the same on every run.
constexpr std::uint64_t kNow = 60'000;
constexpr std::string_view kDomain = "vault.example:8443";
// What the platform layer returns when invitation_prove names an id with no opened link in this
// process: never opened, forgotten, or already used by an earlier prove attempt.
const PlatformError kNotOpened("E_INV_NOT_FOUND", "enlace no abierto en este proceso");

// Errors passed through from the core carry only their code, with "vault-core" as the detail;
// platform-layer refusals carry their own text instead.
PlatformError core_error(std::string_view code) { return PlatformError(code, "vault-core"); }

// Renders 16 bytes with the invitation module's base64url encoder into a kB64Chars buffer. This is
// the text form of a link's id segment and of its secret, so tests can build links by hand.
std::string b64(std::span<const std::uint8_t, 16> bytes) {
    std::array<char, vault_core::invitation::kB64Chars> out{};
    vault_core::invitation::b64url_encode_into(out, bytes);
    return std::string(out.data(), out.size());
}

// Two devices, each over its own database directory, unlocked as alice (inviter) and bob
// (invitee). Members initialise in declaration order, so alice, bob and both devices must stay
// declared above the handles a and b that unlock them.
class Invitations : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook runs whenever the share sheet is invoked; the test fails if the inviter's
        // platform holds a core mutex at that moment.
        share.on_call = [this] {
            EXPECT_FALSE(PlatformProbe::holds_core_mutex(*inviter.platform)) << "share sheet under a core mutex";
        };
    }

    // Invites from alice's session for the fixture's family and persona; the resulting link is
    // appended to share.links.
    InvitationCreatedOut create(RoleOut role = RoleOut::Manager) {
        return must(inviter.platform->invitation_create(a, family, persona, role, kDomain, kNow, share));
    }

    // The accepted row as the backend would store it from the proof.
    AcceptedInvitationIn accepted(const InvitationCreatedOut& inv, const Bytes& proof) {
        // The proof is a signed record; its trailer becomes proof_mac, the part the inviter checks
        // against the stored secret.
        auto parsed = vault_core::envelope::signed_::parse_record(proof, 10);
        EXPECT_TRUE(parsed.has_value());
        // Every other field comes from the invitation as created and from bob's own identity, so a
        // test can alter exactly one field and see that alone rejected.
        return AcceptedInvitationIn{inv.invitation_id,
                                    inv.family_id,
                                    inv.persona_id,
                                    inv.role,
                                    uuid::format(bob.identity.user_id),
                                    Bytes(parsed->trailer.begin(), parsed->trailer.end()),
                                    bob.identity.verified.bundle_version};
    }

    // The invitee opens the last shared link and proves it.
    AcceptedInvitationIn accept(const InvitationCreatedOut& inv) {
        // prove needs an opened link first; using the last shared link ties accept to the most
        // recent create.
        must(invitee.platform->invitation_handle_link(share.links.back()));
        return accepted(inv, must(invitee.platform->invitation_prove(b, inv.invitation_id, family, persona)));
    }

    // nullopt only when no local-state row exists at all. A written empty list opens to size 0,
    // which the tests tell apart from no row. The row is opened with alice's local key derived
    // from cc, her user id and the inviter's device id.
    std::optional<vault_core::invitation::PendingInvites> stored_invites() {
        auto row = inviter.row(alice, vault_core::invitation::kLocalStateKind);
        if (!row) return std::nullopt;
        return vault_core::invitation::PendingInvites::open(*row, vault_core::derive::k_local(alice.cc),
                                                            alice.identity.user_id, inviter.device_id)
            .value();
    }

    TestAccount alice = make_account(make_id(0xA1));
    TestAccount bob = make_account(make_id(0xB1));
    VaultDevice inviter{make_id(0xD1)};
    VaultDevice invitee{make_id(0xD2)};
    // Both handles come from unlocking, so every platform call below runs on a live session.
    Handle a = inviter.unlock(alice);
    Handle b = invitee.unlock(bob);
    FakeShare share;
    const std::string family = uuid::format(make_id(0xF1));
    const std::optional<std::string> persona = uuid::format(make_id(0xE1));
};

TEST_F(Invitations, TheWholeLoopPinsBothSides) {
    const auto inv = create();
    // 36 characters is the hyphenated UUID text form.
    EXPECT_EQ(inv.invitation_id.size(), 36u);
    EXPECT_EQ(inv.family_id, family);
    EXPECT_EQ(inv.persona_id, persona);
    EXPECT_EQ(inv.role, RoleOut::Manager);
    EXPECT_EQ(inv.expires_at, kNow + 259200);
    ASSERT_EQ(share.links.size(), 1u);
    EXPECT_TRUE(share.links[0].starts_with("https://vault.example:8443/i/"));
    // The invitation's key is persisted as soon as create returns, before anyone opens the link.
    EXPECT_EQ(stored_invites()->size(), 1u) << "the key is on disk";

    // The invitee opens the link; its token is the one whose hash the
    // backend keeps.
    const auto opened = must(invitee.platform->invitation_handle_link(share.links[0]));
    EXPECT_EQ(opened.invitation_id, inv.invitation_id);
    // The 32-byte token from the link, hashed with the invitation id, must equal the token_hash
    // the inviter produced, so the two sides agree without the token itself being returned by
    // create.
    ASSERT_EQ(opened.token.size(), 32u);
    const auto id = must(uuid::parse(inv.invitation_id));
    const auto hash =
        vault_core::invitation::token_hash(id, std::span<const std::uint8_t, 32>(opened.token.data(), 32));
    EXPECT_EQ(Bytes(hash.begin(), hash.end()), inv.token_hash);
    // Before accepting, the invitee compares the inviter's fingerprint.
    EXPECT_EQ(must(invitee.platform->peer_fingerprint(keys_row(alice.identity.record))),
              must(inviter.platform->own_fingerprint(a)));

    // Each prove uses up the opened link; the repeat below therefore fails as not opened.
    const Bytes proof = must(invitee.platform->invitation_prove(b, inv.invitation_id, family, persona));
    EXPECT_EQ(error_of(invitee.platform->invitation_prove(b, inv.invitation_id, family, persona)), kNotOpened)
        << "one proof per opening";
    const auto row = accepted(inv, proof);

    // What the inviter did not offer, or a proof not made with the secret,
    // pins nobody.
    auto as_viewer = row;
    // Three single-field changes: a role other than the one offered, another family, one flipped
    // MAC bit. Each is rejected with the same core code.
    as_viewer.role_offered = RoleOut::Viewer;
    auto other_family = row;
    other_family.family_id = uuid::format(make_id(0xF2));
    auto flipped = row;
    flipped.proof_mac[0] ^= 1;
    for (const auto& bad : {as_viewer, other_family, flipped}) {
        EXPECT_EQ(error_of(inviter.platform->invitation_verify(a, bad, keys_row(bob.identity.record), {}, kNow)),
                  core_error("E_INV_PROOF"));
    }
    // The rejected proofs left no pin, not even in the session.
    EXPECT_FALSE(inviter.session_pins(a).get(bob.identity.user_id).has_value());

    // The inviter pins the invitee and sees the invitee's own fingerprint;
    // the check can be repeated while the entry stays.
    for (int i = 0; i < 2; ++i) {
        // Verify does not consume the pending entry, so a second call succeeds too and returns
        // bob's fingerprint again.
        EXPECT_EQ(must(inviter.platform->invitation_verify(a, row, keys_row(bob.identity.record), {}, kNow)),
                  must(invitee.platform->own_fingerprint(b)));
    }
    // stored_pins reads from disk, so the pin was written, tagged Invitation and holding bob's
    // verified fingerprint.
    const auto pin = inviter.stored_pins(alice)->get(bob.identity.user_id);
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->source, PinSource::Invitation);
    EXPECT_EQ(pin->fingerprint, bob.identity.verified.fingerprint);

    // The invitee pins the inviter once the backend accepted.
    must(invitee.platform->peer_observe(b, keys_row(alice.identity.record), {}, kNow));
    const auto back = invitee.stored_pins(bob)->get(alice.identity.user_id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->source, PinSource::Tofu);

    // A grant to the invitee finds the invitation's pin.
    const auto created = must(inviter.platform->persona_prepare_create(a, family, vault_test::profile_json(), kNow));
    must(inviter.platform->prepared_commit(a, created.prepared));
    must(inviter.platform->grant_create(a, created.persona_id, keys_row(bob.identity.record), {}, RoleOut::Manager,
                                        kNow + 10));
    // Granting to bob goes through the existing pin and leaves its Invitation source in place.
    EXPECT_EQ(inviter.session_pins(a).get(bob.identity.user_id)->source, PinSource::Invitation);

    // The id is passed in upper case and still matches the pending entry. Once done, the list is
    // written back empty and verify can no longer find the key.
    must(inviter.platform->invitation_done(a, upper(inv.invitation_id)));
    EXPECT_EQ(stored_invites()->size(), 0u) << "an empty list is written as such";
    EXPECT_EQ(error_of(inviter.platform->invitation_verify(a, row, keys_row(bob.identity.record), {}, kNow)),
              core_error("E_INV_NO_LOCAL_KEY"));
}

// Only the last "/i/<id>" segment and the "#1.<secret>" fragment of a link are read; scheme, host
// and earlier path are ignored.
TEST_F(Invitations, LinksAreReadFromTheirLastPathSegmentAndFragment) {
    const auto id = vault_core::crypto::random::uuid_v4();
    std::array<std::uint8_t, 16> secret{};
    secret.fill(0x5A);
    const std::string id_text = b64(id);
    const std::string frag = "#1." + b64(secret);

    // An https link, a custom scheme, a path with an earlier /i/ segment, and a bare path all open
    // to the same id.
    for (const std::string& url : {"https://vault.example/i/" + id_text + frag, "tolvek://x/i/" + id_text + frag,
                                   "https://h/i/AAAA/i/" + id_text + frag, "/i/" + id_text + frag}) {
        SCOPED_TRACE(url);
        const auto opened = must(inviter.platform->invitation_handle_link(url));
        EXPECT_EQ(opened.invitation_id, uuid::format(id));
    }
    // Opened links are keyed by id, so reopening the same link does not add an entry.
    EXPECT_EQ(PlatformProbe::opened_links(*inviter.platform), 1u) << "one link, opened four times";

    // The first three shapes are refused by the platform layer with its own detail (no fragment,
    // wrong path). The rest reach the core and fail its strict format: trailing slash, query,
    // another fragment prefix, an id one character short or long, a secret one character short or
    // long.
    const struct {
        std::string url;
        PlatformError error;
    } refused[] = {
        {"https://vault.example/i/" + id_text, PlatformError("E_INV_FORMAT", "sin fragmento")},
        {"https://vault.example/x/" + id_text + frag, PlatformError("E_INV_FORMAT", "ruta")},
        {"https://vault.example/" + id_text + "#/i/1." + b64(secret), PlatformError("E_INV_FORMAT", "ruta")},
        {"https://vault.example/i/" + id_text + "/" + frag, core_error("E_INV_FORMAT")},
        {"https://vault.example/i/" + id_text + "?a=1" + frag, core_error("E_INV_FORMAT")},
        {"https://vault.example/i/" + id_text + "#2." + b64(secret), core_error("E_INV_FORMAT")},
        {"https://vault.example/i/" + id_text.substr(1) + frag, core_error("E_INV_FORMAT")},
        {"https://vault.example/i/" + id_text + "A" + frag, core_error("E_INV_FORMAT")},
        {"https://vault.example/i/" + id_text + frag.substr(0, frag.size() - 1), core_error("E_INV_FORMAT")},
        {"https://vault.example/i/" + id_text + frag + "A", core_error("E_INV_FORMAT")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(error_of(inviter.platform->invitation_handle_link(c.url)), c.error);
    }
}

TEST_F(Invitations, AnOpenedLinkIsGoneOnceForgottenOrTriedOnce) {
    create();
    const auto opened = must(invitee.platform->invitation_handle_link(share.links[0]));
    // Forgetting a non-id or an id never opened changes nothing.
    invitee.platform->invitation_forget_link("not an id");
    invitee.platform->invitation_forget_link(uuid::format(make_id(0x99)));
    EXPECT_EQ(PlatformProbe::opened_links(*invitee.platform), 1u);
    // Forgetting matches the id regardless of case.
    invitee.platform->invitation_forget_link(upper(opened.invitation_id));
    EXPECT_EQ(error_of(invitee.platform->invitation_prove(b, opened.invitation_id, family, persona)), kNotOpened);

    // A failed attempt consumes it too, even on an unknown session.
    must(invitee.platform->invitation_handle_link(share.links[0]));
    // An unknown session handle fails with E_SESSION, yet the opened link is used up all the same.
    EXPECT_EQ(error_of(invitee.platform->invitation_prove(b + 1000, opened.invitation_id, family, persona)).code,
              "E_SESSION");
    EXPECT_EQ(error_of(invitee.platform->invitation_prove(b, opened.invitation_id, family, persona)), kNotOpened);
    EXPECT_EQ(PlatformProbe::opened_links(*invitee.platform), 0u);
}

// Verify first checks that the keys row belongs to the accepting user, then the row's
// self-signature, and pins only when both pass.
TEST_F(Invitations, VerifyNeedsTheKeysOfTheUserWhoAccepted) {
    const auto inv = create();
    const auto row = accept(inv);
    auto upper_row = row;
    // Unlike done and forget, this comparison rejects the upper-case form of the invitee's id as
    // another user's keys.
    upper_row.invitee_user_id = upper(row.invitee_user_id);
    EXPECT_EQ(error_of(inviter.platform->invitation_verify(a, upper_row, keys_row(bob.identity.record), {}, kNow)),
              PlatformError("E_INV_PROOF", "claves de otro usuario"));
    auto tampered = keys_row(bob.identity.record);
    // One flipped signature byte makes the core's self-signature check fail before any pin is
    // made.
    tampered.keys_sig[5] ^= 1;
    EXPECT_EQ(error_of(inviter.platform->invitation_verify(a, row, tampered, {}, kNow)), core_error("E_ID_SELFSIG"));
    EXPECT_FALSE(inviter.session_pins(a).get(bob.identity.user_id).has_value());
}

// invitation_done for an id that is not pending performs no write. No row appears where there was
// none, and an existing row stays byte-identical.
TEST_F(Invitations, DoneOfAnInvitationNotPendingWritesNothing) {
    must(inviter.platform->invitation_done(a, uuid::format(make_id(0x77))));
    EXPECT_FALSE(inviter.row(alice, vault_core::invitation::kLocalStateKind).has_value());
    create();
    const auto before = inviter.row(alice, vault_core::invitation::kLocalStateKind);
    must(inviter.platform->invitation_done(a, uuid::format(make_id(0x77))));
    EXPECT_EQ(inviter.row(alice, vault_core::invitation::kLocalStateKind), before);
}

TEST_F(Invitations, AFailedShareSheetKeepsTheStoredKey) {
    // The share sheet returns this error, and create passes it through unchanged.
    share.error = PlatformError("E_EXPORT_CANCELLED", "cancelado");
    EXPECT_EQ(error_of(inviter.platform->invitation_create(a, family, persona, RoleOut::Viewer, kDomain, kNow, share)),
              *share.error);
    // The key was stored before the sheet ran and is not removed when the sheet fails.
    ASSERT_EQ(stored_invites()->size(), 1u);
    // The link reached the sheet before it failed; an invitee who got it can
    // still be verified.
    const auto stored = stored_invites();
    // Only the id, family, persona and role matter to accepted(); the other fields are left empty
    // or zero.
    const InvitationCreatedOut inv{
        uuid::format(stored->entries()[0].invitation_id), family, persona, RoleOut::Viewer, {}, 0};
    must(inviter.platform->invitation_verify(a, accept(inv), keys_row(bob.identity.record), {}, kNow));

    // A domain that is not a host name stores nothing and shows nothing.
    share.error.reset();
    // A domain with a non-ASCII character is refused by the core with E_ARG, before the sheet runs
    // or anything is stored.
    EXPECT_EQ(error_of(inviter.platform->invitation_create(a, family, std::nullopt, RoleOut::Viewer, "bóveda.example",
                                                           kNow, share)),
              core_error("E_ARG"));
    EXPECT_EQ(share.links.size(), 1u);
    EXPECT_EQ(stored_invites()->size(), 1u);
}

TEST_F(Invitations, PinsThatFailToReachTheDiskStayInTheSession) {
    // The database refuses every local-state write from here on.
    vault_test::SideDb side(inviter.dir / "tolvek.db");
    // Every insert into l_local_state now fails, so any local-state write in the platform fails
    // with it.
    ASSERT_EQ(side.exec("CREATE TRIGGER refuse BEFORE INSERT ON l_local_state BEGIN SELECT RAISE(FAIL, 'no'); END"),
              SQLITE_OK);
    const auto generation = inviter.generation(a);
    EXPECT_EQ(error_of(inviter.platform->peer_observe(a, keys_row(bob.identity.record), {}, kNow)),
              PlatformError("E_FS_WRITE", "local_state sqlite"));
    // The failed write still advanced the session's generation by one, and the pin stays in the
    // session even though nothing reached disk.
    EXPECT_EQ(inviter.generation(a), generation + 1) << "the change was applied";
    EXPECT_TRUE(inviter.session_pins(a).get(bob.identity.user_id).has_value());
    EXPECT_FALSE(inviter.stored_pins(alice).has_value());

    ASSERT_EQ(side.exec("DROP TRIGGER refuse"), SQLITE_OK);
    // Locking the session writes the local state again, and that write now succeeds and includes
    // the pin kept from before.
    must(inviter.platform->session_lock(a));
    const auto stored = inviter.stored_pins(alice);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->get(bob.identity.user_id).has_value()) << "the next write carries it";
}

TEST_F(Invitations, ThreadsCreatingInvitationsKeepEveryKey) {
    constexpr int kPerThread = 20;
    auto run = [this] {
        // A share with no hook per thread, so the fixture's mutex check is not run from two
        // threads at once.
        FakeShare quiet;
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_TRUE(
                inviter.platform->invitation_create(a, family, std::nullopt, RoleOut::Viewer, kDomain, kNow, quiet)
                    .has_value());
        }
    };
    std::thread t1(run);
    std::thread t2(run);
    t1.join();
    t2.join();
    // 2 × 20 creates from two threads leave 40 entries; no create overwrote another's list.
    EXPECT_EQ(stored_invites()->size(), 2u * kPerThread);
}

}  // namespace
}  // namespace vault_platform
