/*
 * Exercises the invitation flow from link to evidence. create turns a family, an optional persona,
 * a role, a host and a clock reading into a link plus a secret record; open_link parses the id
 * after "/i/" and the "#1." fragment back into an OpenedInvitation. into_pending_entry moves that
 * record into a PendingInvites list, which keeps entries sorted by id and seals them under a local
 * key bound to user, device and kind. The invitee's prove output goes through verify_proof, which
 * checks it against the pending entry, the invitee's current key record and any rotation chain.
 * Fixed ids and the fixed clock kNow are shared by all helpers.
 */
#include "vault-core/src/invitation.hpp"

#include "vault-core/src/aad.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/test_util.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vault_core::invitation {
namespace {

using vault_test::Bytes;
using vault_test::from_hex;
using vault_test::to_hex;

// Builds an id whose bytes all equal fill except the first. Ids made with the default fill differ
// only in byte 0, so their order is the order of that byte.
Id id_of(std::uint8_t first, std::uint8_t fill = 0x30) {
    Id a{};
    a.fill(fill);
    a[0] = first;
    return a;
}

// Distinct first bytes keep these four ids apart, and none of them equals an id that the
// pending-list tests build.
const Id kFamily = id_of(0xFA), kPersona = id_of(0xBE), kUser = id_of(0x55), kDevice = id_of(0x66);
// Fixed creation time. Every expected expiry below is kNow + 259200, a lifetime of three days in
// seconds.
constexpr std::uint64_t kNow = 1'700'000'000;

// The output string is sized to kB64Chars up front because b64url_encode_into writes into a
// fixed-extent span rather than appending.
std::string b64(const Id& bytes) {
    std::string out(kB64Chars, '\0');
    b64url_encode_into(std::span<char, kB64Chars>(out.data(), kB64Chars), bytes);
    return out;
}

// handoff_str yields an optional. On empty the failure is recorded and an empty string is
// returned, so later checks fail instead of dereferencing nothing.
std::string link_of(const InvitationCreated& created) {
    auto text = created.url.handoff_str();
    EXPECT_TRUE(text.has_value());
    return text ? std::string(*text) : std::string();
}

// The two pieces a caller splits off a link: after "/i/", and from "#".
struct LinkParts {
    std::string id_text;
    std::string fragment;
};

LinkParts split(const std::string& link) {
    const auto path = link.find("/i/");
    const auto hash = link.find('#');
    // If either marker is missing, both parts come back empty, so open_link is then handed inputs
    // it must refuse.
    if (path == std::string::npos || hash == std::string::npos) {
        ADD_FAILURE() << "not a link: " << link;
        return {};
    }
    return {link.substr(path + 3, hash - path - 3), link.substr(hash)};
}

// Aborts on failure because every caller goes on to use the created value and has nothing to test
// without it.
InvitationCreated make(std::optional<Id> persona = std::nullopt, Role role = Role::Manager,
                       std::string_view domain = "example.org") {
    auto created = create(kFamily, persona, role, domain, kNow);
    if (!created) {
        ADD_FAILURE() << created.error();
        std::abort();
    }
    return std::move(*created);
}

TEST(InvitationLink, OpensToTheSameIdAndToken) {
    InvitationCreated created = make(kPersona, Role::Viewer);
    const std::string link = link_of(created);
    ASSERT_EQ(link.size(), 69u);  // 58 + "example.org"
    EXPECT_TRUE(link.starts_with("https://example.org/i/" + b64(created.invitation_id) + "#1.")) << link;

    // The high nibble of byte 6 is 4, and the top two bits of byte 8 are 10. This is the random
    // UUID layout, which open_link also enforces (see the version 5 and variant 11 cases).
    EXPECT_EQ(created.invitation_id[6] >> 4, 4);
    EXPECT_EQ(created.invitation_id[8] & 0xC0, 0x80);
    EXPECT_EQ(created.family_id, kFamily);
    EXPECT_EQ(created.persona_id, kPersona);
    EXPECT_EQ(created.role, Role::Viewer);
    EXPECT_EQ(created.expires_at, kNow + 259200);

    const LinkParts parts = split(link);
    // open_link accepts the fragment both with its leading '#' and without it.
    for (const std::string& fragment : {parts.fragment, parts.fragment.substr(1)}) {
        auto opened = open_link(parts.id_text, fragment);
        ASSERT_TRUE(opened.has_value()) << fragment.size() << " " << opened.error();
        EXPECT_EQ(opened->invitation_id(), created.invitation_id);
        const auto token = opened->token();
        ASSERT_TRUE(token.has_value());
        // The creator keeps only the hash of the token. Recomputing it from the opened id and
        // token must give the same 32 bytes.
        EXPECT_EQ(token_hash(opened->invitation_id(), *token), created.token_hash);
    }

    // Every invitation has its own id and secret.
    const InvitationCreated other = make(kPersona, Role::Viewer);
    EXPECT_NE(other.invitation_id, created.invitation_id);
    EXPECT_NE(split(link_of(other)).fragment, parts.fragment);
    EXPECT_NE(other.token_hash, created.token_hash);

    const Id invitation_id = created.invitation_id;
    // into_pending_entry consumes the rvalue and takes the secrets with it. Reading created
    // afterwards is deliberate, to show that no link text is left behind.
    const PendingInviteEntry entry = std::move(created).into_pending_entry();
    EXPECT_EQ(created.url.size(), 0u);  // the link went with the conversion
    EXPECT_EQ(entry.invitation_id, invitation_id);
    EXPECT_EQ(entry.family_id, kFamily);
    EXPECT_EQ(entry.persona_id, kPersona);
    EXPECT_EQ(entry.role, Role::Viewer);
    EXPECT_EQ(entry.expires_at, kNow + 259200);
    // K_I is the 32-byte MAC key that the inviter later uses to check the invitee's proof.
    EXPECT_EQ(entry.k_i.size(), 32u);
}

TEST(InvitationLink, ConsumedInvitationGivesNoToken) {
    InvitationCreated created = make();
    const LinkParts parts = split(link_of(created));
    auto opened = open_link(parts.id_text, parts.fragment);
    ASSERT_TRUE(opened.has_value());
    // consume is rvalue-qualified. The next line then reads the same object to check that a
    // consumed invitation refuses to release its token and reports Internal.
    std::move(*opened).consume();
    EXPECT_EQ(opened->token().error(), VaultError::Internal);
}

// Python reads the link with its own URL parser and base64 codec, derives
// T_I and K_I with python3-cryptography's HKDF and hashes 64 bytes laid out
// by hand with hashlib.
constexpr const char* kIndependentLink = R"PY(
import sys, base64, hashlib, urllib.parse
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
link = sys.stdin.read().strip()
u = urllib.parse.urlsplit(link)
assert u.scheme == 'https' and u.path.startswith('/i/') and u.fragment.startswith('1.')
def dec(text):
    assert len(text) == 22
    return base64.urlsafe_b64decode(text + '==')
inv_id, secret = dec(u.path[3:]), dec(u.fragment[2:])
def hkdf(info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=inv_id, info=info).derive(secret)
token = hkdf(b'tk1/kdf/invite-token')
data = bytearray(b'tk1/invite-token')
data += inv_id
data += token
assert len(data) == 64
print('host=' + u.netloc)
print('id=' + inv_id.hex())
print('token=' + token.hex())
print('mac_key=' + hkdf(b'tk1/kdf/invite-mac').hex())
print('token_hash=' + hashlib.sha256(bytes(data)).hexdigest())
)PY";

// The script's printed key=value lines are collected into a map. mac_key must equal K_I, and
// token_hash is SHA-256 over "tk1/invite-token" (16 bytes), the 16-byte id and the 32-byte token,
// 64 bytes in all.
TEST(InvitationLink, MatchesIndependentImplementation) {
    // A host with a port checks that the port survives into the link's netloc unchanged.
    InvitationCreated created = make(std::nullopt, Role::Owner, "vault.example:8443");
    const std::string link = link_of(created);
    std::map<std::string, std::string> want;
    std::istringstream out(vault_test::run_python(kIndependentLink, link + "\n"));
    for (std::string line; std::getline(out, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) want[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Exactly five keys are expected; anything else means the script failed or printed something
    // unexpected.
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(want["host"], "vault.example:8443");
    EXPECT_EQ(want["id"], to_hex(created.invitation_id));
    EXPECT_EQ(want["token_hash"], to_hex(created.token_hash));
    EXPECT_EQ(want["mac_key"], to_hex(created.k_i.span()));

    const LinkParts parts = split(link);
    auto opened = open_link(parts.id_text, parts.fragment);
    ASSERT_TRUE(opened.has_value());
    const auto token = opened->token();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(to_hex(*token), want["token"]);
    // Feeding Python's token into token_hash checks the hashing on its own, apart from the token
    // derivation.
    const Bytes theirs_token = from_hex(want["token"]);
    EXPECT_EQ(to_hex(token_hash(created.invitation_id, std::span<const std::uint8_t, 32>(theirs_token.data(), 32))),
              want["token_hash"]);
}

// Accepted hosts include upper case, punycode labels, and ports 0 and 65535. Refused ones include
// userinfo, path, query or fragment characters, a backslash, whitespace, non-ASCII bytes,
// bracketed IPv6, an empty host or port, ports above 65535, two ports, non-digits, a sign and an
// embedded NUL.
TEST(InvitationLink, DomainMustBeAHostWithOptionalPort) {
    const std::vector<std::string> accepted = {
        "example.org", "EXAMPLE.org", "app.tolvek-vault.example", "localhost", "localhost:8443",
        "10.0.0.1:65535", "xn--bcher-kva.example", "h:0",
    };
    for (const std::string& domain : accepted) {
        auto created = create(kFamily, std::nullopt, Role::Viewer, domain, kNow);
        ASSERT_TRUE(created.has_value()) << domain;
        const std::string link = link_of(*created);
        // The link grows by exactly the host's length, and the prefix check keeps "EXAMPLE.org" as
        // written, so no case folding or other rewriting happens.
        EXPECT_EQ(link.size(), 58 + domain.size()) << domain;
        EXPECT_TRUE(link.starts_with("https://" + domain + "/i/")) << link;
    }
    const std::vector<std::string> refused = {
        "",
        "a@evil.example",
        "user:pass@evil.example",
        "evil.example/x?",
        "evil.example?",
        "evil.example#",
        "evil.example\\x",
        "ex ample.org",
        "ex\tample.org",
        "exa\xC3\xA1mple.org",  // non-ASCII
        "[::1]",
        ":8443",
        "example.org:",
        "example.org:65536",
        "example.org:123456",
        "example.org:80:80",
        "example.org:8a",
        "example.org:+80",
        std::string("exam\0ple.org", 12),
    };
    // Every refused host gives Arg, whichever rule it breaks.
    for (const std::string& domain : refused) {
        auto created = create(kFamily, std::nullopt, Role::Viewer, domain, kNow);
        ASSERT_FALSE(created.has_value()) << domain;
        EXPECT_EQ(created.error(), VaultError::Arg) << domain;
    }
}

// expires_at = now + 259200 must fit in 64 bits. At max - 259200 it lands exactly on the maximum,
// and at max - 259199 it would wrap by one, so creation is refused.
TEST(InvitationLink, CreationTimeMustLeaveRoomForTheLifetime) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    auto last = create(kFamily, std::nullopt, Role::Viewer, "example.org", kMax - 259200);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->expires_at, kMax);
    for (std::uint64_t now : {kMax - 259199, kMax}) {
        auto late = create(kFamily, std::nullopt, Role::Viewer, "example.org", now);
        ASSERT_FALSE(late.has_value()) << now;
        EXPECT_EQ(late.error(), VaultError::Arg);
    }
}

TEST(InvitationLink, OpenRefusesMalformedPieces) {
    InvitationCreated created = make();
    const LinkParts good = split(link_of(created));
    ASSERT_TRUE(open_link(good.id_text, good.fragment).has_value());

    // Swaps the character at `pos` (from the end when negative).
    auto with = [](std::string text, int pos, char c) {
        // A negative pos counts from the end, so -1 selects the last character.
        text[pos < 0 ? text.size() + pos : static_cast<std::size_t>(pos)] = c;
        return text;
    };
    // The last of 22 characters carries 2 data bits; one of its 4 low bits set.
    auto low_bits_set = [&](const std::string& text) {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        const auto index = alphabet.find(text.back());
        return with(text, -1, alphabet[index | 1]);
    };
    // Byte 6 = 0x5A makes the version nibble 5, while byte 8 keeps a valid variant, so only the
    // version is wrong.
    Id version5 = id_of(0x01);
    version5[6] = 0x5A;
    version5[8] = 0x80;
    // Byte 6 has version 4, but byte 8 = 0xC0 puts 11 in the variant bits.
    Id bad_variant = id_of(0x01);
    bad_variant[6] = 0x4A;
    bad_variant[8] = 0xC0;
    // Drops "#1." to leave the 22-character secret alone.
    const std::string secret_text = good.fragment.substr(3);

    struct Case {
        const char* name;
        std::string id_text;
        std::string fragment;
    };
    // Each case changes one piece of a good link: length, alphabet, padding, canonical low bits,
    // UUID fields, or the "1." prefix and '#' handling of the fragment.
    const std::vector<Case> cases = {
        {"id of 21", good.id_text.substr(1), good.fragment},
        {"id of 23", good.id_text + "A", good.fragment},
        {"empty id", "", good.fragment},
        {"plus in id", with(good.id_text, 3, '+'), good.fragment},
        {"slash in id", with(good.id_text, 3, '/'), good.fragment},
        {"padding in id", with(good.id_text, -1, '='), good.fragment},
        {"dot in id", with(good.id_text, 0, '.'), good.fragment},
        {"id low bits", low_bits_set(good.id_text), good.fragment},
        {"version 5", b64(version5), good.fragment},
        {"variant 11", b64(bad_variant), good.fragment},
        {"fragment 2.", good.id_text, with(good.fragment, 1, '2')},
        {"fragment 1-", good.id_text, with(good.fragment, 2, '-')},
        {"fragment of 23", good.id_text, good.fragment.substr(0, 23)},
        {"fragment of 25", good.id_text, good.fragment + "A"},
        {"fragment without # of 23", good.id_text, good.fragment.substr(1, 23)},
        {"two #", good.id_text, "#" + good.fragment},
        {"empty fragment", good.id_text, ""},
        {"only #", good.id_text, "#"},
        {"only 1.", good.id_text, "#1."},
        {"plus in secret", good.id_text, with(good.fragment, 5, '+')},
        {"slash in secret", good.id_text, with(good.fragment, 5, '/')},
        {"padding in secret", good.id_text, with(good.fragment, -1, '=')},
        {"secret low bits", good.id_text, "#1." + low_bits_set(secret_text)},
        // Bytes of 0x80 and up once read as "_" (found by fuzzing).
        {"non-ASCII byte in id", with(good.id_text, 1, '\x93'), good.fragment},
        {"non-ASCII byte in secret", good.id_text, with(good.fragment, 7, '\xFF')},
    };
    // Whatever is wrong, open_link reports InvFormat.
    for (const Case& c : cases) {
        auto opened = open_link(c.id_text, c.fragment);
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error(), VaultError::InvFormat) << c.name;
    }
}

// ---- The pending list ----

Aad local_state(std::uint8_t kind = kLocalStateKind, const Id& device = kDevice) {
    // The AAD names user, device and a kind byte. Tests pass another kind or device to show that
    // the sealed list only opens under its own binding.
    return Aad::LocalState{kUser, device, kind};
}

PendingInviteEntry entry(std::uint8_t first, std::optional<Id> persona = std::nullopt, Role role = Role::Viewer,
                         std::uint8_t key_byte = 0x00) {
    // Key bytes run key_byte, key_byte + 1, …, so an entry's first key byte shows which insert it
    // came from.
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(key_byte + i);
    return PendingInviteEntry{id_of(first), kFamily, Key32::from_slice(key).value(), kNow + 259200, role, persona};
}

// Opens with the default local_state AAD to expose the raw plaintext that seal produced.
Bytes plaintext_of(const Bytes& envelope, const Key32& k_local) {
    auto plain = envelope::aead::open(envelope, k_local, local_state());
    EXPECT_TRUE(plain.has_value());
    return plain ? Bytes(plain->span().begin(), plain->span().end()) : Bytes{};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One entry as the sealed list lays it out, written by hand.
Bytes entry_bytes(std::uint8_t first, std::optional<Id> persona, std::uint8_t role, std::uint8_t key_byte = 0x00) {
    // Entry layout: 16-byte id, 32-byte key, 16-byte family, an option tag (0, or 1 followed by a
    // 16-byte persona), a role byte and an 8-byte expiry. That is 74 bytes without a persona and
    // 90 with one.
    const Id id = id_of(first);
    Bytes out(id.begin(), id.end());
    for (std::size_t i = 0; i < 32; ++i) out.push_back(static_cast<std::uint8_t>(key_byte + i));
    out.insert(out.end(), kFamily.begin(), kFamily.end());
    if (persona) {
        out.push_back(1);
        out.insert(out.end(), persona->begin(), persona->end());
    } else {
        out.push_back(0);
    }
    out.push_back(role);
    const std::uint64_t expires = kNow + 259200;
    // Writes the expiry big-endian, most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(expires >> shift));
    return out;
}

TEST(PendingInvites, SealOpenRoundTripInIdOrder) {
    const Key32 k_local = Key32::random();
    PendingInvites list;
    // Inserted as 0x90, 0x10, 0x50, out of order, so the sealed bytes show the list sorting them.
    ASSERT_TRUE(list.insert(entry(0x90, kPersona, Role::Owner, 0x40)).has_value());
    ASSERT_TRUE(list.insert(entry(0x10, std::nullopt, Role::Viewer, 0x00)).has_value());
    ASSERT_TRUE(list.insert(entry(0x50, std::nullopt, Role::Manager, 0x20)).has_value());

    const auto sealed = list.seal(k_local, kUser, kDevice);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    // Ids in unsigned order; 74 bytes without a persona, 90 with one.
    EXPECT_EQ(to_hex(plaintext_of(*sealed, k_local)),
              to_hex(cat({{0x00, 0x03}, entry_bytes(0x10, std::nullopt, 3, 0x00),
                          entry_bytes(0x50, std::nullopt, 2, 0x20), entry_bytes(0x90, kPersona, 1, 0x40)})));
    // The sealed envelope is 46 bytes longer than its plaintext of 2 + 74 + 74 + 90 = 240 bytes.
    EXPECT_EQ(sealed->size(), 46u + 2 + 74 + 74 + 90);

    auto opened = PendingInvites::open(*sealed, k_local, kUser, kDevice);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_EQ(opened->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // entries() is already in id order, so index i of the original and of the reopened list
        // name the same invitation.
        const PendingInviteEntry& a = list.entries()[i];
        const PendingInviteEntry& b = opened->entries()[i];
        EXPECT_EQ(a.invitation_id, b.invitation_id);
        EXPECT_EQ(a.family_id, b.family_id);
        EXPECT_TRUE(a.k_i.ct_eq(b.k_i.span()));
        EXPECT_EQ(a.expires_at, b.expires_at);
        EXPECT_EQ(a.role, b.role);
        EXPECT_EQ(a.persona_id, b.persona_id);
    }

    // Bound to this user, device and kind.
    const Id other_device = id_of(0x67);
    // Any change to device, user (kDevice passed as the user), key or kind breaks authentication,
    // so each gives AeadAuth.
    EXPECT_EQ(PendingInvites::open(*sealed, k_local, kUser, other_device).error(), VaultError::AeadAuth);
    EXPECT_EQ(PendingInvites::open(*sealed, k_local, kDevice, kDevice).error(), VaultError::AeadAuth);
    EXPECT_EQ(PendingInvites::open(*sealed, Key32::random(), kUser, kDevice).error(), VaultError::AeadAuth);
    // The same plaintext sealed under kind 1 still fails, because the kind is part of the AAD.
    const auto as_pins = envelope::aead::seal(k_local, plaintext_of(*sealed, k_local), local_state(1));
    EXPECT_EQ(PendingInvites::open(*as_pins, k_local, kUser, kDevice).error(), VaultError::AeadAuth);
}

TEST(PendingInvites, EmptyListIsTwoZeroBytes) {
    const Key32 k_local = Key32::random();
    const auto sealed = PendingInvites().seal(k_local, kUser, kDevice);
    ASSERT_TRUE(sealed.has_value());
    // With no entries only the zero count remains.
    EXPECT_EQ(plaintext_of(*sealed, k_local), (Bytes{0x00, 0x00}));
    auto opened = PendingInvites::open(*sealed, k_local, kUser, kDevice);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
}

TEST(PendingInvites, OpenRefusesMalformedLists) {
    const Key32 k_local = Key32::random();
    const Bytes one = entry_bytes(0x10, std::nullopt, 3);
    const Bytes two = entry_bytes(0x20, kPersona, 1);
    auto with_byte = [](Bytes b, std::size_t pos, std::uint8_t v) {
        b[pos] = v;
        return b;
    };
    // tag_at = 16 + 32 + 16 = 64 is the option tag's offset. Because "one" has no persona, its
    // role byte follows at 65.
    const std::size_t tag_at = 16 + 32 + 16, role_at = tag_at + 1;
    struct Case {
        const char* name;
        Bytes plaintext;
        VaultError want;
    };
    // Ids must rise strictly, so a repeat or a descent gives CanonOrder. The count must match the
    // entries exactly, the option tag must be 0 or 1, and the role must be 1 to 3.
    const std::vector<Case> cases = {
        {"same id twice", cat({{0, 2}, one, one}), VaultError::CanonOrder},
        {"descending ids", cat({{0, 2}, two, one}), VaultError::CanonOrder},
        {"byte after the entries", cat({{0, 2}, one, two, {0}}), VaultError::CanonTrailing},
        {"count above the entries", cat({{0, 3}, one, two}), VaultError::CanonTruncated},
        {"entry cut short", cat({{0, 1}, Bytes(one.begin(), one.end() - 1)}), VaultError::CanonTruncated},
        {"count cut short", {0}, VaultError::CanonTruncated},
        {"option tag 2", cat({{0, 1}, with_byte(one, tag_at, 2)}), VaultError::CanonOpt},
        {"role 0", cat({{0, 1}, with_byte(one, role_at, 0)}), VaultError::CanonEnum},
        {"role 4", cat({{0, 1}, with_byte(one, role_at, 4)}), VaultError::CanonEnum},
    };
    for (const Case& c : cases) {
        // Sealed with the correct key and AAD, so each failure comes from parsing the plaintext
        // and not from authentication.
        const auto sealed = envelope::aead::seal(k_local, c.plaintext, local_state());
        ASSERT_TRUE(sealed.has_value()) << c.name;
        auto opened = PendingInvites::open(*sealed, k_local, kUser, kDevice);
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error(), c.want) << c.name;
    }
}

TEST(PendingInvites, InsertFindRemove) {
    PendingInvites list;
    // Inserted as 0x20, 0x80, 0x50; the order check below expects them sorted.
    ASSERT_TRUE(list.insert(entry(0x20, std::nullopt, Role::Viewer, 0x01)).has_value());
    ASSERT_TRUE(list.insert(entry(0x80, std::nullopt, Role::Viewer, 0x02)).has_value());
    ASSERT_TRUE(list.insert(entry(0x50, std::nullopt, Role::Viewer, 0x03)).has_value());

    // A second entry for an id is refused and the first one kept as it was.
    const auto dup = list.insert(entry(0x50, kPersona, Role::Owner, 0x09));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error(), VaultError::Arg);
    ASSERT_EQ(list.size(), 3u);
    // The kept entry still has key byte 0x03 and no persona, so the refused insert changed
    // nothing.
    const PendingInviteEntry* kept = list.find(id_of(0x50));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->k_i.span()[0], 0x03);
    EXPECT_EQ(kept->persona_id, std::nullopt);

    std::vector<std::uint8_t> order;
    for (const auto& e : list.entries()) order.push_back(e.invitation_id[0]);
    EXPECT_EQ(order, (std::vector<std::uint8_t>{0x20, 0x50, 0x80}));

    // Ids that share the first byte differ later; order is unsigned.
    EXPECT_EQ(list.find(id_of(0x50, 0x31)), nullptr);
    EXPECT_EQ(list.find(id_of(0x00)), nullptr);
    EXPECT_EQ(list.find(id_of(0xFF)), nullptr);

    // Removing an absent id gives InvNoLocalKey, and so does removing the same id a second time.
    EXPECT_EQ(list.remove(id_of(0x51)).error(), VaultError::InvNoLocalKey);
    EXPECT_EQ(list.remove(id_of(0xFF)).error(), VaultError::InvNoLocalKey);
    ASSERT_TRUE(list.remove(id_of(0x50)).has_value());
    EXPECT_EQ(list.find(id_of(0x50)), nullptr);
    EXPECT_EQ(list.remove(id_of(0x50)).error(), VaultError::InvNoLocalKey);
    ASSERT_NE(list.find(id_of(0x80)), nullptr);
    // Removal leaves the neighbouring entries and their keys in place.
    EXPECT_EQ(list.find(id_of(0x80))->k_i.span()[0], 0x02);
    EXPECT_EQ(list.size(), 2u);
}

TEST(PendingInvites, SealRefusesMoreThan65535Entries) {
    // Each key in guarded memory costs its own mappings, more than the
    // process may hold 65536 times over. The count is refused before any
    // entry is written, so these entries carry emptied keys.
    Key32 spent = Key32::random();
    // spent is emptied by this move and every insert moves from it again, so all entries share
    // empty keys while taken serves as the sealing key.
    const Key32 taken = std::move(spent);
    PendingInvites list;
    for (std::uint32_t i = 0; i < 65536; ++i) {
        Id id{};
        // Ids 0 to 65535 are written big-endian into bytes 0 and 1, so inserts arrive already in
        // ascending order.
        id[0] = static_cast<std::uint8_t>(i >> 8);
        id[1] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(list.insert(PendingInviteEntry{id, kFamily, std::move(spent), kNow, Role::Viewer, std::nullopt})
                        .has_value());
    }
    // 65536 entries cannot fit the 2-byte count, whose maximum is 65535, so seal returns Arg.
    const auto sealed = list.seal(taken, kUser, kDevice);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), VaultError::Arg);
}

// ---- The proof ----

using vault_test::make_identity;
using vault_test::rotation;
using vault_test::TestIdentity;

const Id kInvitee = id_of(0x1E);

// One invitation, made by the inviter and opened by the invitee, with the
// inviter's pending list holding it.
struct Invited {
    Id invitation_id;
    Bytes32 token_hash;
    Key32 k_i;
    PendingInvites pending;
    OpenedInvitation opened;
};

// Builds both sides from one link: the invitee's opened invitation and the inviter's pending list
// holding the matching entry.
Invited invite(std::optional<Id> persona, Role role) {
    InvitationCreated created = make(persona, role);
    const LinkParts parts = split(link_of(created));
    auto opened = open_link(parts.id_text, parts.fragment);
    if (!opened) {
        ADD_FAILURE() << opened.error();
        std::abort();
    }
    const Id invitation_id = created.invitation_id;
    // K_I is copied before into_pending_entry moves it into the list, so tests can recompute the
    // proof's MAC themselves.
    Key32 k_i = Key32::from_slice(created.k_i.span()).value();
    PendingInvites pending;
    EXPECT_TRUE(pending.insert(std::move(created).into_pending_entry()).has_value());
    const Bytes32 hash = created.token_hash;
    return Invited{invitation_id, hash, std::move(k_i), std::move(pending), std::move(*opened)};
}

// The backend's record of an acceptance, as the material describes it.
AcceptedInvitation accepted_of(const InvitationAcceptanceMaterial& m, std::optional<Id> persona, Role role) {
    // Persona and role come in as arguments rather than from the material, so cases can record
    // values that differ from what was offered.
    return AcceptedInvitation{m.invitation_id, kFamily, persona, role, kInvitee,
                              Bytes(m.mac.begin(), m.mac.end()), m.bundle_version};
}

TEST(InvitationProof, RoundTripFromLinkToEvidence) {
    Invited inv = invite(kPersona, Role::Manager);
    // The invitee's key bundle is at version 4, which the proof must carry.
    const TestIdentity invitee = make_identity(kInvitee, 4);

    auto material = inv.opened.prove(kFamily, kPersona, invitee.verified);
    ASSERT_TRUE(material.has_value()) << material.error();
    EXPECT_EQ(material->invitation_id, inv.invitation_id);
    EXPECT_EQ(material->bundle_version, 4u);
    // Both sides hold the same token and MAC key.
    const auto token = inv.opened.token();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(material->token, *token);
    EXPECT_EQ(token_hash(inv.invitation_id, material->token), inv.token_hash);
    // The invitee's MAC over the payload uses the same key as the inviter's K_I.
    EXPECT_EQ(material->mac, envelope::signed_::mac_message(material->payload, inv.k_i));

    // The payload is the proof record of the invitee's keys.
    const auto proof = InvitationProof::decode(material->payload);
    ASSERT_TRUE(proof.has_value()) << proof.error();
    EXPECT_EQ(*proof, (InvitationProof{inv.invitation_id, kFamily, kPersona, kInvitee, invitee.ik.public_key(),
                                       invitee.sk.public_key(), 4}));
    const auto envelope = material->envelope();
    ASSERT_TRUE(envelope.has_value());
    // A signed record of the proof's type whose trailer is the MAC; its payload must match the
    // material's exactly.
    const auto parsed = envelope::signed_::parse_record(*envelope, InvitationProof::kType);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), material->payload);
    EXPECT_EQ(Bytes(parsed->trailer.begin(), parsed->trailer.end()), Bytes(material->mac.begin(), material->mac.end()));
    // Consumed after proving. verify_proof below works only from the accepted record, the
    // inviter's list and the key record.
    std::move(inv.opened).consume();

    const AcceptedInvitation accepted = accepted_of(*material, kPersona, Role::Manager);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the entry stays: a check can be repeated
        // No rotations are passed because the proof's version equals the current record's version.
        auto evidence = verify_proof(accepted, inv.pending, invitee.record, {});
        ASSERT_TRUE(evidence.has_value()) << evidence.error();
        EXPECT_EQ(evidence->invitee_user_id, kInvitee);
        EXPECT_EQ(evidence->ik_pub, invitee.verified.ik_pub);
        EXPECT_EQ(evidence->sk_pub, invitee.verified.sk_pub);
        EXPECT_EQ(evidence->fingerprint, invitee.verified.fingerprint);
        EXPECT_EQ(evidence->bundle_version, 4u);
        EXPECT_EQ(evidence->invitation_id, inv.invitation_id);
        EXPECT_EQ(evidence->family_id, kFamily);
        EXPECT_EQ(evidence->role, Role::Manager);
        EXPECT_EQ(evidence->persona_id, kPersona);
    }
}

TEST(InvitationProof, VerifyRefusesWhatWasNotOffered) {
    Invited for_persona = invite(kPersona, Role::Viewer);
    Invited family_only = invite(std::nullopt, Role::Viewer);
    const TestIdentity invitee = make_identity(kInvitee, 2);
    const TestIdentity stranger = make_identity(id_of(0x77), 2);
    const auto with_persona = for_persona.opened.prove(kFamily, kPersona, invitee.verified).value();
    const auto without = family_only.opened.prove(kFamily, std::nullopt, invitee.verified).value();
    ASSERT_TRUE(verify_proof(accepted_of(with_persona, kPersona, Role::Viewer), for_persona.pending, invitee.record, {})
                    .has_value());
    ASSERT_TRUE(verify_proof(accepted_of(without, std::nullopt, Role::Viewer), family_only.pending, invitee.record, {})
                    .has_value());

    // One flipped bit in the self-signature makes the key record fail its own check, so the result
    // is IdSelfsig.
    PublicKeysRecord forged = invitee.record;
    forged.keys_sig[0] ^= 0x01;

    struct Case {
        const char* name;
        AcceptedInvitation accepted;
        const PendingInvites* pending;
        const PublicKeysRecord* keys;
        VaultError want;
    };
    // Each case starts from the accepted record that passes and changes one field.
    auto base = [&] { return accepted_of(with_persona, kPersona, Role::Viewer); };
    auto changed = [&](auto change) {
        AcceptedInvitation a = base();
        change(a);
        return a;
    };
    const PendingInvites empty;
    // A missing pending entry gives InvNoLocalKey, and keys of another user give IdContext. Any
    // mismatch in family, persona, role, version or MAC, including a MAC that is not exactly 32
    // bytes, gives InvProof.
    const std::vector<Case> cases = {
        {"no pending entry", base(), &empty, &invitee.record, VaultError::InvNoLocalKey},
        {"entry of another invitation", base(), &family_only.pending, &invitee.record, VaultError::InvNoLocalKey},
        {"keys of another user", base(), &for_persona.pending, &stranger.record, VaultError::IdContext},
        {"keys with a bad signature", base(), &for_persona.pending, &forged, VaultError::IdSelfsig},
        {"other family", changed([](AcceptedInvitation& a) { a.family_id = id_of(0xFB); }), &for_persona.pending,
         &invitee.record, VaultError::InvProof},
        {"persona left out", changed([](AcceptedInvitation& a) { a.persona_id.reset(); }), &for_persona.pending,
         &invitee.record, VaultError::InvProof},
        {"other persona", changed([](AcceptedInvitation& a) { a.persona_id = id_of(0xBF); }), &for_persona.pending,
         &invitee.record, VaultError::InvProof},
        {"persona for a family invitation",
         accepted_of(without, kPersona, Role::Viewer), &family_only.pending, &invitee.record, VaultError::InvProof},
        {"other role", changed([](AcceptedInvitation& a) { a.role_offered = Role::Owner; }), &for_persona.pending,
         &invitee.record, VaultError::InvProof},
        {"proof from a later version", changed([](AcceptedInvitation& a) { a.proof_bundle_version = 3; }),
         &for_persona.pending, &invitee.record, VaultError::InvProof},
        {"proof from an earlier version, no chain", changed([](AcceptedInvitation& a) { a.proof_bundle_version = 1; }),
         &for_persona.pending, &invitee.record, VaultError::InvProof},
        {"MAC one bit off", changed([](AcceptedInvitation& a) { a.proof_mac[31] ^= 0x80; }), &for_persona.pending,
         &invitee.record, VaultError::InvProof},
        {"MAC of 31 bytes", changed([](AcceptedInvitation& a) { a.proof_mac.pop_back(); }), &for_persona.pending,
         &invitee.record, VaultError::InvProof},
        {"MAC of 33 bytes", changed([](AcceptedInvitation& a) { a.proof_mac.push_back(0); }), &for_persona.pending,
         &invitee.record, VaultError::InvProof},
        {"empty MAC", changed([](AcceptedInvitation& a) { a.proof_mac.clear(); }), &for_persona.pending,
         &invitee.record, VaultError::InvProof},
        {"MAC of another invitation",
         changed([&](AcceptedInvitation& a) { a.proof_mac.assign(without.mac.begin(), without.mac.end()); }),
         &for_persona.pending, &invitee.record, VaultError::InvProof},
    };
    // The persona in "persona for a family invitation" was never offered, so it is refused even
    // though the entry and MAC belong together.
    for (const Case& c : cases) {
        auto evidence = verify_proof(c.accepted, *c.pending, *c.keys, {});
        ASSERT_FALSE(evidence.has_value()) << c.name;
        EXPECT_EQ(evidence.error(), c.want) << c.name;
    }
}

// The invitee proves with version 1, then rotates to 2 and 3 before the
// inviter checks the proof.
TEST(InvitationProof, ProofFromBeforeALaterRotation) {
    using enum RotationReason;
    // Three bundle versions of the same user. Each rotation passed below links one version to the
    // next with a reason and a time.
    const TestIdentity v1 = make_identity(kInvitee, 1);
    const TestIdentity v2 = make_identity(kInvitee, 2);
    const TestIdentity v3 = make_identity(kInvitee, 3);

    Invited at_v1 = invite(std::nullopt, Role::Viewer);
    Invited at_v2 = invite(std::nullopt, Role::Viewer);
    // v1's proof is checked against v3's record, so a chain from 1 to 3 is needed. v2's proof only
    // needs the step from 2 to 3.
    const auto accepted_v1 =
        accepted_of(at_v1.opened.prove(kFamily, std::nullopt, v1.verified).value(), std::nullopt, Role::Viewer);
    const auto accepted_v2 =
        accepted_of(at_v2.opened.prove(kFamily, std::nullopt, v2.verified).value(), std::nullopt, Role::Viewer);

    struct Case {
        const char* name;
        const AcceptedInvitation* accepted;
        const PendingInvites* pending;
        std::vector<RotationRecord> rotations;
        std::optional<VaultError> want;
    };
    // A compromise rotation out of the proof's version, or any later one, voids the proof; a
    // compromise that ended before the proof's version does not. The chain must start at the
    // proof's version, reach the current one and have rising times.
    const std::vector<Case> cases = {
        {"routine rotations", &accepted_v1, &at_v1.pending,
         {rotation(v1, v2, Routine, 100), rotation(v2, v3, Routine, 200)}, std::nullopt},
        {"compromise right after the proof", &accepted_v1, &at_v1.pending,
         {rotation(v1, v2, Compromise, 100), rotation(v2, v3, Routine, 200)}, VaultError::InvProof},
        {"compromise later on", &accepted_v1, &at_v1.pending,
         {rotation(v1, v2, Routine, 100), rotation(v2, v3, Compromise, 200)}, VaultError::InvProof},
        {"compromise before the proof", &accepted_v2, &at_v2.pending,
         {rotation(v1, v2, Compromise, 100), rotation(v2, v3, Routine, 200)}, std::nullopt},
        {"chain from after the proof", &accepted_v1, &at_v1.pending, {rotation(v2, v3, Routine, 200)},
         VaultError::InvProof},
        {"chain short of the current keys", &accepted_v1, &at_v1.pending, {rotation(v1, v2, Routine, 100)},
         VaultError::InvProof},
        {"chain out of date order", &accepted_v1, &at_v1.pending,
         {rotation(v1, v2, Routine, 200), rotation(v2, v3, Routine, 100)}, VaultError::InvProof},
    };
    for (const Case& c : cases) {
        // v3.record is the invitee's current key record in every case.
        auto evidence = verify_proof(*c.accepted, *c.pending, v3.record, c.rotations);
        if (!c.want) {
            ASSERT_TRUE(evidence.has_value()) << c.name << ": " << evidence.error();
            // The evidence carries the keys the invitee holds now.
            EXPECT_EQ(evidence->bundle_version, 3u) << c.name;
            EXPECT_EQ(evidence->ik_pub, v3.verified.ik_pub) << c.name;
            EXPECT_EQ(evidence->sk_pub, v3.verified.sk_pub) << c.name;
            EXPECT_EQ(evidence->fingerprint, v3.verified.fingerprint) << c.name;
        } else {
            ASSERT_FALSE(evidence.has_value()) << c.name;
            EXPECT_EQ(evidence.error(), *c.want) << c.name;
        }
    }

    // The proof must have been made with the keys of the version it names.
    const std::vector<RotationRecord> routine = {rotation(v1, v2, Routine, 100), rotation(v2, v3, Routine, 200)};
    // The proof is made with v2's keys but claims version 1, so the routine chain from 1 cannot
    // vouch for it.
    auto claimed =
        accepted_of(at_v1.opened.prove(kFamily, std::nullopt, v2.verified).value(), std::nullopt, Role::Viewer);
    claimed.proof_bundle_version = 1;
    EXPECT_EQ(verify_proof(claimed, at_v1.pending, v3.record, routine).error(), VaultError::InvProof);
}

TEST(Invitation, DebugTextShowsNoSecret) {
    InvitationCreated created = make();
    const LinkParts parts = split(link_of(created));
    auto opened = open_link(parts.id_text, parts.fragment);
    ASSERT_TRUE(opened.has_value());
    // Streams a value, the way a log line would.
    auto text = [](const auto& v) {
        std::ostringstream os;
        os << v;
        return os.str();
    };
    // Objects holding links, tokens or keys print only their type name.
    EXPECT_EQ(text(created.url), "InviteUrl");
    EXPECT_EQ(text(created), "InvitationCreated");
    EXPECT_EQ(text(*opened), "OpenedInvitation");
    EXPECT_EQ(text(std::move(created).into_pending_entry()), "PendingInviteEntry");
    InvitationEvidence evidence{};
    evidence.bundle_version = 7;
    // Evidence prints only its bundle version.
    EXPECT_EQ(text(evidence), "InvitationEvidence(bundle_version=7)");
}

}  // namespace
}  // namespace vault_core::invitation
