#pragma once
// The desktop parts of the real program: the autostart login item, the
// launch facts, the (never made) move offer, the browser, and the status item
// in the desktop's tray when there is a display.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvekHelper/shell/services.hpp"

namespace tolvek {

// Opens pages in the user's default browser (GIO).
class DesktopWorkspace final : public Workspace {
public:
    void open(const std::string& url) override;
};

// The status item through a StatusNotifierItem (a GTK menu behind
// libayatana-appindicator) with the hint as a desktop notification. Absent
// without a display or when GTK cannot start: the agent then runs headless.
std::unique_ptr<StatusMenu> makeDesktopStatusMenu(std::shared_ptr<RequestHandler> host,
                                                  std::optional<std::string> webURL,
                                                  std::function<void()> beforeExit);

// ShellParts::interim() with the desktop parts above in place of the
// stand-ins, for the process started with `args`.
ShellParts desktopParts(const std::vector<std::string>& args);

}  // namespace tolvek
