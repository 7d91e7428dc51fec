#pragma once
// Offline copies of identity keys: a peer's public keys with its rotation
// chain, and the local user's own server row (device, sealed private bundle,
// bundle and recovery-key versions) with the user's own keys and chain, which
// is what an unlock without network needs. The queries are members of
// `LocalDb` (defined in local_cache.cpp).
//
// Keys, envelopes and signatures are kept byte for byte and not verified; a
// store checks that the rows belong to the expected user, that keys and
// signatures have their lengths, and that no version goes back. The user's
// own keys live in the peer tables with the peer equal to the user, so a peer
// snapshot of one's own id is the keys half of the identity snapshot.

#include <sqlite3.h>

#include <cstdint>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/records.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform {

// The l_user_keys row of the local user.
struct OwnKeysRow {
    vault_core::Id device_id{};
    Bytes private_bundle;  // sealed private key bundle
    std::uint32_t bundle_version = 0;
    std::uint32_t cr_version = 0;

    friend bool operator==(const OwnKeysRow&, const OwnKeysRow&) = default;
};

namespace local_cache {

// "E_ROLLBACK" "copia local más nueva".
PlatformError rollback();

// Keys and chain belong to `expected` and have the shape of their records
// (ids parse, 32-byte keys, 64-byte signatures); checked in field order,
// the first failure is returned.
PStatus validate(const vault_core::Id& expected, const CachedPeer& value);

// Inside the caller's transaction: refuses a `bundle_version` below the
// stored one for (user, subject), then replaces the keys row and the whole
// rotation chain of the subject.
PStatus put_keys(sqlite3* db, const vault_core::Id& user, const vault_core::Id& subject, const CachedPeer& value);

// Stored encoding of a rotation reason: 0 Routine, 1 Compromise; read back
// as Compromise for 1 and Routine for the rest of 0 to 255, outside of which
// it is a database failure.
std::int64_t reason_to_db(RotationReasonOut reason);
PResult<RotationReasonOut> reason_from_db(std::int64_t stored);

}  // namespace local_cache
}  // namespace vault_platform
