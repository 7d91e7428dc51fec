#pragma once
// Offline copies of families (personas, the local user's grants, documents,
// trip parts, emergency contacts) and of the user's family memberships. The
// queries are members of `LocalDb` (defined in local_family.cpp); this header
// holds the checks and stored encodings they share.
//
// Content is kept byte for byte: envelopes and signatures are neither opened
// nor verified. A store checks only ownership, allowed texts, id syntax and
// that no version counter goes back, then replaces the whole snapshot in one
// transaction.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/local_db.hpp"
#include "vault-platform/src/records.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform::local_family {

// "E_ROLLBACK" "copia local más nueva": the cache holds a newer copy.
PlatformError rollback();

// "E_ARG" "fila de otra familia".
PlatformError other_family();

// Success when `text` equals one of `allowed` byte for byte; otherwise
// "E_ARG" with `label` as the detail.
PStatus one_of(std::string_view text, std::initializer_list<std::string_view> allowed, std::string_view label);

// Runs `sql` (two counters of one stored row, ?1 the user, ?2 the object)
// inside the caller's transaction. True when either stored counter is above
// the new one, each compared on its own; false when neither is or when there
// is no row.
PResult<bool> went_back(sqlite3* db, std::string_view sql, const vault_core::Id& user, const vault_core::Id& object,
                        std::uint32_t first, std::uint32_t second);

// The id text of a 16-byte column; any other length is a database failure.
PResult<std::string> uuid_str(std::span<const std::uint8_t> column);
// Column readers shared by the cache queries: an id column as its text, and
// an unsigned 64-bit value stored as signed.
PResult<std::string> id_text(const local_db::Stmt& st, int col);
PResult<std::uint64_t> col_u64(const local_db::Stmt& st, int col);

// Stored encodings. A role is stored as 0 Owner, 1 Manager, 2 Viewer and read
// back as Owner for 0, Manager for 1 and Viewer for 2 to 255; a state as
// 0 Active, 1 Trashed, 2 PurgeDue, read back as Trashed for 1, PurgeDue for
// 2 and Active for the rest of 0 to 255. Outside 0 to 255 a stored value is
// a database failure.
std::int64_t role_to_db(RoleOut role);
PResult<RoleOut> role_from_db(std::int64_t stored);
std::int64_t state_to_db(CachedDocState state);
PResult<CachedDocState> state_from_db(std::int64_t stored);

// Unsigned 64-bit values keep their 64 bits in SQLite's signed integer.
constexpr std::int64_t u64_to_db(std::uint64_t v) { return static_cast<std::int64_t>(v); }
constexpr std::uint64_t u64_from_db(std::int64_t v) { return static_cast<std::uint64_t>(v); }

}  // namespace vault_platform::local_family
