/*
 * Gives each signed-record payload a canonical codec and frames payloads into envelopes with a
 * trailer. Each encode writes its fields through a domain-tagged canonical encoder, and the
 * matching decode must read them back in the same order. encode_record and parse_record take from
 * the per-type table in info the domain a payload must open with and the exact trailer length. A
 * payload built by an encode method can therefore be framed, and a parsed envelope yields the
 * payload view a decode method consumes. Signing and MAC helpers produce and check trailer bytes,
 * while parse_record leaves that check to the caller.
 */
#include "vault-core/src/envelope/signed.hpp"

#include <cstring>
#include <utility>

#include "vault-core/src/canon/canon.hpp"
#include "vault-core/src/envelope/container.hpp"
#include "vault-core/src/envelope/sealed.hpp"

namespace vault_core {
namespace {

// Each revoked id serves as its own key in CpRotation's arr calls. read_id reads one element, both
// for that array and for InvitationProof's optional persona id.
const Id& id_key(const Id& i) { return i; }
Id read_id(canon::Reader& r) { return r.uuid(); }

}  // namespace

Result<std::vector<std::uint8_t>> DeviceAuthorization::encode() const {
    // The nested envelope must be exactly 139 bytes before anything is encoded, so a record with a
    // wrong-size wrap is never produced; the envelope itself is not opened.
    if (cc_device_wrap.size() != envelope::sealed::kCcDeviceBytes) return fail(VaultError::EnvLength);
    // The field order below is the wire order, and decode reads the same sequence, so changing the
    // order on only one side breaks the round trip.
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).uuid(device_id).bytes(device_pk).uuid(authorizing_device_id).bytes(n_n).bytes(n_a);
    e.u64(issued_at).u64(expires_at).vbytes(cc_device_wrap);
    return e.finish();
}

Result<DeviceAuthorization> DeviceAuthorization::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    // Initializers in a braced list are evaluated left to right, so the reads happen in field
    // order. No single read is checked here; r.finish decides whether v or an error comes back.
    DeviceAuthorization v{.user_id = r.uuid(),
                          .device_id = r.uuid(),
                          .device_pk = r.bytes<32>(),
                          .authorizing_device_id = r.uuid(),
                          .n_n = r.bytes<32>(),
                          .n_a = r.bytes<32>(),
                          .issued_at = r.u64(),
                          .expires_at = r.u64(),
                          .cc_device_wrap = r.vbytes_copy()};
    auto out = r.finish(std::move(v));
    // The nested envelope's size is judged only once the record is whole.
    if (out && out->cc_device_wrap.size() != envelope::sealed::kCcDeviceBytes) return fail(VaultError::EnvLength);
    return out;
}

Result<std::vector<std::uint8_t>> DeviceRecovery::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).uuid(device_id).bytes(device_pk).uuid(auth_session_id).bytes(activation_challenge);
    e.u32(bundle_version).u32(cr_version).u64(issued_at).u64(expires_at);
    return e.finish();
}

Result<DeviceRecovery> DeviceRecovery::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    DeviceRecovery v{.user_id = r.uuid(),
                     .device_id = r.uuid(),
                     .device_pk = r.bytes<32>(),
                     .auth_session_id = r.uuid(),
                     .activation_challenge = r.bytes<32>(),
                     .bundle_version = r.u32(),
                     .cr_version = r.u32(),
                     .issued_at = r.u64(),
                     .expires_at = r.u64()};
    return r.finish(std::move(v));
}

Result<std::vector<std::uint8_t>> DeviceSessionRebind::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).uuid(device_id).bytes(device_pk).uuid(old_auth_session_id).uuid(new_auth_session_id);
    e.bytes(rebind_challenge).u32(bundle_version).u64(issued_at).u64(expires_at);
    return e.finish();
}

Result<DeviceSessionRebind> DeviceSessionRebind::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    DeviceSessionRebind v{.user_id = r.uuid(),
                          .device_id = r.uuid(),
                          .device_pk = r.bytes<32>(),
                          .old_auth_session_id = r.uuid(),
                          .new_auth_session_id = r.uuid(),
                          .rebind_challenge = r.bytes<32>(),
                          .bundle_version = r.u32(),
                          .issued_at = r.u64(),
                          .expires_at = r.u64()};
    return r.finish(std::move(v));
}

Result<std::vector<std::uint8_t>> PublicKeys::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).u32(bundle_version).bytes(ik_pub).bytes(sk_pub).u64(keys_created_at);
    return e.finish();
}

Result<PublicKeys> PublicKeys::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    PublicKeys v{.user_id = r.uuid(),
                 .bundle_version = r.u32(),
                 .ik_pub = r.bytes<32>(),
                 .sk_pub = r.bytes<32>(),
                 .keys_created_at = r.u64()};
    return r.finish(std::move(v));
}

Result<std::vector<std::uint8_t>> IdentityRotation::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).u32(old_bundle_version).u32(new_bundle_version);
    e.bytes(old_ik_pub).bytes(old_sk_pub).bytes(new_ik_pub).bytes(new_sk_pub);
    e.enum_(reason).u64(rotated_at);
    return e.finish();
}

Result<IdentityRotation> IdentityRotation::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    IdentityRotation v{.user_id = r.uuid(),
                       .old_bundle_version = r.u32(),
                       .new_bundle_version = r.u32(),
                       .old_ik_pub = r.bytes<32>(),
                       .old_sk_pub = r.bytes<32>(),
                       .new_ik_pub = r.bytes<32>(),
                       .new_sk_pub = r.bytes<32>(),
                       .reason = r.enum_<RotationReason>(),
                       .rotated_at = r.u64()};
    return r.finish(std::move(v));
}

Result<std::vector<std::uint8_t>> CpRotation::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(family_id).uuid(persona_id).uuid(rotated_by).u32(old_cp_version).u32(new_cp_version).enum_(mode);
    // Only the array can produce the E_CANON_ORDER and E_ARG outcomes documented for encode; they
    // surface through e.finish().
    e.arr(revoked_user_ids, id_key, [](canon::Encoder& enc, const Id& i) { enc.uuid(i); });
    e.bytes(grant_set_hash).u64(rotated_at);
    return e.finish();
}

Result<CpRotation> CpRotation::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    CpRotation v{.family_id = r.uuid(),
                 .persona_id = r.uuid(),
                 .rotated_by = r.uuid(),
                 .old_cp_version = r.u32(),
                 .new_cp_version = r.u32(),
                 .mode = r.enum_<RotationMode>(),
                 .revoked_user_ids = r.arr(read_id, id_key),
                 .grant_set_hash = r.bytes<32>(),
                 .rotated_at = r.u64()};
    return r.finish(std::move(v));
}

Result<std::vector<std::uint8_t>> GrantRecord::encode() const {
    // The 143-byte size of the sealed grant is enforced before encoding, as in
    // DeviceAuthorization.
    if (cp_grant.size() != envelope::sealed::kCpGrantBytes) return fail(VaultError::EnvLength);
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(family_id).uuid(persona_id).uuid(granter_user_id).uuid(grantee_user_id);
    e.bytes(grantee_ik_pub).bytes(grantee_sk_pub).enum_(role).u32(cp_version).u64(granted_at).vbytes(cp_grant);
    return e.finish();
}

Result<GrantRecord> GrantRecord::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    GrantRecord v{.family_id = r.uuid(),
                  .persona_id = r.uuid(),
                  .granter_user_id = r.uuid(),
                  .grantee_user_id = r.uuid(),
                  .grantee_ik_pub = r.bytes<32>(),
                  .grantee_sk_pub = r.bytes<32>(),
                  .role = r.enum_<Role>(),
                  .cp_version = r.u32(),
                  .granted_at = r.u64(),
                  .cp_grant = r.vbytes_copy()};
    auto out = r.finish(std::move(v));
    // The size check runs only after finish has succeeded, so a canonical decode error takes
    // precedence over EnvLength.
    if (out && out->cp_grant.size() != envelope::sealed::kCpGrantBytes) return fail(VaultError::EnvLength);
    return out;
}

Result<std::vector<std::uint8_t>> InvitationProof::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(invitation_id).uuid(family_id);
    // persona_id may be absent; decode reads it back with r.opt(read_id) at the same position.
    e.opt(persona_id, [](canon::Encoder& enc, const Id& i) { enc.uuid(i); });
    e.uuid(invitee_user_id).bytes(ik_pub).bytes(sk_pub).u32(bundle_version);
    return e.finish();
}

Result<InvitationProof> InvitationProof::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    InvitationProof v{.invitation_id = r.uuid(),
                      .family_id = r.uuid(),
                      .persona_id = r.opt(read_id),
                      .invitee_user_id = r.uuid(),
                      .ik_pub = r.bytes<32>(),
                      .sk_pub = r.bytes<32>(),
                      .bundle_version = r.u32()};
    return r.finish(std::move(v));
}

Result<std::vector<std::uint8_t>> ConsentRecord::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(first_id).uuid(second_id).uuid(third_id).uuid(fourth_id).enum_(role).u16(number).u64(at);
    return e.finish();
}

Result<ConsentRecord> ConsentRecord::decode(std::span<const std::uint8_t> payload) {
    auto r = canon::Reader::message(payload, kDomain);
    ConsentRecord v{.first_id = r.uuid(),
                    .second_id = r.uuid(),
                    .third_id = r.uuid(),
                    .fourth_id = r.uuid(),
                    .role = r.enum_<Role>(),
                    .number = r.u16(),
                    .at = r.u64()};
    return r.finish(std::move(v));
}

}  // namespace vault_core

namespace vault_core::envelope::signed_ {
namespace {

// Per signed type: the domain its payload must open with and the exact trailer length in bytes.
struct TypeInfo {
    std::string_view domain;
    std::size_t trailer;
};

// Trailers are 32 bytes for the MAC-tagged invitation proof and 128 for the identity rotation,
// which is signed by both the old and the new key. Every other listed type has a 64-byte trailer.
// Any other byte, the sealed types 4 and 5 included, gives nullopt.
std::optional<TypeInfo> info(std::uint8_t type) {
    switch (type) {
        case InvitationProof::kType:
            return TypeInfo{InvitationProof::kDomain, 32};
        case DeviceAuthorization::kType:
            return TypeInfo{DeviceAuthorization::kDomain, 64};
        case IdentityRotation::kType:
            return TypeInfo{IdentityRotation::kDomain, 128};
        case ConsentRecord::kType:
            return TypeInfo{ConsentRecord::kDomain, 64};
        case CpRotation::kType:
            return TypeInfo{CpRotation::kDomain, 64};
        case PublicKeys::kType:
            return TypeInfo{PublicKeys::kDomain, 64};
        case GrantRecord::kType:
            return TypeInfo{GrantRecord::kDomain, 64};
        case DeviceRecovery::kType:
            return TypeInfo{DeviceRecovery::kDomain, 64};
        case DeviceSessionRebind::kType:
            return TypeInfo{DeviceSessionRebind::kDomain, 64};
        default:
            return std::nullopt;
    }
}

// The payload must open with the type's domain and version 1.
Status check_payload_header(std::span<const std::uint8_t> payload, std::string_view domain) {
    // Only the header is decoded; the fields are left for the type's own decode.
    canon::Decoder d(payload);
    if (auto h = d.header(domain); !h) return fail(h.error());
    return {};
}

}  // namespace

std::optional<std::size_t> trailer_bytes(std::uint8_t type) {
    auto i = info(type);
    if (!i) return std::nullopt;
    return i->trailer;
}

std::optional<std::string_view> domain_of(std::uint8_t type) {
    auto i = info(type);
    if (!i) return std::nullopt;
    return i->domain;
}

Result<std::vector<std::uint8_t>> encode_record(std::uint8_t type, std::span<const std::uint8_t> payload,
                                                std::span<const std::uint8_t> trailer) {
    // Checks run in order: type, trailer length, payload header. The first failure is returned,
    // and nothing is allocated before all of them pass.
    const auto i = info(type);
    if (!i) return fail(VaultError::EnvType);
    if (trailer.size() != i->trailer) return fail(VaultError::Arg);
    if (auto st = check_payload_header(payload, i->domain); !st) return fail(st.error());
    // The payload with its 32-bit length is a canonical byte string, which
    // refuses 2^32 bytes or more with E_ARG.
    auto framed = canon::Encoder::message_raw().vbytes(payload).finish();
    if (!framed) return fail(framed.error());
    // Example: a 300-byte payload with a 64-byte trailer gives framed = 304 bytes and out = 6 +
    // 304 + 64 = 374 bytes.
    std::vector<std::uint8_t> out(envelope::kHeaderBytes + framed->size() + trailer.size());
    envelope::write_header(out, type);
    std::memcpy(out.data() + envelope::kHeaderBytes, framed->data(), framed->size());
    // kPrefixBytes + payload.size() equals kHeaderBytes + framed->size(), so the trailer starts
    // right after the payload, at offset 310 in the example above.
    std::memcpy(out.data() + kPrefixBytes + payload.size(), trailer.data(), trailer.size());
    return out;
}

Result<ParsedRecord> parse_record(std::span<const std::uint8_t> envelope, std::uint8_t expected_type) {
    // The expected type is looked up first, so an unknown type fails with EnvType before the
    // envelope is inspected.
    const auto i = info(expected_type);
    if (!i) return fail(VaultError::EnvType);
    // The header and the length word must both be present before either is read.
    if (envelope.size() < kPrefixBytes) return fail(VaultError::EnvLength);
    if (auto st = envelope::check_magic_version(envelope); !st) return fail(st.error());
    // The type is the last header byte, at index 5.
    if (envelope[5] != expected_type) return fail(VaultError::EnvType);

    // In 64 bits: a forged length near 2^32 must not wrap around. The
    // prefix is whole, so the read cannot fail.
    canon::Reader length(envelope.subspan(envelope::kHeaderBytes, 4));
    const std::uint64_t p = length.u32();
    const std::uint64_t after_header = envelope.size() - envelope::kHeaderBytes;
    // Example: 374 bytes with p = 300 leave after_header = 368, at least 304, and 368 - 4 - 300 =
    // 64, the signature trailer; one byte more or fewer fails. A forged p = 0xFFFFFFFF would need
    // 2^32 + 3 bytes and is refused.
    if (after_header < p + 4) return fail(VaultError::EnvLength);
    if (after_header - 4 - p != i->trailer) return fail(VaultError::EnvLength);

    // The cast cannot truncate, because p is at most after_header, which came from a size_t.
    const auto payload = envelope.subspan(kPrefixBytes, static_cast<std::size_t>(p));
    if (auto st = check_payload_header(payload, i->domain); !st) return fail(st.error());
    // The returned spans alias the caller's envelope and stay valid only while it lives.
    return ParsedRecord{payload, envelope.subspan(envelope.size() - i->trailer), expected_type};
}

// Thin wrappers, so trailers are made with the same primitives that verify_signature and
// verify_mac check against.
crypto::primitives::Signature sign_message(std::span<const std::uint8_t> message, const SignKeyPair& key) {
    return key.sign(message);
}

crypto::primitives::MacTag mac_message(std::span<const std::uint8_t> message, const Key32& key) {
    return crypto::primitives::auth(key, message);
}

Status verify_signature(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                        std::span<const std::uint8_t, 32> public_key) {
    // The size is checked first because first<64>() on a shorter span is undefined behaviour.
    if (signature.size() != 64) return fail(VaultError::SigInvalid);
    return crypto::primitives::sign_verify(message, signature.first<64>(), public_key);
}

Status verify_mac(std::span<const std::uint8_t> message, std::span<const std::uint8_t> tag, const Key32& key) {
    // Wrong length and a failed comparison give the same error, so a caller cannot tell them
    // apart.
    if (tag.size() != 32) return fail(VaultError::InvProof);
    if (!crypto::primitives::auth_verify(key, message, tag.first<32>())) return fail(VaultError::InvProof);
    return {};
}

}  // namespace vault_core::envelope::signed_
