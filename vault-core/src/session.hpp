#pragma once
// The core session: one user's unlocked identity on this device. It holds
// the account key CC and K_local derived from it, the identity key pairs,
// the persona keys the user was granted, the peer pins and the
// anti-rollback watermarks. Every operation that needs the user's keys runs
// on a session; the session itself only changes through the operations
// below, each of which either succeeds or leaves it as it was.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/grant.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/pins.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/watermarks.hpp"

namespace vault_core {

// One persona key the session holds.
struct SessionCp {
    Key32 cp;
    Id persona_id;
    Id family_id;
    std::uint32_t cp_version;
    Role role;

    // "SessionCp(cp_version=N)".
    std::string debug() const;
};
std::ostream& operator<<(std::ostream& os, const SessionCp& cp);

// A new account key adopted with a new identity, with its recovery key
// version.
struct NewAccountKey {
    Key32 cc;
    std::uint32_t cr_version;
};

class PreparedGrantAcceptance;

class CoreSession {
public:
    // The session of an identity the caller has opened and checked (private
    // bundle opened, own keys and own rotation chain verified). Derives
    // K_local, checks the own pin ("E_SELF_KEY_CHANGED" when it names other
    // keys; pinned when absent) and the own versions against the watermarks
    // ("E_ROLLBACK", or "E_ARG" for a version 0). Every secret handed in is
    // wiped on failure.
    static Result<CoreSession> open(TofuPins pins, Key32 cc, BoxKeyPair ik, SignKeyPair sk, IdView user_id,
                                    IdView device_id, Watermarks watermarks, std::uint32_t bundle_version,
                                    std::uint32_t cr_version, const VerifiedIdentity& own_keys, std::uint64_t now);

    CoreSession(CoreSession&&) noexcept = default;
    CoreSession& operator=(CoreSession&&) noexcept = default;
    CoreSession(const CoreSession&) = delete;
    CoreSession& operator=(const CoreSession&) = delete;
    ~CoreSession() = default;

    // Ends the session: every secret is wiped, the pins released; the
    // watermarks are handed back to be stored.
    Watermarks lock() &&;
    // Ends the session and drops everything.
    void logout() &&;

    // Persona keys, searched by bisection over the persona id bytes.
    bool has_cp(IdView persona_id) const;
    // The entry of the persona; null when the session holds no key for it.
    // Valid until the session's persona keys change.
    const SessionCp* cp_entry(IdView persona_id) const;
    // Inserts the key, or replaces the persona's entry (its old key wiped).
    void put_cp(IdView persona_id, IdView family_id, Role role, std::uint32_t cp_version, Key32 cp);
    // The persona's next key after a rotation: the entry must exist and
    // `new_cp_version` be its version plus one, else "E_GRANT_CONTEXT" (the
    // new key is wiped, the entry kept). Family and role stay.
    Status replace_cp(IdView persona_id, std::uint32_t new_cp_version, Key32 cp);

    // A grant of the persona's key to `grantee`, who must be pinned with
    // exactly these keys. "E_GRANT_MISSING" when the session holds no key.
    Result<GrantCreated> create_grant(const VerifiedIdentity& grantee, IdView persona_id, Role role,
                                      std::uint64_t granted_at) const;
    // Checks a grant for this user against the watermarks, the pins (on a
    // copy) and the granter's chain and opens it; the session is not
    // changed until the result is committed.
    Result<PreparedGrantAcceptance> prepare_grant(const GrantAcceptRequest& request) const;

    // A new identity version after a rotation, with a new account key and
    // recovery key version when given. Refused with the watermarks' error
    // (the new secrets wiped) when a version would go back.
    Status adopt_identity(BoxKeyPair ik, SignKeyPair sk, std::uint32_t bundle_version, const VerifiedIdentity& own_keys,
                          std::optional<NewAccountKey> cc, std::uint64_t now);
    // The recovery key version after a regeneration.
    Status set_cr_version(std::uint32_t cr_version);
    void apply_watermark(const PreparedWatermarkUpdate& update);

    // The signed record of type 18 that lets a device be activated with
    // this identity. Fails only with the encoder's error.
    Result<std::vector<std::uint8_t>> sign_device_recovery(std::span<const std::uint8_t, 32> device_pk,
                                                           std::span<const std::uint8_t, 32> activation_challenge,
                                                           IdView auth_session_id, std::uint64_t expires_at,
                                                           std::uint64_t issued_at) const;
    // The signed record of type 19 that moves a device to a new auth
    // session. Fails only with the encoder's error.
    Result<std::vector<std::uint8_t>> sign_device_session_rebind(std::span<const std::uint8_t, 32> device_pk,
                                                                 std::span<const std::uint8_t, 32> rebind_challenge,
                                                                 IdView old_auth_session_id, IdView new_auth_session_id,
                                                                 std::uint64_t expires_at,
                                                                 std::uint64_t issued_at) const;

    // Peer pins; other operations observe peers on them between commits.
    const TofuPins& pins() const { return pins_; }
    TofuPins& pins() { return pins_; }
    // Ascending by persona id.
    std::span<const SessionCp> cps() const { return cps_; }
    const Key32& cc() const { return cc_; }
    const BoxKeyPair& ik() const { return ik_; }
    const SignKeyPair& sk() const { return sk_; }
    const Key32& k_local() const { return k_local_; }
    const Id& user_id() const { return user_id_; }
    const Id& device_id() const { return device_id_; }
    const Watermarks& watermarks() const { return watermarks_; }
    std::uint32_t bundle_version() const { return bundle_version_; }
    std::uint32_t cr_version() const { return cr_version_; }
    const VerifiedIdentity& own_keys() const { return own_keys_; }

    // "CoreSession(bundle_version=N, cr_version=N, cps=N)".
    std::string debug() const;

private:
    CoreSession(TofuPins pins, Key32 cc, BoxKeyPair ik, SignKeyPair sk, Key32 k_local, IdView user_id, IdView device_id,
                Watermarks watermarks, std::uint32_t bundle_version, std::uint32_t cr_version,
                const VerifiedIdentity& own_keys);

    TofuPins pins_;
    std::vector<SessionCp> cps_;
    Key32 cc_;
    BoxKeyPair ik_;
    SignKeyPair sk_;
    Key32 k_local_;
    Id user_id_;
    Id device_id_;
    Watermarks watermarks_;
    std::uint32_t bundle_version_;
    std::uint32_t cr_version_;
    VerifiedIdentity own_keys_;
};
std::ostream& operator<<(std::ostream& os, const CoreSession& s);

// A checked grant waiting for its commit. Dropping it wipes the key.
class PreparedGrantAcceptance {
public:
    PreparedGrantAcceptance(TofuPins pins, std::vector<PreparedWatermarkUpdate> raises, Key32 cp, IdView user_id,
                            std::uint32_t bundle_version, IdView persona_id, IdView family_id, std::uint32_t cp_version,
                            Role role);

    // Puts the key into `session`, replaces its pins with the prepared ones
    // and applies the raises. "E_SESSION" when the session's user or
    // identity version changed since preparation (the key is wiped).
    Status commit(CoreSession& session) &&;

    const TofuPins& pins() const { return pins_; }
    std::span<const PreparedWatermarkUpdate> raises() const { return raises_; }
    const Id& persona_id() const { return persona_id_; }
    const Id& family_id() const { return family_id_; }
    std::uint32_t cp_version() const { return cp_version_; }
    Role role() const { return role_; }

    // "PreparedGrantAcceptance(cp_version=N)".
    std::string debug() const;

private:
    TofuPins pins_;
    std::vector<PreparedWatermarkUpdate> raises_;
    Key32 cp_;
    Id user_id_;
    std::uint32_t bundle_version_;
    Id persona_id_;
    Id family_id_;
    std::uint32_t cp_version_;
    Role role_;
};
std::ostream& operator<<(std::ostream& os, const PreparedGrantAcceptance& p);

}  // namespace vault_core
