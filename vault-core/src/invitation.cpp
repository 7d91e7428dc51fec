#include "vault-core/src/invitation.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/canon/canon.hpp"
#include "vault-core/src/canon/text.hpp"
#include "vault-core/src/crypto/ffi.hpp"
#include "vault-core/src/crypto/random.hpp"
#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/signed.hpp"

namespace vault_core::invitation {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '.';
}

// Writes pieces of the link one after the other into its guarded buffer.
class LinkWriter {
public:
    // The writer writes into the buffer's own bytes and never reallocates. The buffer must outlive
    // the writer.
    explicit LinkWriter(SecretBytes& text) : out_(reinterpret_cast<char*>(text.data())), size_(text.size()) {}

    void put(std::string_view piece) {
        // pos_ never exceeds size_, so size_ - pos_ cannot wrap. A piece that does not fit stops
        // as an invariant failure instead of writing past the end.
        if (piece.size() > size_ - pos_) invariant_failure("invitation link longer than its buffer");
        std::memcpy(out_ + pos_, piece.data(), piece.size());
        pos_ += piece.size();
    }
    void put_b64(std::span<const std::uint8_t, 16> bytes) {
        if (kB64Chars > size_ - pos_) invariant_failure("invitation link longer than its buffer");
        b64url_encode_into(std::span<char, kB64Chars>(out_ + pos_, kB64Chars), bytes);
        pos_ += kB64Chars;
    }
    std::size_t written() const { return pos_; }

private:
    char* out_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

Id to_id(IdView id) {
    Id out;
    std::copy(id.begin(), id.end(), out.begin());
    return out;
}

// One entry of the sealed list, read in its field order.
PendingInviteEntry read_entry(canon::Reader& r) {
    const Id id = r.uuid();
    Key32 k_i = r.key32();
    const Id family = r.uuid();
    const auto persona = r.opt([](canon::Reader& inner) { return inner.uuid(); });
    const Role role = r.enum_<Role>();
    const std::uint64_t expires = r.u64();
    return PendingInviteEntry{id, family, std::move(k_i), expires, role, persona};
}

}  // namespace

void b64url_encode_into(std::span<char, kB64Chars> out, std::span<const std::uint8_t, 16> bytes) {
    // The sizes are fixed, so the codec cannot refuse them.
    invariant_eq(crypto::ffi::base64url_encode(out, bytes).has_value(), true);
}

// The host may hold only ASCII letters, digits, '-' and '.', with an optional port. Examples:
// "host:8443" passes; "host:" fails on the empty port; "host:70000" has five digits but a value
// above 65535. The five-digit cap keeps the sum well inside uint32.
bool is_link_domain(std::string_view domain) {
    const auto colon = domain.find(':');
    const std::string_view host = domain.substr(0, colon);
    if (host.empty() || !std::ranges::all_of(host, is_host_char)) return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view port = domain.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, is_ascii_digit)) return false;
    std::uint32_t value = 0;
    for (const char c : port) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    return value <= 65535;
}

// Every piece create writes is ASCII, so a failed check means broken state and yields Internal.
// The view points into the guarded buffer and is valid only while this InviteUrl lives.
Result<std::string_view> InviteUrl::handoff_str() const {
    const std::string_view text(reinterpret_cast<const char*>(text_.data()), text_.size());
    if (!canon::is_valid_utf8(text)) return fail(VaultError::Internal);
    return text;
}

PendingInviteEntry InvitationCreated::into_pending_entry() && {
    // The link carries I; it goes now, wiped with its guarded buffer.
    const InviteUrl gone = std::move(url);
    return PendingInviteEntry{invitation_id, family_id, std::move(k_i), expires_at, role, persona_id};
}

Result<InvitationCreated> create(IdView family_id, std::optional<Id> persona_id, Role role,
                                 std::string_view app_link_domain, std::uint64_t now) {
    if (!is_link_domain(app_link_domain)) return fail(VaultError::Arg);
    // This keeps expires_at = now + kLifetimeSeconds from wrapping.
    if (now > std::numeric_limits<std::uint64_t>::max() - kLifetimeSeconds) return fail(VaultError::Arg);

    const Id invitation_id = crypto::random::uuid_v4();
    const auto secret = SecretArray<16>::from_slice(SecretBytes::random(16).span());
    if (!secret) return fail(secret.error());
    auto t_i = derive::invite_token(invitation_id, secret->span());
    if (!t_i) return fail(t_i.error());
    auto k_i = derive::invite_mac_key(invitation_id, secret->span());
    if (!k_i) return fail(k_i.error());
    // Only the token's hash leaves in the result. The token itself can be derived again from the
    // id and I.
    const Bytes32 hash = derive::invite_token_hash(invitation_id, *t_i);

    // The link is written straight into guarded memory: its length is known
    // and it carries I.
    auto text = SecretBytes::zeroed(kUrlFixedChars + app_link_domain.size());
    LinkWriter w(text);
    w.put("https://");
    w.put(app_link_domain);
    w.put("/i/");
    w.put_b64(invitation_id);
    w.put("#1.");
    w.put_b64(secret->as_array());
    invariant_eq(static_cast<long long>(w.written()), static_cast<long long>(text.size()));

    return InvitationCreated{
        .token_hash = hash,
        .url = InviteUrl(std::move(text)),
        .invitation_id = invitation_id,
        .family_id = to_id(family_id),
        .k_i = std::move(*k_i),
        .expires_at = now + kLifetimeSeconds,
        .role = role,
        .persona_id = persona_id,
    };
}

// The token is wrapped as a Key32 so the same derivation as in create applies. A presented token
// equal to the original therefore gives the stored hash.
Bytes32 token_hash(IdView invitation_id, std::span<const std::uint8_t, 32> token) {
    auto key = Key32::from_slice(token);
    // A 32-byte span always makes a Key32.
    invariant_eq(key.has_value(), true);
    return derive::invite_token_hash(invitation_id, *key);
}

Result<PendingInvites> PendingInvites::open(std::span<const std::uint8_t> envelope, const Key32& k_local,
                                            IdView user_id, IdView device_id) {
    // The AAD binds the envelope to this user, this device and the local-state kind, so an
    // envelope made for another device or kind does not open.
    auto plain = envelope::aead::open(envelope, k_local, Aad::LocalState{user_id, device_id, kLocalStateKind});
    if (!plain) return fail(plain.error());
    canon::Reader r(plain->span());
    // The reader reserves at most 256 entries however large the count, and
    // refuses ids that do not strictly increase. Entries read before an
    // error are dropped, which wipes their keys.
    auto entries = r.arr(read_entry, [](const PendingInviteEntry& e) { return e.invitation_id; });
    return r.finish(PendingInvites(std::move(entries)));
}

// The order of fields written here must stay the order read_entry reads.
Result<std::vector<std::uint8_t>> PendingInvites::seal(const Key32& k_local, IdView user_id,
                                                       IdView device_id) const {
    // The writer checks the count and the order before it writes anything;
    // the plaintext holds every K_I, so it comes back in guarded memory.
    auto plain = canon::Encoder::message_raw()
                     .arr(
                         entries_, [](const PendingInviteEntry& e) { return e.invitation_id; },
                         [](canon::Encoder& enc, const PendingInviteEntry& e) {
                             enc.bytes(e.invitation_id)
                                 .bytes(e.k_i.as_array())
                                 .bytes(e.family_id)
                                 .opt(e.persona_id, [](canon::Encoder& inner, const Id& p) { inner.bytes(p); })
                                 .enum_(e.role)
                                 .u64(e.expires_at);
                         })
                     .finish_secret();
    if (!plain) return fail(plain.error());
    return envelope::aead::seal(k_local, plain->span(), Aad::LocalState{user_id, device_id, kLocalStateKind});
}

// Relies on entries_ staying sorted by id: open refuses ids that do not increase, and insert
// places each entry at its lower bound. Example: with ids A < C, inserting B lands before C.
std::vector<PendingInviteEntry>::const_iterator PendingInvites::lower_bound(IdView id) const {
    const Id key = to_id(id);
    return std::ranges::lower_bound(entries_, key, std::less<>{}, &PendingInviteEntry::invitation_id);
}

const PendingInviteEntry* PendingInvites::find(IdView invitation_id) const {
    const auto it = lower_bound(invitation_id);
    if (it == entries_.end() || it->invitation_id != to_id(invitation_id)) return nullptr;
    return &*it;
}

Status PendingInvites::insert(PendingInviteEntry entry) {
    const auto it = lower_bound(entry.invitation_id);
    // On refusal `entry` is released here, which wipes its K_I.
    if (it != entries_.end() && it->invitation_id == entry.invitation_id) return fail(VaultError::Arg);
    entries_.insert(it, std::move(entry));
    return {};
}

Status PendingInvites::remove(IdView invitation_id) {
    const auto it = lower_bound(invitation_id);
    // Removing an id that is not in the list is the same E_INV_NO_LOCAL_KEY that verify_proof
    // gives.
    if (it == entries_.end() || it->invitation_id != to_id(invitation_id)) return fail(VaultError::InvNoLocalKey);
    entries_.erase(it);
    return {};
}

std::string PendingInvites::debug() const { return "PendingInvites(len=" + std::to_string(entries_.size()) + ")"; }

std::string InvitationEvidence::debug() const {
    return "InvitationEvidence(bundle_version=" + std::to_string(bundle_version) + ")";
}

// The offered family, persona and role must match the local entry exactly. The proof is then
// rebuilt from local and verified data, so only the MAC comes from the invitee.
Result<InvitationEvidence> verify_proof(const AcceptedInvitation& accepted, const PendingInvites& pending,
                                        const PublicKeysRecord& invitee_keys,
                                        std::span<const RotationRecord> invitee_rotations) {
    const PendingInviteEntry* entry = pending.find(accepted.invitation_id);
    if (entry == nullptr) return fail(VaultError::InvNoLocalKey);
    auto current = invitee_keys.verify(accepted.invitee_user_id);
    if (!current) return fail(current.error());
    if (accepted.family_id != entry->family_id || accepted.persona_id != entry->persona_id ||
        accepted.role_offered != entry->role) {
        return fail(VaultError::InvProof);
    }

    // The keys the invitee held when it made the proof.
    Bytes32 ik_pub = current->ik_pub;
    Bytes32 sk_pub = current->sk_pub;
    // A proof made with a version newer than the verified keys is refused. A proof at the current
    // version uses the current keys unchanged.
    if (accepted.proof_bundle_version > current->bundle_version) return fail(VaultError::InvProof);
    if (accepted.proof_bundle_version < current->bundle_version) {
        const auto chain = IdentityChain::verify(invitee_rotations, *current);
        if (!chain) return fail(VaultError::InvProof);
        const auto rotations = chain->rotations();
        // Looks for the rotation that left the proof's version. Example: current 3 and proof 1,
        // with rotations 1→2 and 2→3, finds 1→2; its old keys are the version-1 keys the proof was
        // made with.
        const auto from = std::ranges::find(rotations, accepted.proof_bundle_version,
                                            [](const RotationRecord& r) { return r.payload.old_bundle_version; });
        if (from == rotations.end()) return fail(VaultError::InvProof);
        // After a compromise the old keys may be in other hands: a proof
        // made with them proves nothing.
        const bool all_routine = std::all_of(from, rotations.end(), [](const RotationRecord& r) {
            return r.payload.reason == RotationReason::Routine;
        });
        if (!all_routine) return fail(VaultError::InvProof);
        ik_pub = from->payload.old_ik_pub;
        sk_pub = from->payload.old_sk_pub;
    }

    // The fields must match those prove fills, or the MAC cannot match.
    const InvitationProof proof{
        .invitation_id = accepted.invitation_id,
        .family_id = accepted.family_id,
        .persona_id = accepted.persona_id,
        .invitee_user_id = accepted.invitee_user_id,
        .ik_pub = ik_pub,
        .sk_pub = sk_pub,
        .bundle_version = accepted.proof_bundle_version,
    };
    const auto payload = proof.encode();
    if (!payload) return fail(payload.error());
    if (auto mac = envelope::signed_::verify_mac(*payload, accepted.proof_mac, entry->k_i); !mac) return fail(mac.error());

    // The evidence carries the invitee's current keys, not the proof's keys. Role and persona come
    // from the local entry, not from the invitee's claim.
    return InvitationEvidence{
        .invitee_user_id = current->user_id,
        .ik_pub = current->ik_pub,
        .sk_pub = current->sk_pub,
        .fingerprint = current->fingerprint,
        .bundle_version = current->bundle_version,
        .invitation_id = accepted.invitation_id,
        .family_id = accepted.family_id,
        .role = entry->role,
        .persona_id = entry->persona_id,
    };
}

// The token is copied out of guarded memory into a plain Bytes32 so it can be sent.
Result<Bytes32> OpenedInvitation::token() const {
    auto t_i = derive::invite_token(invitation_id_, secret_.span());
    if (!t_i) return fail(t_i.error());
    Bytes32 out;
    std::ranges::copy(t_i->as_array(), out.begin());
    return out;
}

// The proof carries the invitee's current identity. verify_proof accepts it later only if every
// rotation after that version is routine.
Result<InvitationAcceptanceMaterial> OpenedInvitation::prove(IdView family_id, std::optional<Id> persona_id,
                                                             const VerifiedIdentity& own) const {
    const InvitationProof proof{
        .invitation_id = invitation_id_,
        .family_id = to_id(family_id),
        .persona_id = persona_id,
        .invitee_user_id = own.user_id,
        .ik_pub = own.ik_pub,
        .sk_pub = own.sk_pub,
        .bundle_version = own.bundle_version,
    };
    auto payload = proof.encode();
    if (!payload) return fail(payload.error());
    Bytes32 mac;
    {
        auto k_i = derive::invite_mac_key(invitation_id_, secret_.span());
        if (!k_i) return fail(k_i.error());
        mac = envelope::signed_::mac_message(*payload, *k_i);
    }
    auto token_bytes = token();
    if (!token_bytes) return fail(token_bytes.error());
    return InvitationAcceptanceMaterial{std::move(*payload), invitation_id_, *token_bytes, mac, own.bundle_version};
}

// The record type comes from InvitationProof, with the MAC in place of a signature.
Result<std::vector<std::uint8_t>> InvitationAcceptanceMaterial::envelope() const {
    return envelope::signed_::encode_record(InvitationProof::kType, payload, mac);
}

void OpenedInvitation::consume() && {
    const SecretArray<16> gone = std::move(secret_);
}

Result<OpenedInvitation> open_link(std::string_view id_text, std::string_view fragment) {
    if (id_text.size() != kB64Chars) return fail(VaultError::InvFormat);
    Id id{};
    if (!crypto::ffi::base64url_decode(id, id_text)) return fail(VaultError::InvFormat);
    // Requires the UUID version nibble 4 and the variant bits 10, the form uuid_v4 gives in
    // create.
    if ((id[6] >> 4) != 4 || (id[8] & 0xC0) != 0x80) return fail(VaultError::InvFormat);

    // The fragment may come with or without its leading '#'.
    if (fragment.starts_with('#')) fragment.remove_prefix(1);
    if (fragment.size() < 2 || !fragment.starts_with("1.")) return fail(VaultError::InvFormat);
    if (fragment.size() != 2 + kB64Chars) return fail(VaultError::InvFormat);
    // Decoded straight into guarded memory: no stack copy of I to wipe.
    auto secret = SecretBytes::zeroed(16);
    // Decoding fails on any character outside the base64url alphabet.
    if (!crypto::ffi::base64url_decode(secret.mut_span(), fragment.substr(2))) return fail(VaultError::InvFormat);
    auto link_secret = SecretArray<16>::from_slice(secret.span());
    if (!link_secret) return fail(link_secret.error());
    return OpenedInvitation(std::move(*link_secret), id);
}

std::ostream& operator<<(std::ostream& os, const InviteUrl& v) { return os << v.debug(); }
std::ostream& operator<<(std::ostream& os, const InvitationCreated& v) { return os << v.debug(); }
std::ostream& operator<<(std::ostream& os, const PendingInviteEntry& v) { return os << v.debug(); }
std::ostream& operator<<(std::ostream& os, const PendingInvites& v) { return os << v.debug(); }
std::ostream& operator<<(std::ostream& os, const InvitationEvidence& v) { return os << v.debug(); }
std::ostream& operator<<(std::ostream& os, const OpenedInvitation& v) { return os << v.debug(); }
// Only the type name is printed, so the token and the MAC stay out of logs.
std::ostream& operator<<(std::ostream& os, const InvitationAcceptanceMaterial&) {
    return os << "InvitationAcceptanceMaterial";
}

}  // namespace vault_core::invitation
