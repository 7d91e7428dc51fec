#include "TolvekHelper/shell/desktop.hpp"

#include <gio/gio.h>

#include "TolvekHelper/capture/recognition.hpp"
#include "TolvekHelper/shell/defaults.hpp"
#include "TolvekHelper/shell/launch.hpp"
#include "TolvekHelper/shell/move_to_applications.hpp"

namespace tolvek {

void DesktopWorkspace::open(const std::string& url) {
    GError* error = nullptr;
    // Not a shell: the URL is handed over as one argument.
    // As with a click on a dead link, a failure has no one to tell.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) g_clear_error(&error);
}

ShellParts desktopParts(const std::vector<std::string>& args) {
    ShellParts p = ShellParts::interim();
    DesktopFacts facts = DesktopFacts::ofProcess(args);
    auto defaults = std::make_shared<UserDefaults>(UserDefaults::fileFor(facts.env, facts.dev));
    p.loginItem = std::make_unique<AutostartLoginItem>(facts, defaults);
    p.launch = std::make_unique<DesktopLaunch>(facts, defaults);
    p.mover = std::make_unique<PackagedAppMover>();
    p.workspace = std::make_unique<DesktopWorkspace>();
    p.makeStatusMenu = makeDesktopStatusMenu;
    // The agent's recognition workers: the first loads its engines now.
    p.warmUpRecognition = [] { RecognitionPool::forAgent()->warmUp(); };
    return p;
}

}  // namespace tolvek
