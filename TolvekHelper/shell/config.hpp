#pragma once
// The agent's whole configuration, read once from the environment at
// start-up: the port of the HTTP front, the allowed web origins and the
// backend's base URL.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/shell/files.hpp"

namespace tolvek {

// Defaults of the origins and the backend. The production values are the
// deployment's: the build sets them (TOLVEK_PROD_ORIGINS, TOLVEK_PROD_SUPABASE).
namespace HelperDefaults {
extern const std::string_view prodOrigins;
extern const std::string_view prodSupabase;
inline constexpr std::string_view devOrigins = "http://localhost:8084,http://127.0.0.1:8084";
inline constexpr std::string_view devSupabase = "http://127.0.0.1:58321";
}  // namespace HelperDefaults

inline constexpr std::uint16_t defaultHelperPort = 58440;

struct HelperConfig {
    std::uint16_t port = defaultHelperPort;
    std::set<std::string> origins;       // for the origin check
    std::vector<std::string> originList; // the same, in the order given
    std::string supabaseURL;             // an http or https URL, as written

    // The environment of this process; ends it through fatal() on a bad
    // backend URL.
    static HelperConfig fromEnvironment();

    // The same rules over a given environment and mode; the error is the
    // text fatal() prints.
    static std::expected<HelperConfig, std::string> read(const EnvLookup& env, bool dev);
};

// `TK_HELPER_PORT`'s rule: an optional sign, digits, a value in 1..65535.
// Anything else, 0 included (the kernel would pick a port that the host check
// then refuses), gives the default port.
std::uint16_t parsePort(std::optional<std::string> text);

// Split at ",", each piece trimmed of spaces and tabs (not line breaks),
// empty pieces dropped.
std::vector<std::string> parseOrigins(std::string_view text);

// True when `text` parses as a URL whose scheme is exactly "http" or "https".
bool isHttpURL(std::string_view text);

// Writes "tolvek-helper: <text>" and a line feed to standard error and ends
// the process with status 2.
[[noreturn]] void fatal(std::string_view text);

// One line "tolvek-helper: <text>" on standard error, in one write.
void logLine(std::string_view text);

}  // namespace tolvek
