#pragma once
// The agent's user defaults: a few boolean flags ("firstRunDone",
// "loginItemRegistered") in a small JSON object at
// `${XDG_CONFIG_HOME:-~/.config}/<data folder name>/defaults.json`. Every
// change rewrites the file atomically, so a crash leaves the old or the new
// flags, never half a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TolvekHelper/shell/files.hpp"

namespace tolvek {

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

    // `${XDG_CONFIG_HOME:-$HOME/.config}` for the environment (a relative
    // XDG_CONFIG_HOME is ignored); empty when no home folder can be found.
    static std::filesystem::path configHome(const EnvLookup& env);
    // configHome/<"Tolvekara" or "Tolvekara-prod">/defaults.json.
    static std::filesystem::path fileFor(const EnvLookup& env, bool dev);

    // The flag's value; absent when it was never set, or when the file is
    // missing or unreadable.
    std::optional<bool> get(std::string_view key) const;
    // False when the file could not be written; the old file stays then.
    bool set(std::string_view key, bool value);
    // Removing an absent flag writes nothing.
    bool remove(std::string_view key);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace tolvek
