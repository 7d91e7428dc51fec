#include "TolvekHelper/shell/config.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "vault-core/src/canon/text.hpp"

#if !defined(TOLVEK_PROD_ORIGINS) || !defined(TOLVEK_PROD_SUPABASE)
#error "the build sets TOLVEK_PROD_ORIGINS and TOLVEK_PROD_SUPABASE (TolvekHelper/CMakeLists.txt)"
#endif

namespace tolvek {

const std::string_view HelperDefaults::prodOrigins = TOLVEK_PROD_ORIGINS;
const std::string_view HelperDefaults::prodSupabase = TOLVEK_PROD_SUPABASE;

namespace {

// Spaces (the Unicode space separators) and tabs, at either end.
bool isBlankAt(std::string_view s, std::size_t i, std::size_t* len) {
    static constexpr std::string_view seps[] = {
        "\t", " ", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto sep : seps) {
        if (s.substr(i).starts_with(sep)) {
            *len = sep.size();
            return true;
        }
    }
    return false;
}

bool endsWithBlank(std::string_view s, std::size_t* len) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::size_t l = 0;
        if (isBlankAt(s, s.size() - n, &l) && l == n) {
            *len = n;
            return true;
        }
    }
    return false;
}

std::string_view trimBlanks(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && isBlankAt(s, 0, &len)) s.remove_prefix(len);
    while (!s.empty() && endsWithBlank(s, &len)) s.remove_suffix(len);
    return s;
}

}  // namespace

std::uint16_t parsePort(std::optional<std::string> text) {
    if (!text || text->empty()) return defaultHelperPort;
    std::string_view s = *text;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return defaultHelperPort;
    for (char c : s)
        if (c < '0' || c > '9') return defaultHelperPort;
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value > 65535) return defaultHelperPort;
    if (value == 0 || negative) return defaultHelperPort;  // "-0" and "0" alike
    return static_cast<std::uint16_t>(value);
}

std::vector<std::string> parseOrigins(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trimBlanks(text.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

bool isHttpURL(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view scheme = text.substr(0, colon);
    if (scheme != "http" && scheme != "https") return false;
    if (!vault_core::canon::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return false;
    std::string owned(text);
    return curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK;
}

std::expected<HelperConfig, std::string> HelperConfig::read(const EnvLookup& env, bool dev) {
    HelperConfig c;
    c.port = parsePort(env("TK_HELPER_PORT"));
    // A set but empty origin list means no origin at all, not the default.
    std::string originsText;
    if (auto o = env("TK_WEB_ORIGINS")) {
        originsText = *o;
    } else {
        originsText = std::string(dev ? HelperDefaults::devOrigins : HelperDefaults::prodOrigins);
    }
    c.originList = parseOrigins(originsText);
    c.origins = std::set<std::string>(c.originList.begin(), c.originList.end());
    std::string backend;
    if (auto b = env("TK_SUPABASE_URL")) {
        backend = *b;
    } else {
        backend = std::string(dev ? HelperDefaults::devSupabase : HelperDefaults::prodSupabase);
    }
    if (!isHttpURL(backend)) return std::unexpected(std::string("TK_SUPABASE_URL inválida"));
    c.supabaseURL = backend;
    return c;
}

HelperConfig HelperConfig::fromEnvironment() {
    auto c = read(processEnvironment(), HelperMode::dev());
    if (!c) fatal(c.error());
    return std::move(*c);
}

void logLine(std::string_view text) {
    std::string line = "tolvek-helper: ";
    line.append(text);
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void fatal(std::string_view text) {
    logLine(text);
    std::_Exit(2);
}

}  // namespace tolvek
