#include "vault-core/src/envelope/signed.hpp"

#include <cstring>
#include <utility>

#include "vault-core/src/canon/canon.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/envelope/sealed.hpp"

namespace vault_core {
namespace {

using signed_::Bytes32;
using signed_::Id;

// Reads the fields of one payload in byte order; the first failing read
// decides the error and later reads do nothing.
class FieldReader {
public:
    FieldReader(std::span<const std::uint8_t> payload, std::string_view domain) : d_(payload) {
        if (auto h = d_.header(domain); !h) error_ = h.error();
    }

    Id id() {
        return read([](canon::Decoder& d) { return d.uuid(); });
    }
    Bytes32 bytes32() {
        return read([](canon::Decoder& d) { return d.bytes<32>(); });
    }
    std::uint16_t u16() {
        return read([](canon::Decoder& d) { return d.u16(); });
    }
    std::uint32_t u32() {
        return read([](canon::Decoder& d) { return d.u32(); });
    }
    std::uint64_t u64() {
        return read([](canon::Decoder& d) { return d.u64(); });
    }
    template <typename E>
    E enum_() {
        return read([](canon::Decoder& d) { return d.enum_<E>(); });
    }
    std::optional<Id> opt_id() {
        return read([](canon::Decoder& d) { return d.opt([](canon::Decoder& inner) { return inner.uuid(); }); });
    }
    std::vector<Id> ids() {
        return read([](canon::Decoder& d) {
            return d.arr([](canon::Decoder& inner) { return inner.uuid(); }, [](const Id& i) -> const Id& { return i; });
        });
    }
    // A length-prefixed byte string, copied out of the payload.
    std::vector<std::uint8_t> vbytes() {
        auto view = read([](canon::Decoder& d) { return d.vbytes(); });
        return {view.begin(), view.end()};
    }

    // The first error, else E_CANON_TRAILING for bytes left over.
    Status finish() const {
        if (error_) return fail(*error_);
        return d_.finish();
    }

private:
    template <typename F>
    auto read(F&& f) -> typename std::invoke_result_t<F&, canon::Decoder&>::value_type {
        using T = typename std::invoke_result_t<F&, canon::Decoder&>::value_type;
        if (error_) return T{};
        auto r = f(d_);
        if (!r) {
            error_ = r.error();
            return T{};
        }
        return std::move(*r);
    }

    canon::Decoder d_;
    std::optional<VaultError> error_;
};

template <typename R>
Result<R> finished(const FieldReader& r, R value) {
    if (auto st = r.finish(); !st) return fail(st.error());
    return value;
}

const Id& id_key(const Id& i) { return i; }

}  // namespace

Result<std::vector<std::uint8_t>> DeviceAuthorization::encode() const {
    if (cc_device_wrap.size() != sealed::kCcDeviceBytes) return fail(VaultError::EnvLength);
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).uuid(device_id).bytes(device_pk).uuid(authorizing_device_id).bytes(n_n).bytes(n_a);
    e.u64(issued_at).u64(expires_at).vbytes(cc_device_wrap);
    return e.finish();
}

Result<DeviceAuthorization> DeviceAuthorization::decode(std::span<const std::uint8_t> payload) {
    FieldReader r(payload, kDomain);
    DeviceAuthorization v{.user_id = r.id(),
                          .device_id = r.id(),
                          .device_pk = r.bytes32(),
                          .authorizing_device_id = r.id(),
                          .n_n = r.bytes32(),
                          .n_a = r.bytes32(),
                          .issued_at = r.u64(),
                          .expires_at = r.u64(),
                          .cc_device_wrap = r.vbytes()};
    auto out = finished(r, std::move(v));
    // The nested envelope's size is judged only once the record is whole.
    if (out && out->cc_device_wrap.size() != sealed::kCcDeviceBytes) return fail(VaultError::EnvLength);
    return out;
}

Result<std::vector<std::uint8_t>> DeviceRecovery::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).uuid(device_id).bytes(device_pk).uuid(auth_session_id).bytes(activation_challenge);
    e.u32(bundle_version).u32(cr_version).u64(issued_at).u64(expires_at);
    return e.finish();
}

Result<DeviceRecovery> DeviceRecovery::decode(std::span<const std::uint8_t> payload) {
    FieldReader r(payload, kDomain);
    DeviceRecovery v{.user_id = r.id(),
                     .device_id = r.id(),
                     .device_pk = r.bytes32(),
                     .auth_session_id = r.id(),
                     .activation_challenge = r.bytes32(),
                     .bundle_version = r.u32(),
                     .cr_version = r.u32(),
                     .issued_at = r.u64(),
                     .expires_at = r.u64()};
    return finished(r, std::move(v));
}

Result<std::vector<std::uint8_t>> DeviceSessionRebind::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).uuid(device_id).bytes(device_pk).uuid(old_auth_session_id).uuid(new_auth_session_id);
    e.bytes(rebind_challenge).u32(bundle_version).u64(issued_at).u64(expires_at);
    return e.finish();
}

Result<DeviceSessionRebind> DeviceSessionRebind::decode(std::span<const std::uint8_t> payload) {
    FieldReader r(payload, kDomain);
    DeviceSessionRebind v{.user_id = r.id(),
                          .device_id = r.id(),
                          .device_pk = r.bytes32(),
                          .old_auth_session_id = r.id(),
                          .new_auth_session_id = r.id(),
                          .rebind_challenge = r.bytes32(),
                          .bundle_version = r.u32(),
                          .issued_at = r.u64(),
                          .expires_at = r.u64()};
    return finished(r, std::move(v));
}

Result<std::vector<std::uint8_t>> PublicKeys::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).u32(bundle_version).bytes(ik_pub).bytes(sk_pub).u64(keys_created_at);
    return e.finish();
}

Result<PublicKeys> PublicKeys::decode(std::span<const std::uint8_t> payload) {
    FieldReader r(payload, kDomain);
    PublicKeys v{.user_id = r.id(),
                 .bundle_version = r.u32(),
                 .ik_pub = r.bytes32(),
                 .sk_pub = r.bytes32(),
                 .keys_created_at = r.u64()};
    return finished(r, std::move(v));
}

Result<std::vector<std::uint8_t>> IdentityRotation::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(user_id).u32(old_bundle_version).u32(new_bundle_version);
    e.bytes(old_ik_pub).bytes(old_sk_pub).bytes(new_ik_pub).bytes(new_sk_pub);
    e.enum_(reason).u64(rotated_at);
    return e.finish();
}

Result<IdentityRotation> IdentityRotation::decode(std::span<const std::uint8_t> payload) {
    FieldReader r(payload, kDomain);
    IdentityRotation v{.user_id = r.id(),
                       .old_bundle_version = r.u32(),
                       .new_bundle_version = r.u32(),
                       .old_ik_pub = r.bytes32(),
                       .old_sk_pub = r.bytes32(),
                       .new_ik_pub = r.bytes32(),
                       .new_sk_pub = r.bytes32(),
                       .reason = r.enum_<RotationReason>(),
                       .rotated_at = r.u64()};
    return finished(r, std::move(v));
}

Result<std::vector<std::uint8_t>> CpRotation::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(family_id).uuid(persona_id).uuid(rotated_by).u32(old_cp_version).u32(new_cp_version).enum_(mode);
    e.arr(revoked_user_ids, id_key, [](canon::Encoder& enc, const Id& i) { enc.uuid(i); });
    e.bytes(grant_set_hash).u64(rotated_at);
    return e.finish();
}

Result<CpRotation> CpRotation::decode(std::span<const std::uint8_t> payload) {
    FieldReader r(payload, kDomain);
    CpRotation v{.family_id = r.id(),
                 .persona_id = r.id(),
                 .rotated_by = r.id(),
                 .old_cp_version = r.u32(),
                 .new_cp_version = r.u32(),
                 .mode = r.enum_<RotationMode>(),
                 .revoked_user_ids = r.ids(),
                 .grant_set_hash = r.bytes32(),
                 .rotated_at = r.u64()};
    return finished(r, std::move(v));
}

Result<std::vector<std::uint8_t>> GrantRecord::encode() const {
    if (cp_grant.size() != sealed::kCpGrantBytes) return fail(VaultError::EnvLength);
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(family_id).uuid(persona_id).uuid(granter_user_id).uuid(grantee_user_id);
    e.bytes(grantee_ik_pub).bytes(grantee_sk_pub).enum_(role).u32(cp_version).u64(granted_at).vbytes(cp_grant);
    return e.finish();
}

Result<GrantRecord> GrantRecord::decode(std::span<const std::uint8_t> payload) {
    FieldReader r(payload, kDomain);
    GrantRecord v{.family_id = r.id(),
                  .persona_id = r.id(),
                  .granter_user_id = r.id(),
                  .grantee_user_id = r.id(),
                  .grantee_ik_pub = r.bytes32(),
                  .grantee_sk_pub = r.bytes32(),
                  .role = r.enum_<Role>(),
                  .cp_version = r.u32(),
                  .granted_at = r.u64(),
                  .cp_grant = r.vbytes()};
    auto out = finished(r, std::move(v));
    if (out && out->cp_grant.size() != sealed::kCpGrantBytes) return fail(VaultError::EnvLength);
    return out;
}

Result<std::vector<std::uint8_t>> InvitationProof::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(invitation_id).uuid(family_id);
    e.opt(persona_id, [](canon::Encoder& enc, const Id& i) { enc.uuid(i); });
    e.uuid(invitee_user_id).bytes(ik_pub).bytes(sk_pub).u32(bundle_version);
    return e.finish();
}

Result<InvitationProof> InvitationProof::decode(std::span<const std::uint8_t> payload) {
    FieldReader r(payload, kDomain);
    InvitationProof v{.invitation_id = r.id(),
                      .family_id = r.id(),
                      .persona_id = r.opt_id(),
                      .invitee_user_id = r.id(),
                      .ik_pub = r.bytes32(),
                      .sk_pub = r.bytes32(),
                      .bundle_version = r.u32()};
    return finished(r, std::move(v));
}

Result<std::vector<std::uint8_t>> ConsentRecord::encode() const {
    auto e = canon::Encoder::message_v1(kDomain);
    e.uuid(first_id).uuid(second_id).uuid(third_id).uuid(fourth_id).enum_(role).u16(number).u64(at);
    return e.finish();
}

Result<ConsentRecord> ConsentRecord::decode(std::span<const std::uint8_t> payload) {
    FieldReader r(payload, kDomain);
    ConsentRecord v{.first_id = r.id(),
                    .second_id = r.id(),
                    .third_id = r.id(),
                    .fourth_id = r.id(),
                    .role = r.enum_<Role>(),
                    .number = r.u16(),
                    .at = r.u64()};
    return finished(r, std::move(v));
}

}  // namespace vault_core

namespace vault_core::signed_ {
namespace {

struct TypeInfo {
    std::string_view domain;
    std::size_t trailer;
};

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
    const auto i = info(type);
    if (!i) return fail(VaultError::EnvType);
    if (trailer.size() != i->trailer) return fail(VaultError::Arg);
    if (auto st = check_payload_header(payload, i->domain); !st) return fail(st.error());
    if (static_cast<std::uint64_t>(payload.size()) > 0xFFFFFFFFull) return fail(VaultError::Arg);

    const auto p = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> out(kPrefixBytes + payload.size() + trailer.size());
    envelope::write_header(out, type);
    out[6] = static_cast<std::uint8_t>(p >> 24);
    out[7] = static_cast<std::uint8_t>(p >> 16);
    out[8] = static_cast<std::uint8_t>(p >> 8);
    out[9] = static_cast<std::uint8_t>(p);
    std::memcpy(out.data() + kPrefixBytes, payload.data(), payload.size());
    std::memcpy(out.data() + kPrefixBytes + payload.size(), trailer.data(), trailer.size());
    return out;
}

Result<ParsedRecord> parse_record(std::span<const std::uint8_t> envelope, std::uint8_t expected_type) {
    const auto i = info(expected_type);
    if (!i) return fail(VaultError::EnvType);
    if (envelope.size() < kPrefixBytes) return fail(VaultError::EnvLength);
    if (auto st = envelope::check_magic_version(envelope); !st) return fail(st.error());
    if (envelope[5] != expected_type) return fail(VaultError::EnvType);

    // In 64 bits: a forged length near 2^32 must not wrap around.
    const std::uint64_t p = (std::uint64_t{envelope[6]} << 24) | (std::uint64_t{envelope[7]} << 16) |
                            (std::uint64_t{envelope[8]} << 8) | std::uint64_t{envelope[9]};
    const std::uint64_t after_header = envelope.size() - envelope::kHeaderBytes;
    if (after_header < p + 4) return fail(VaultError::EnvLength);
    if (after_header - 4 - p != i->trailer) return fail(VaultError::EnvLength);

    const auto payload = envelope.subspan(kPrefixBytes, static_cast<std::size_t>(p));
    if (auto st = check_payload_header(payload, i->domain); !st) return fail(st.error());
    return ParsedRecord{payload, envelope.subspan(envelope.size() - i->trailer), expected_type};
}

primitives::Signature sign_message(std::span<const std::uint8_t> message, const SignKeyPair& key) {
    return key.sign(message);
}

primitives::MacTag mac_message(std::span<const std::uint8_t> message, const Key32& key) {
    return primitives::auth(key, message);
}

Status verify_signature(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature,
                        std::span<const std::uint8_t, 32> public_key) {
    if (signature.size() != 64) return fail(VaultError::SigInvalid);
    return primitives::sign_verify(message, signature.first<64>(), public_key);
}

Status verify_mac(std::span<const std::uint8_t> message, std::span<const std::uint8_t> tag, const Key32& key) {
    if (tag.size() != 32) return fail(VaultError::InvProof);
    if (!primitives::auth_verify(key, message, tag.first<32>())) return fail(VaultError::InvProof);
    return {};
}

}  // namespace vault_core::signed_
