#include "vault-core/src/envelope/sealed.hpp"

#include <cstring>

#include "vault-core/src/canon/canon.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/container.hpp"

namespace vault_core::envelope::sealed {
namespace {

std::size_t fixed_size(std::uint8_t type) {
    return type == envelope::kTypeCpGrant ? kCpGrantBytes : kCcDeviceBytes;
}

// Seals a finished plaintext (guarded, released by the caller) to `pk`.
Result<std::vector<std::uint8_t>> seal_message(std::uint8_t type, std::span<const std::uint8_t, 32> pk,
                                               Result<SecretBytes> message) {
    if (!message) return fail(message.error());
    auto box = crypto::primitives::box_seal(pk, message->span());
    if (!box) return fail(VaultError::Internal);
    auto out = assemble(type, *box);
    invariant_eq(static_cast<long long>(out.size()), static_cast<long long>(fixed_size(type)));
    return out;
}

// Steps shared by both openings: header, exact size, then the box itself.
Result<SecretBytes> open_box(std::span<const std::uint8_t> envelope, std::uint8_t type,
                             const BoxKeyPair& opener) {
    if (auto st = check_header(envelope, type); !st) return fail(st.error());
    auto plain = crypto::primitives::box_seal_open(envelope.subspan(envelope::kHeaderBytes), opener);
    if (!plain) return fail(VaultError::AeadAuth);
    return plain;
}

struct CpGrantPlain {
    CpGrantContext context;
    Key32 cp;
};

Result<CpGrantPlain> decode_cp_grant(std::span<const std::uint8_t> plain) {
    auto r = canon::Reader::message(plain, kDomainCpGrant);
    CpGrantPlain v{.context = {.persona_id = r.uuid(),
                               .grantee_user_id = r.uuid(),
                               .cp_version = r.u32(),
                               .role = r.enum_<Role>()},
                   .cp = r.key32()};
    return r.finish(std::move(v));
}

struct CcDevicePlain {
    CcDeviceContext context;
    Key32 cc;
};

Result<CcDevicePlain> decode_cc_device(std::span<const std::uint8_t> plain) {
    auto r = canon::Reader::message(plain, kDomainCcDevice);
    CcDevicePlain v{.context = {.user_id = r.uuid(), .device_id = r.uuid()}, .cc = r.key32()};
    return r.finish(std::move(v));
}

}  // namespace

std::vector<std::uint8_t> assemble(std::uint8_t type, std::span<const std::uint8_t> sealed_box) {
    std::vector<std::uint8_t> out(envelope::kHeaderBytes + sealed_box.size());
    envelope::write_header(out, type);
    if (!sealed_box.empty()) std::memcpy(out.data() + envelope::kHeaderBytes, sealed_box.data(), sealed_box.size());
    return out;
}

Status check_header(std::span<const std::uint8_t> envelope, std::uint8_t expected_type) {
    if (!envelope::is_sealed_type(expected_type)) return fail(VaultError::EnvType);
    if (envelope.size() < kMinBytes) return fail(VaultError::EnvLength);
    if (auto st = envelope::check_magic_version(envelope); !st) return st;
    if (envelope[5] != expected_type) return fail(VaultError::EnvType);
    if (envelope.size() != fixed_size(expected_type)) return fail(VaultError::EnvLength);
    return {};
}

Result<std::vector<std::uint8_t>> seal_cp_grant(std::span<const std::uint8_t, 32> grantee_ik_pub,
                                                const CpGrantContext& context, const Key32& cp) {
    auto e = canon::Encoder::message_v1(kDomainCpGrant);
    e.uuid(context.persona_id).uuid(context.grantee_user_id).u32(context.cp_version).enum_(context.role);
    e.bytes(cp.as_array());
    return seal_message(envelope::kTypeCpGrant, grantee_ik_pub, e.finish_secret());
}

Result<Key32> open_cp_grant(std::span<const std::uint8_t> envelope, const BoxKeyPair& opener,
                            const CpGrantContext& expected) {
    auto plain = open_box(envelope, envelope::kTypeCpGrant, opener);
    if (!plain) return fail(plain.error());
    // One error for every defect, so the grantee cannot tell which field
    // was off.
    auto decoded = decode_cp_grant(plain->span());
    if (!decoded) return fail(VaultError::GrantContext);
    if (decoded->context != expected) return fail(VaultError::GrantContext);
    return std::move(decoded->cp);
}

Result<std::vector<std::uint8_t>> seal_cc_device(std::span<const std::uint8_t, 32> device_pk,
                                                 const CcDeviceContext& context, const Key32& cc) {
    auto e = canon::Encoder::message_v1(kDomainCcDevice);
    e.uuid(context.user_id).uuid(context.device_id).bytes(cc.as_array());
    return seal_message(envelope::kTypeCcDevice, device_pk, e.finish_secret());
}

Result<Key32> open_cc_device(std::span<const std::uint8_t> envelope, const BoxKeyPair& opener,
                             const CcDeviceContext& expected) {
    auto plain = open_box(envelope, envelope::kTypeCcDevice, opener);
    if (!plain) return fail(plain.error());
    auto decoded = decode_cc_device(plain->span());
    if (!decoded) return fail(decoded.error());
    if (decoded->context != expected) return fail(VaultError::DevauthContext);
    return std::move(decoded->cc);
}

}  // namespace vault_core::envelope::sealed
