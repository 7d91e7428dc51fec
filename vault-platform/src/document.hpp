#pragma once
// Blob files of the core's data directory. "blobs" is the local cache of
// sealed envelopes downloaded from (or confirmed by) the backend, "outbox"
// holds envelopes sealed here that the backend has not accepted yet; both
// lay files out as <folder>/<document id>/<blob id>.bin. Plaintext inputs and
// opened documents pass through the same helpers. File failures are
// "E_FS_READ" or "E_FS_WRITE" with the detail "documento".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/id.hpp"
#include "vault-platform/src/error.hpp"
#include "vault-platform/src/outbox.hpp"
#include "vault-platform/src/records.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform::document {

// Largest plaintext input accepted (25 MiB).
inline constexpr std::uint64_t kMaxPlaintextBytes = 26'214'400;
// Cache trim limits used by the cache-trim operation.
inline constexpr std::uint64_t kCacheMaxAgeSecs = 2'592'000;     // 30 days
inline constexpr std::uint64_t kCacheMaxBytes = 536'870'912;     // 512 MiB

inline constexpr std::string_view kCacheFolder = "blobs";
inline constexpr std::string_view kOutboxFolder = "outbox";

// <root>/<document id>/<blob id>.bin, ids in lower-case text.
std::filesystem::path blob_file(const std::filesystem::path& root, const vault_core::Id& document_id,
                                const vault_core::Id& blob_id);

// A file error as `code` with the detail "documento".
PlatformError fs_err(VaultError code);

// The regular file at `path`, opened for reading without blocking (a pipe
// named as the file would otherwise hold the caller, and every lock it holds,
// until some process writes into it): its descriptor, which the caller
// closes, and its size; nothing when it cannot be opened or is no regular
// file.
std::optional<std::pair<int, std::uint64_t>> open_regular(const std::filesystem::path& path);

// The whole file in guarded memory. "E_BLOB_TOO_LARGE" (detail "vault-core")
// above 25 MiB, checked before reading; "E_INTERNAL" when the system refuses
// the memory; "E_FS_READ" for any other failure (a path that names no
// regular file included: nothing waits on a pipe).
PResult<vault_core::SecretBytes> read_secret(const std::filesystem::path& path);

// As `read_secret`, with `before` zero bytes ahead of the file's bytes and
// `after` behind them in the same guarded buffer: room for a sealer to turn
// the plaintext into its envelope where it lies.
PResult<vault_core::SecretBytes> read_secret_framed(const std::filesystem::path& path, std::size_t before,
                                                    std::size_t after);

// A cached envelope in guarded memory, so that it can be opened where it
// lies. A file longer than `limit` bytes gives only its first `limit + 1`
// bytes: no envelope that long can open, and reading it whole would let a
// file of any size claim memory. "E_FS_READ" when it is missing, not a
// regular file or cannot be read; "E_INTERNAL" when the system refuses the
// memory.
PResult<vault_core::SecretBytes> read_envelope(const std::filesystem::path& path, std::size_t limit);

// Whether a written file must outlive a power loss.
enum class Durability : std::uint8_t {
    // Flushed to stable storage before the rename; its folder, and the
    // entries of the folders made for it, after it: a sealed outbox blob
    // must survive once its plaintext input is gone, and so must a cached
    // envelope.
    Flushed,
    // Not flushed: an opened document's plaintext, which the host reads and
    // deletes at once. A flush would only force the plaintext onto the disk
    // (and the time of writing it onto the person waiting).
    Scratch,
};

// Writes `bytes` to a fresh temporary sibling of the target
// ("<stem>.<random>.part", created exclusively, never through a link) and
// renames it over the target, so the target is either the old file or one
// whole new one, even when several writers race on it. Missing parent
// folders are created with mode 0700, the file gets mode 0600 (opened
// documents are plaintext).
PStatus write_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                     Durability durability = Durability::Flushed);

// Marks a cache file as used now (its modification time); failures ignored.
void touch(const std::filesystem::path& path);

// Removes a folder tree; a missing folder is success.
PStatus remove_dir(const std::filesystem::path& dir);

// Interface blob lists to (id, size) pairs and back; the first malformed id
// fails the whole conversion.
PResult<BlobList> blobs_in(const std::vector<DocBlob>& blobs);
std::vector<DocBlob> blobs_out(const BlobList& blobs);

// Trims the cache folder: files of documents not in `keep` go oldest first,
// by size while the cache started above `max_bytes` and is still above 80 %
// of it, otherwise only when older than `max_age` seconds before `now`.
PResult<CacheTrimmed> trim_dir(const std::filesystem::path& cache_dir, const std::set<vault_core::Id>& keep,
                               std::uint64_t now, std::uint64_t max_age, std::uint64_t max_bytes);

}  // namespace vault_platform::document
