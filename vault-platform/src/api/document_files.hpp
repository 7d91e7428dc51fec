#pragma once
// File steps of the document operations that the generic blob helpers of
// `document` do not cover. A creation and an update of one document share
// its outbox folder, so each operation only ever removes or moves the files
// it wrote itself (named by its row), and a folder goes only once it is
// empty.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform::docfiles {

namespace stdfs = std::filesystem;

// "<blob id>.bin", the name of a blob's file in a document folder.
std::string blob_name(const vault_core::Id& blob_id);

// What looking at a path found. Only "does not exist" is `Missing`: any
// other failure to look is an `Error`, never taken as "already gone".
enum class Seen : std::uint8_t { Present, Missing, Error };
Seen look(const stdfs::path& path);

// The size of a regular file, or nothing when it is missing, not a regular
// file or cannot be examined.
std::optional<std::uint64_t> regular_size(const stdfs::path& path);

// Removes `<dir>/<id>.bin` for each id (a missing file is fine), then the
// folder itself when that left it empty. "E_FS_WRITE" "documento" when a
// file cannot be removed; later files are not tried.
PStatus remove_blobs(const stdfs::path& dir, std::span<const vault_core::Id> ids);

// Removes the folder when it is empty; any failure (not empty, missing) is
// ignored.
void remove_if_empty(const stdfs::path& dir);

// Removes every entry of `dir` (a whole tree for a folder) that is not
// `<id>.bin` for an id of `keep`, then the folder itself when that left it
// empty: what no live operation names goes, including files of a sealing
// that never reached its row and temporary files. A missing folder is fine;
// any other failure to list or remove is "E_FS_WRITE" "documento".
PStatus sweep(const stdfs::path& dir, const std::set<vault_core::Id>& keep);

// Moves `<from_dir>/<id>.bin` to `<to_dir>/<id>.bin` for each id, creating
// `to_dir` (0700) when needed and replacing a file of the same name there.
// A source that does not exist was moved by an earlier call and is skipped;
// any other failure to examine or move is "E_FS_WRITE" "documento", with the
// files moved so far left where they went. The target folder is flushed at
// the end so that a finished move outlives a power loss.
PStatus move_blobs(const stdfs::path& from_dir, const stdfs::path& to_dir, std::span<const vault_core::Id> ids);

// Deletes a plaintext input; one that no longer exists is fine, any other
// failure is "E_FS_WRITE" "documento".
PStatus delete_input(const stdfs::path& path);

// Deletes every entry of `dir` whose name is not in `keep`. A folder or
// entry that cannot be read is skipped; a failed deletion is "E_FS_WRITE"
// "documento".
PStatus prune(const stdfs::path& dir, const std::set<std::string>& keep);

// The whole file as ordinary bytes (sealed envelopes, not plaintext), or
// nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_all(const stdfs::path& path);

// A path's text for the host, invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text(const stdfs::path& path);

}  // namespace vault_platform::docfiles
