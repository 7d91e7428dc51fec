#pragma once
// Rotating the signed-in user's identity keys. A rotation makes the next
// identity version (new IK and SK), records the step in a rotation record
// signed by the old and the new SK, seals the new private keys under the
// account key and re-grants every persona key the session holds to the new
// identity. A compromise rotation also replaces the account key and the
// recovery key, names the user's other devices for revocation and returns
// the follow-up plan: the personas to rotate in reinforced mode and the
// grants the user gave to others.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/envelope/signed.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/grant.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/identity/rotation.hpp"
#include "vault-core/src/recovery/pending.hpp"

namespace vault_core {

class CoreSession;

// One persona key the user holds, as the backend lists the user's own
// grants.
struct SelfGrantExpectation {
    Id persona_id;
    std::uint32_t cp_version;
    Role role;
    bool has_owner;  // whether the persona has an owner grant
};

// A grant the user gave to someone else.
struct ThirdPartyGrantRef {
    Id persona_id;
    Id grantee_user_id;
    std::uint32_t cp_version;
    Role role;
};

// What to do about one of the user's personas after a compromise: rotate
// its key in reinforced mode when the user may (owner, or manager of a
// persona without owner); otherwise nothing, the user can only tell the
// owner.
struct PersonaFollowUp {
    Role role;
    Id persona_id;
    std::optional<RotationMode> rotation;

    friend bool operator==(const PersonaFollowUp&, const PersonaFollowUp&) = default;
};

// A grant the user gave away; `not_rotated` when the persona's key will not
// be rotated by this user.
struct ThirdPartyFollowUp {
    Id persona_id;
    Id grantee_user_id;
    std::uint32_t cp_version;
    Role role;
    bool not_rotated;

    friend bool operator==(const ThirdPartyFollowUp&, const ThirdPartyFollowUp&) = default;
};

struct FollowUpPlan {
    std::vector<PersonaFollowUp> personas;
    std::vector<ThirdPartyFollowUp> third_parties;
};

// The backend's view of one re-grant to the new identity.
struct RegrantPayload {
    Id persona_id;
    std::uint32_t cp_version;
    std::vector<std::uint8_t> cp_grant;  // the 143-byte type-4 envelope
    std::array<std::uint8_t, 64> sig;
};

// What only a compromise rotation sends.
struct CompromisePayload {
    std::vector<std::uint8_t> wrap_cr;  // the new CC under the new recovery key
    std::vector<Id> revoke_device_ids;
    std::uint32_t cr_version;
};

// What the backend needs to apply a rotation.
struct RotationPayload {
    std::vector<std::uint8_t> private_bundle;
    std::vector<RegrantPayload> regrants;
    std::array<std::uint8_t, 32> ik_pub;
    std::array<std::uint8_t, 32> sk_pub;
    std::array<std::uint8_t, 64> keys_sig;
    std::uint64_t keys_created_at;
    std::uint64_t rotated_at;
    std::array<std::uint8_t, 64> sig_old;
    std::array<std::uint8_t, 64> sig_new;
    std::uint32_t bundle_version;
    RotationReason reason;
    std::optional<CompromisePayload> compromise;
};

namespace rotate {

// The next identity version and everything made for it.
struct NewIdentity {
    BoxKeyPair ik;
    SignKeyPair sk;
    RotationRecord rotation;
    PublicKeysRecord keys;
    VerifiedIdentity verified;
    std::vector<std::uint8_t> private_bundle;  // sealed under the CC given to `build`
    std::vector<GrantCreated> regrants;        // in the session's persona order
};

// The self grants must cover the session's persona keys exactly, in any
// order: a persona listed twice is "E_ARG"; one the session holds no key
// for, or with another role (compared first) or version, and a count that
// differs from the session's are "E_ID_ROTATE_INCOMPLETE".
Status validate_self_grants(const CoreSession& session, std::span<const SelfGrantExpectation> self_grants);

// The next identity of the session's user, with the private bundle sealed
// under `cc`. "E_ARG" when the version cannot grow; errors of signing,
// sealing and granting come back unchanged.
Result<NewIdentity> build(const CoreSession& session, std::span<const SelfGrantExpectation> self_grants,
                          RotationReason reason, const Key32& cc, std::uint64_t now);

}  // namespace rotate

// A routine rotation, keeping the account key and recovery key.
class PreparedIdentityRotation {
public:
    static Result<PreparedIdentityRotation> routine(const CoreSession& session,
                                                    std::span<const SelfGrantExpectation> self_grants,
                                                    std::uint64_t now);

    // The payload without the compromise part; the same on every call.
    RotationPayload payload() const;
    // After the backend accepted the payload: the session takes the new
    // identity. Errors of the record's check and of the session come back.
    Status commit(CoreSession& session) &&;

    const rotate::NewIdentity& identity() const { return identity_; }

    // "PreparedIdentityRotation(new_bundle_version=N)".
    std::string debug() const;

private:
    explicit PreparedIdentityRotation(rotate::NewIdentity identity) : identity_(std::move(identity)) {}
    rotate::NewIdentity identity_;
};

std::ostream& operator<<(std::ostream& os, const PreparedIdentityRotation& p);

namespace rotate {

// The payload parts every rotation shares.
RotationPayload payload_of(const NewIdentity& identity);

// A compromise rotation's parts beside the new identity.
struct CompromiseParts {
    NewIdentity identity;  // its private bundle sealed under `cc`
    Key32 cc;              // the new account key CC'
    recovery::PendingRecoveryKey recovery_key;  // at the session's recovery version + 1
    std::vector<std::uint8_t> wrap_cr;          // CC' under the new recovery key
    std::vector<Id> revoke_device_ids;
    FollowUpPlan follow_up;
};

}  // namespace rotate

class ReadyCompromiseRotation;
struct CompromiseNotConfirmed;

// A compromise rotation before the user confirmed the new recovery code.
class PreparedCompromiseRotation {
public:
    // The new identity sealed under a fresh account key, a new recovery key
    // at the next version with the new key wrapped under it, the other
    // active devices to revoke (the session's own left out, each once, in
    // input order) and the follow-up plan. "E_ARG" for a duplicate self
    // grant or a version that cannot grow (the recovery version is looked at
    // only once the identity is built).
    static Result<PreparedCompromiseRotation> compromise(const CoreSession& session,
                                                         std::span<const SelfGrantExpectation> self_grants,
                                                         std::span<const Id> active_device_ids,
                                                         std::span<const ThirdPartyGrantRef> given_grants,
                                                         std::uint64_t now);

    PreparedCompromiseRotation(PreparedCompromiseRotation&&) noexcept = default;
    PreparedCompromiseRotation& operator=(PreparedCompromiseRotation&&) noexcept = default;

    // The new recovery key, to show and to confirm.
    recovery::PendingRecoveryKey& recovery_key() { return parts_.recovery_key; }
    const recovery::PendingRecoveryKey& recovery_key() const { return parts_.recovery_key; }

    // The confirmed rotation. A confirmation of any other recovery key is
    // refused with "E_ARG" and the prepared value comes back unchanged.
    std::expected<ReadyCompromiseRotation, CompromiseNotConfirmed> ready(
        const recovery::RecoveryConfirmed& confirmed) &&;

    const rotate::NewIdentity& identity() const { return parts_.identity; }
    std::span<const Id> revoke_device_ids() const { return parts_.revoke_device_ids; }
    const FollowUpPlan& follow_up() const { return parts_.follow_up; }

    // "PreparedCompromiseRotation(new_bundle_version=N)".
    std::string debug() const;

private:
    explicit PreparedCompromiseRotation(rotate::CompromiseParts parts) : parts_(std::move(parts)) {}
    rotate::CompromiseParts parts_;
};

// A refused `ready`: the error and the prepared value, still usable.
struct CompromiseNotConfirmed {
    VaultError error;
    PreparedCompromiseRotation prepared;
};

// A compromise rotation whose new recovery code the user confirmed.
class ReadyCompromiseRotation {
public:
    ReadyCompromiseRotation(ReadyCompromiseRotation&&) noexcept = default;
    ReadyCompromiseRotation& operator=(ReadyCompromiseRotation&&) noexcept = default;

    // The full payload, with the new CC recovery wrap, the devices to revoke
    // and the new recovery version; the same on every call.
    RotationPayload payload() const;
    // After the backend accepted the payload: the session takes the new
    // identity, CC' and the new recovery version, and the follow-up plan is
    // returned. Errors of the record's check and of the session come back;
    // the new secrets are wiped either way.
    Result<FollowUpPlan> commit(CoreSession& session) &&;

    const rotate::NewIdentity& identity() const { return parts_.identity; }

    // K_local of the new account key: the device's local state is sealed
    // under it before the payload leaves, so that whoever later holds the
    // new key finds it.
    Key32 new_k_local() const;

    // "ReadyCompromiseRotation(new_bundle_version=N)".
    std::string debug() const;

private:
    friend class PreparedCompromiseRotation;
    explicit ReadyCompromiseRotation(rotate::CompromiseParts parts) : parts_(std::move(parts)) {}
    rotate::CompromiseParts parts_;
};

std::ostream& operator<<(std::ostream& os, const PreparedCompromiseRotation& p);
std::ostream& operator<<(std::ostream& os, const ReadyCompromiseRotation& r);

}  // namespace vault_core
