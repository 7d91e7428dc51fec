// The configuration read from the environment: port forms, origin lists and
// the backend URL, with their development and production defaults.
#include <gtest/gtest.h>

#include <map>

#include "TolvekHelper/shell/config.hpp"
#include "TolvekHelper/shell/startup.hpp"

namespace tolvek {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(HelperConfig, PortForms) {
    struct Case {
        std::optional<std::string> text;
        std::uint16_t port;
    } cases[] = {
        {std::nullopt, 58440}, {"", 58440},      {"8080", 8080},   {"+8080", 8080}, {"65535", 65535},
        {"65536", 58440},      {"-1", 58440},    {"80a", 58440},   {" 80", 58440},  {"+", 58440},
        {"99999999999999999999", 58440},         {"0", 58440},     {"-0", 58440},   {"000123", 123},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsePort(c.text), c.port) << (c.text ? *c.text : "(absent)");
        std::map<std::string, std::string> env;
        if (c.text) env["TK_HELPER_PORT"] = *c.text;
        EXPECT_EQ(HelperConfig::read(envOf(env), false)->port, c.port);
    }
}

TEST(HelperConfig, OriginsAreTrimmedInOrderWithoutEmptyPieces) {
    auto c = HelperConfig::read(envOf({{"TK_WEB_ORIGINS", " http://a:1 ,,\thttp://b:2\xE2\x80\x83, ,http://a:1"}}), false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->originList, (std::vector<std::string>{"http://a:1", "http://b:2", "http://a:1"}));
    EXPECT_EQ(c->origins, (std::set<std::string>{"http://a:1", "http://b:2"}));
    // Line breaks are not trimmed: such an origin never matches a header.
    EXPECT_EQ(parseOrigins("http://a:1\n"), (std::vector<std::string>{"http://a:1\n"}));
}

TEST(HelperConfig, DefaultsFollowTheMode) {
    auto dev = HelperConfig::read(envOf({}), true);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->originList, (std::vector<std::string>{"http://localhost:8084", "http://127.0.0.1:8084"}));
    EXPECT_EQ(dev->supabaseURL, "http://127.0.0.1:58321");
    EXPECT_EQ(dev->port, 58440);
    auto prod = HelperConfig::read(envOf({}), false);
    ASSERT_TRUE(prod);
    EXPECT_EQ(prod->originList, parseOrigins(HelperDefaults::prodOrigins));
    EXPECT_EQ(prod->supabaseURL, HelperDefaults::prodSupabase);
    // Set but empty: no origin at all, and no page to open.
    auto none = HelperConfig::read(envOf({{"TK_WEB_ORIGINS", ""}}), true);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->originList.empty());
    EXPECT_EQ(webURLOf(*none), std::nullopt);
}

TEST(HelperConfig, BackendURL) {
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {"http://127.0.0.1:54321", true},  {"https://x.supabase.co/base", true}, {"", false},
        {"ftp://example.com", false},      {"HTTPS://example.com", false},       {"example.com", false},
        {"http://exa mple.com", false},    {"http://", false},
    };
    for (const auto& c : cases) {
        auto r = HelperConfig::read(envOf({{"TK_SUPABASE_URL", c.url}}), true);
        EXPECT_EQ(r.has_value(), c.ok) << c.url;
        if (!r) {
            EXPECT_EQ(r.error(), "TK_SUPABASE_URL inválida");
        } else {
            EXPECT_EQ(r->supabaseURL, c.url);
        }
    }
}

TEST(HelperConfig, WebPageIsTheFirstHttpOrigin) {
    auto page = HelperConfig::read(envOf({{"TK_WEB_ORIGINS", "https://app.example,http://x"}}), false);
    EXPECT_EQ(webURLOf(*page), "https://app.example");
    // Still an allowed origin, but no page to open.
    auto other = HelperConfig::read(envOf({{"TK_WEB_ORIGINS", "chrome-extension://abc,http://x"}}), false);
    EXPECT_TRUE(other->origins.contains("chrome-extension://abc"));
    EXPECT_EQ(webURLOf(*other), std::nullopt);
}

}  // namespace
}  // namespace tolvek
