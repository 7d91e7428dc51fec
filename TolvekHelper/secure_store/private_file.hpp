#pragma once
// The secure store's file operations: whole-file reads that tell a missing
// file from an unreadable one, atomic private writes and private folders.
// Failures are errno values; callers choose the error code.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "vault-platform/src/secure.hpp"

namespace tolvek::private_file {

using Bytes = std::vector<std::uint8_t>;

// The file's bytes, or the errno of the failure (ENOENT: it does not exist).
// Every buffer that held them is wiped when released: a file may hold a key.
std::expected<vault_platform::WipedBytes, int> read(const std::filesystem::path& path);

// Writes `bytes` into a fresh 0600 file beside `path`, flushes it, renames it
// over `path` and flushes the folder: a reader sees the old file or the whole
// new one, after a crash too. `beforeRename` runs just before the rename (a
// seam for crash tests).
std::expected<void, int> write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               const std::function<void()>& beforeRename = {});

// Like `write`, but never replaces a file: fails with EEXIST when `path`
// already exists (also when another process created it meanwhile).
std::expected<void, int> create(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Creates the folder and any missing parent with mode 0700, then sets the
// folder's own mode to 0700.
std::expected<void, int> makeDir(const std::filesystem::path& path);

// Removes one file; a missing file is success.
std::expected<void, int> remove(const std::filesystem::path& path);

}  // namespace tolvek::private_file
