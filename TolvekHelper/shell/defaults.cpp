#include "TolvekHelper/shell/defaults.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

namespace tolvek {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The stored object; an unreadable or malformed file reads as no flags.
Json load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Json::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Json::object();
    return j;
}

bool store(const fs::path& file, const Json& j) {
    // The folder holds only this agent's settings: private like the data root.
    if (!HelperFiles::dirUnder(file.parent_path().parent_path(), file.parent_path().filename().string()))
        return false;
    const std::string text = j.dump(2) + "\n";
    return HelperFiles::writePrivate(
               {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, file)
        .has_value();
}

}  // namespace

fs::path UserDefaults::configHome(const EnvLookup& env) {
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) return *xdg;
    std::string home = HelperFiles::homeFolder(env);
    if (home.empty()) return {};
    return fs::path(home) / ".config";
}

fs::path UserDefaults::fileFor(const EnvLookup& env, bool dev) {
    fs::path base = configHome(env);
    if (base.empty()) return {};
    return base / (dev ? "Tolvekara" : "Tolvekara-prod") / "defaults.json";
}

std::optional<bool> UserDefaults::get(std::string_view key) const {
    if (file_.empty()) return std::nullopt;
    Json j = load(file_);
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

bool UserDefaults::set(std::string_view key, bool value) {
    if (file_.empty()) return false;
    Json j = load(file_);
    j[std::string(key)] = value;
    return store(file_, j);
}

bool UserDefaults::remove(std::string_view key) {
    if (file_.empty()) return false;
    Json j = load(file_);
    if (j.erase(std::string(key)) == 0) return true;
    return store(file_, j);
}

}  // namespace tolvek
