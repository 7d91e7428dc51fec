#pragma once
// The agent's private data root and the folders under it, the one way the
// agent writes its own files, and the two rules by which paths coming back
// from the web application are accepted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvek {

// The largest capture in bytes; the HTTP front admits one byte more so that
// capture import can refuse it.
inline constexpr std::size_t tkMaxBlobBytes = 26214400;
// The longest image side, in pixels, prepared for recognition or re-encoded.
inline constexpr int tkMaxImagePx = 2500;

// Reads one environment variable; absent gives nothing.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
EnvLookup processEnvironment();

namespace HelperMode {
// True when any command-line argument (the program path included) is exactly
// "--dev". Fixed at first use.
bool dev();
// The same rule over a given argument list.
bool devIn(const std::vector<std::string>& args);
}  // namespace HelperMode

template <typename T>
using FsResult = std::expected<T, std::error_code>;

namespace HelperFiles {

// The user's home folder: `HOME` when set and not empty, else the password
// database's entry for this user; empty when neither gives one.
std::string homeFolder(const EnvLookup& env);

// "Tolvekara" in development mode, else "Tolvekara-prod".
std::string defaultFolder();

// The data root for a given environment and mode: `TK_DATA_DIR` when set and
// not empty (relative to the working directory, no tilde expansion), else
// `${XDG_DATA_HOME:-$HOME/.local/share}` with the default folder appended.
// Empty when no home folder can be found.
std::filesystem::path rootFor(const EnvLookup& env, bool dev);

// The process's data root, fixed at first use.
const std::filesystem::path& root();

// root/name (name may hold "/"): every missing folder is created with mode
// 0700 and the named folder itself is set to 0700.
FsResult<std::filesystem::path> dir(std::string_view name);
FsResult<std::filesystem::path> dirUnder(const std::filesystem::path& base, std::string_view name);

// dir("tmp/" + name).
FsResult<std::filesystem::path> tempDir(std::string_view name);

// "tk", then "cd", then clearTemp(); the first failure is returned.
FsResult<void> prepare();
FsResult<void> prepareUnder(const std::filesystem::path& base);

// Removes root/tmp with everything inside it; absent is no error.
FsResult<void> clearTemp();
FsResult<void> clearTempUnder(const std::filesystem::path& base);

// Writes the bytes atomically (a temporary file beside the target, flushed,
// then renamed over it) with mode 0600. When the write fails nothing changed.
FsResult<void> writePrivate(std::span<const std::uint8_t> bytes, const std::filesystem::path& to);

// True exactly when the folder that directly contains `path` (made absolute,
// "." and ".." removed, symbolic links resolved) is `folder` (normalised the
// same way).
bool isDirectChild(std::string_view path, const std::filesystem::path& folder);

// True exactly when `path`, normalised as above, lies in a folder directly
// inside root/tk/outbox and ends in ".bin" (case-sensitive).
bool isOutboxBlob(std::string_view path);
bool isOutboxBlobUnder(std::string_view path, const std::filesystem::path& base);

}  // namespace HelperFiles
}  // namespace tolvek
