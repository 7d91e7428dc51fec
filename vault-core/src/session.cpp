/*
 * Implements the unlocked session: CC, the K_local derived from it, the identity key pairs, TOFU
 * pins, watermarks, the bundle and recovery key versions, and persona keys kept sorted by persona
 * id. `open` checks the own pin and raises the own watermarks before building a session. Grant
 * acceptance has two steps. `prepare_grant` works on a copy of the pins and only collects
 * watermark raises. `PreparedGrantAcceptance::commit` applies them later, after checking it is the
 * same user and bundle version. `adopt_identity` and `set_cr_version` run every watermark check
 * before changing any state. The `sign_*` methods produce records signed with the identity signing
 * key.
 */
#include "vault-core/src/session.hpp"

#include <algorithm>
#include <ostream>
#include <utility>

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/derive.hpp"
#include "vault-core/src/envelope/signed.hpp"

namespace vault_core {
namespace {

// Copies the viewed bytes into a fixed `Id` value the session owns.
Id copy_id(IdView id) {
    Id out{};
    std::copy(id.begin(), id.end(), out.begin());
    return out;
}

std::array<std::uint8_t, 32> copy_32(std::span<const std::uint8_t, 32> bytes) {
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The strict ordering `cps_` is sorted by, a byte-wise lexicographic order on persona id, used for
// every `lower_bound`.
bool id_less(const SessionCp& entry, IdView id) {
    return std::lexicographical_compare(entry.persona_id.begin(), entry.persona_id.end(), id.begin(), id.end());
}

// Applied after `lower_bound` to tell an exact hit from the insertion point of a missing id.
bool same_id(IdView a, IdView b) { return std::equal(a.begin(), a.end(), b.begin()); }

// The own user's two counters against the watermarks, in one row.
Result<std::vector<PreparedWatermarkUpdate>> check_own_versions(const Watermarks& watermarks, IdView user_id,
                                                                std::uint32_t bundle_version,
                                                                std::uint32_t cr_version) {
    // Both own counters go through one `check_row`, so either failing refuses the pair. The
    // returned raises are not yet applied.
    const WatermarkObject object{WatermarkKind::User, copy_id(user_id)};
    const Watermarks::CounterValue pairs[] = {{Counter::BundleVersion, bundle_version},
                                              {Counter::CrVersion, cr_version}};
    return watermarks.check_row(object, pairs);
}

// The payload signed with `sk` and wrapped as a signed record of its type.
template <typename Payload>
Result<std::vector<std::uint8_t>> sign_record(const Payload& payload, const SignKeyPair& sk) {
    // The signature covers the encoded payload, and the record carries `Payload::kType` next to
    // it.
    auto message = payload.encode();
    if (!message) return fail(message.error());
    const auto sig = envelope::signed_::sign_message(*message, sk);
    return envelope::signed_::encode_record(Payload::kType, *message, sig);
}

}  // namespace

std::string SessionCp::debug() const { return "SessionCp(cp_version=" + std::to_string(cp_version) + ")"; }

std::ostream& operator<<(std::ostream& os, const SessionCp& cp) { return os << cp.debug(); }

// Takes every holder by value and moves it in; the ids are copied into owned arrays.
CoreSession::CoreSession(TofuPins pins, Key32 cc, BoxKeyPair ik, SignKeyPair sk, Key32 k_local, IdView user_id,
                         IdView device_id, Watermarks watermarks, std::uint32_t bundle_version,
                         std::uint32_t cr_version, const VerifiedIdentity& own_keys)
    : pins_(std::move(pins)),
      cc_(std::move(cc)),
      ik_(std::move(ik)),
      sk_(std::move(sk)),
      k_local_(std::move(k_local)),
      user_id_(copy_id(user_id)),
      device_id_(copy_id(device_id)),
      watermarks_(std::move(watermarks)),
      bundle_version_(bundle_version),
      cr_version_(cr_version),
      own_keys_(own_keys) {}

Result<CoreSession> CoreSession::open(TofuPins pins, Key32 cc, BoxKeyPair ik, SignKeyPair sk, IdView user_id,
                                      IdView device_id, Watermarks watermarks, std::uint32_t bundle_version,
                                      std::uint32_t cr_version, const VerifiedIdentity& own_keys, std::uint64_t now) {
    // Every secret taken here is a by-value holder: an early return releases
    // (and so wipes) them, the derived K_local included.
    Key32 k_local = derive::k_local(cc);

    // An existing own pin must carry the verified fingerprint, compared in constant time. Without
    // a pin, as after a recovery with no local state, the own keys are pinned at `now`.
    if (const auto own_pin = pins.get(user_id)) {
        if (!crypto::primitives::ct_eq(own_pin->fingerprint, own_keys.fingerprint)) return fail(VaultError::SelfKeyChanged);
    } else {
        pins.pin_self(own_keys, now);
    }

    // The raises are applied only after every check has passed, so a refused open changes nothing
    // the caller keeps.
    auto raises = check_own_versions(watermarks, user_id, bundle_version, cr_version);
    if (!raises) return fail(raises.error());
    watermarks.apply_all(std::move(*raises));

    return CoreSession(std::move(pins), std::move(cc), std::move(ik), std::move(sk), std::move(k_local), user_id,
                       device_id, std::move(watermarks), bundle_version, cr_version, own_keys);
}

// Only the watermarks survive locking. Pins, CC, K_local, the key pairs and the persona keys are
// released with `ended`.
Watermarks CoreSession::lock() && {
    // Moving the holders into this scope wipes them when it ends.
    CoreSession ended = std::move(*this);
    return std::move(ended.watermarks_);
}

// Unlike `lock`, the watermarks are dropped too.
void CoreSession::logout() && {
    CoreSession ended = std::move(*this);
}

bool CoreSession::has_cp(IdView persona_id) const { return cp_entry(persona_id) != nullptr; }

// A binary search over the sorted `cps_`. It returns null when the id is absent, and the pointer
// is invalidated by the next insertion.
const SessionCp* CoreSession::cp_entry(IdView persona_id) const {
    const auto it = std::lower_bound(cps_.begin(), cps_.end(), persona_id, id_less);
    if (it == cps_.end() || !same_id(it->persona_id, persona_id)) return nullptr;
    return &*it;
}

// One entry per persona: an existing id is overwritten in place, and a new one is inserted at its
// sorted position.
void CoreSession::put_cp(IdView persona_id, IdView family_id, Role role, std::uint32_t cp_version, Key32 cp) {
    SessionCp entry{std::move(cp), copy_id(persona_id), copy_id(family_id), cp_version, role};
    const auto it = std::lower_bound(cps_.begin(), cps_.end(), persona_id, id_less);
    if (it != cps_.end() && same_id(it->persona_id, persona_id)) {
        // The replaced entry's key is released, and so wiped, here.
        *it = std::move(entry);
    } else {
        cps_.insert(it, std::move(entry));
    }
}

// Only the next version is accepted. For example, an entry at 4 takes 5 and refuses 4 or 6. An
// entry at UINT32_MAX is refused, so the +1 cannot wrap to 0.
Status CoreSession::replace_cp(IdView persona_id, std::uint32_t new_cp_version, Key32 cp) {
    const auto it = std::lower_bound(cps_.begin(), cps_.end(), persona_id, id_less);
    if (it == cps_.end() || !same_id(it->persona_id, persona_id)) return fail(VaultError::GrantContext);
    if (it->cp_version == UINT32_MAX || new_cp_version != it->cp_version + 1) return fail(VaultError::GrantContext);
    it->cp = std::move(cp);
    it->cp_version = new_cp_version;
    return {};
}

// Grants only personas whose key this session holds, with that entry's stored family id and
// version.
Result<GrantCreated> CoreSession::create_grant(const VerifiedIdentity& grantee, IdView persona_id, Role role,
                                               std::uint64_t granted_at) const {
    const SessionCp* entry = cp_entry(persona_id);
    if (entry == nullptr) return fail(VaultError::GrantMissing);
    return grant::create(sk_, user_id_, pins_, grantee, entry->family_id, entry->persona_id, role,
                         entry->cp_version, entry->cp, granted_at);
}

// The persona's two counters are checked as one row. The raises are collected but not applied
// until commit.
Result<PreparedGrantAcceptance> CoreSession::prepare_grant(const GrantAcceptRequest& request) const {
    const GrantPersonaRow& persona = request.persona;
    const Watermarks::CounterValue persona_pairs[] = {{Counter::CpVersion, persona.cp_version},
                                                      {Counter::ProfileVersion, persona.profile_version}};
    auto raises = watermarks_.check_row({WatermarkKind::Persona, persona.persona_id}, persona_pairs);
    if (!raises) return fail(raises.error());

    // The granter's bundle version is checked whenever a granter record is given, even when its
    // raise is then left out.
    if (request.granter) {
        const Watermarks::CounterValue granter_pairs[] = {
            {Counter::BundleVersion, request.granter->payload.bundle_version}};
        auto granter_raises =
            watermarks_.check_row({WatermarkKind::User, request.granter->payload.user_id}, granter_pairs);
        if (!granter_raises) return fail(granter_raises.error());
        // Only a peer's record is verified by the acceptance; an own grant
        // never looks at it, so an unchecked record must not raise a
        // watermark (a forged version would lock the user out).
        if (request.grant.granter_user_id != user_id_) {
            raises->insert(raises->end(), granter_raises->begin(), granter_raises->end());
        }
    }

    // `accept` may add or change pins, so it gets a copy, and the session's pins change only at
    // commit.
    TofuPins pins = pins_;
    auto accepted = grant::accept(ik_, sk_, user_id_, pins, request);
    if (!accepted) return fail(accepted.error());

    // The profile was opened only to prove the key; drop (and wipe) it now.
    GrantAccepted done = std::move(*accepted);
    { profile::OpenedProfile discarded = std::move(done.profile); }

    // Carries the user id and bundle version it was prepared under, which commit compares against
    // the session.
    return PreparedGrantAcceptance(std::move(pins), std::move(*raises), std::move(done.cp), user_id_, bundle_version_,
                                   request.grant.persona_id, persona.family_id, request.grant.cp_version,
                                   request.grant.role);
}

// The recovery key version changes only when a new CC comes with the new identity; otherwise the
// current one is checked again.
Status CoreSession::adopt_identity(BoxKeyPair ik, SignKeyPair sk, std::uint32_t bundle_version,
                                   const VerifiedIdentity& own_keys, std::optional<NewAccountKey> cc,
                                   std::uint64_t now) {
    // The new secrets are by-value holders: an early return wipes them.
    const std::uint32_t cr_version = cc ? cc->cr_version : cr_version_;
    // Checking comes before any assignment, so a refused watermark leaves the session's keys and
    // versions untouched.
    auto raises = check_own_versions(watermarks_, user_id_, bundle_version, cr_version);
    if (!raises) return fail(raises.error());

    if (cc) {
        // K_local is derived from the new CC, so local-state envelopes are sealed under the new
        // account key from now on.
        Key32 k_local = derive::k_local(cc->cc);
        k_local_ = std::move(k_local);
        cc_ = std::move(cc->cc);
    }
    cr_version_ = cr_version;
    ik_ = std::move(ik);
    sk_ = std::move(sk);
    bundle_version_ = bundle_version;

    // The newly adopted own keys are pinned at `now`, and `own_keys_` follows, so pin and keys
    // stay in step.
    pins_.pin_self(own_keys, now);
    own_keys_ = own_keys;

    watermarks_.apply_all(std::move(*raises));
    return {};
}

// A version the watermark refuses returns that error, and both `cr_version_` and the watermarks
// stay as they were.
Status CoreSession::set_cr_version(std::uint32_t cr_version) {
    const Watermarks::CounterValue pairs[] = {{Counter::CrVersion, cr_version}};
    auto raises = watermarks_.check_row({WatermarkKind::User, user_id_}, pairs);
    if (!raises) return fail(raises.error());
    cr_version_ = cr_version;
    watermarks_.apply_all(std::move(*raises));
    return {};
}

// Applies a raise prepared earlier without checking it again; callers pass only raises from a
// `check_row` on this session's watermarks.
void CoreSession::apply_watermark(const PreparedWatermarkUpdate& update) { watermarks_.apply(update); }

// Binds the device key, the activation challenge, the auth session, both own versions and the
// validity window into one record signed with the identity key.
Result<std::vector<std::uint8_t>> CoreSession::sign_device_recovery(
    std::span<const std::uint8_t, 32> device_pk, std::span<const std::uint8_t, 32> activation_challenge,
    IdView auth_session_id, std::uint64_t expires_at, std::uint64_t issued_at) const {
    const DeviceRecovery payload{
        .user_id = user_id_,
        .device_id = device_id_,
        .device_pk = copy_32(device_pk),
        .auth_session_id = copy_id(auth_session_id),
        .activation_challenge = copy_32(activation_challenge),
        .bundle_version = bundle_version_,
        .cr_version = cr_version_,
        .issued_at = issued_at,
        .expires_at = expires_at,
    };
    return sign_record(payload, sk_);
}

// Like the recovery record, but it carries both the old and new auth session ids and no recovery
// key version.
Result<std::vector<std::uint8_t>> CoreSession::sign_device_session_rebind(
    std::span<const std::uint8_t, 32> device_pk, std::span<const std::uint8_t, 32> rebind_challenge,
    IdView old_auth_session_id, IdView new_auth_session_id, std::uint64_t expires_at, std::uint64_t issued_at) const {
    const DeviceSessionRebind payload{
        .user_id = user_id_,
        .device_id = device_id_,
        .device_pk = copy_32(device_pk),
        .old_auth_session_id = copy_id(old_auth_session_id),
        .new_auth_session_id = copy_id(new_auth_session_id),
        .rebind_challenge = copy_32(rebind_challenge),
        .bundle_version = bundle_version_,
        .issued_at = issued_at,
        .expires_at = expires_at,
    };
    return sign_record(payload, sk_);
}

// Shows versions and the number of persona keys, never key material.
std::string CoreSession::debug() const {
    return "CoreSession(bundle_version=" + std::to_string(bundle_version_) +
           ", cr_version=" + std::to_string(cr_version_) + ", cps=" + std::to_string(cps_.size()) + ")";
}

std::ostream& operator<<(std::ostream& os, const CoreSession& s) { return os << s.debug(); }

PreparedGrantAcceptance::PreparedGrantAcceptance(TofuPins pins, std::vector<PreparedWatermarkUpdate> raises, Key32 cp,
                                                 IdView user_id, std::uint32_t bundle_version, IdView persona_id,
                                                 IdView family_id, std::uint32_t cp_version, Role role)
    : pins_(std::move(pins)),
      raises_(std::move(raises)),
      cp_(std::move(cp)),
      user_id_(copy_id(user_id)),
      bundle_version_(bundle_version),
      persona_id_(copy_id(persona_id)),
      family_id_(copy_id(family_id)),
      cp_version_(cp_version),
      role_(role) {}

// Consumed on every path, so CP and the pin copy are released whether or not the commit applies.
Status PreparedGrantAcceptance::commit(CoreSession& session) && {
    // Consumed whatever the outcome: the key is wiped on every return.
    PreparedGrantAcceptance self = std::move(*this);
    // A session of another user, or one that adopted another bundle version since the prepare, is
    // refused before anything changes.
    if (session.user_id() != self.user_id_ || session.bundle_version() != self.bundle_version_) {
        return fail(VaultError::Session);
    }
    // The session's pins are replaced wholesale by the copy that `accept` updated.
    session.pins() = std::move(self.pins_);
    session.put_cp(self.persona_id_, self.family_id_, self.role_, self.cp_version_, std::move(self.cp_));
    // Raises collected at prepare time are applied one by one without being checked again.
    for (const auto& raise : self.raises_) session.apply_watermark(raise);
    return {};
}

std::string PreparedGrantAcceptance::debug() const {
    return "PreparedGrantAcceptance(cp_version=" + std::to_string(cp_version_) + ")";
}

std::ostream& operator<<(std::ostream& os, const PreparedGrantAcceptance& p) { return os << p.debug(); }

}  // namespace vault_core
