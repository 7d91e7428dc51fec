#pragma once
// The agent's status item: a menu with a status line (vault locked or
// unlocked), "open the web application", "lock now" and "quit", and a hint
// shown once on the first run. The controller is the menu's model; a
// `StatusMenuView` shows it on the desktop (status_menu_gtk.cpp), and tests
// drive it without a display.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/shell/services.hpp"

namespace tolvek {

// The behaviour behind the items.
struct StatusMenuActions {
    std::function<std::optional<bool>()> vaultUnlocked;  // absent hides the status line
    std::function<void()> openWeb;
    std::function<void()> lockNow;
    std::function<void()> quit;
};

namespace StatusTexts {
inline constexpr std::string_view menuTitle = "Tolvekara";
inline constexpr std::string_view runningTitle = "Tolvekara está funcionando";
inline constexpr std::string_view unlockedTitle = "Tolvek desbloqueada";
inline constexpr std::string_view lockedTitle = "Tolvek bloqueada";
inline constexpr std::string_view openTitle = "Abrir Tolvekara…";
inline constexpr std::string_view lockTitle = "Bloquear ahora";
inline constexpr std::string_view quitTitle = "Salir de Tolvekara";
inline constexpr std::string_view hintText =
    "Tolvekara vive aquí arriba, en la casita. Desde aquí abres o bloqueas tu tolvek.";
inline constexpr std::string_view hintButton = "Entendido";
inline constexpr std::string_view iconFallbackTitle = "Tvk";
inline constexpr std::string_view accessibilityLabel = "Tolvekara";
}  // namespace StatusTexts

inline constexpr int hintSeconds = 15;

enum class MenuAction { none, openWeb, lockNow, quit };

struct StatusMenuItem {
    std::string title;
    bool separator = false;
    bool enabled = false;
    bool visible = true;
    MenuAction action = MenuAction::none;
    std::string keyEquivalent;
};

// The status icon: a house with a keyhole, as base64 PNG data at 18 and 36
// pixels.
namespace StatusIconData {
extern const std::string_view png1x;
extern const std::string_view png2x;
}  // namespace StatusIconData

// The decoded icon: PNG bytes of each size, or absent when any of the texts
// is not base64 of a PNG image of its size.
struct StatusIconImage {
    std::vector<unsigned char> png1x;
    std::vector<unsigned char> png2x;
};
std::optional<StatusIconImage> decodeStatusIcon(std::string_view png1x, std::string_view png2x);

class StatusMenuController;

// The desktop's side of the status item. Every call comes on the main thread.
class StatusMenuView {
public:
    virtual ~StatusMenuView() = default;
    // Creates and shows the item with the controller's menu; `icon` absent
    // shows `iconFallbackTitle` instead.
    virtual void install(StatusMenuController& controller, const std::optional<StatusIconImage>& icon) = 0;
    // The item at `index` changed (title or visibility).
    virtual void itemChanged(std::size_t index) = 0;
    // Shows the hint; the controller closes it through `closeHint()`.
    virtual void showHint(StatusMenuController& controller) = 0;
    virtual void closeHint() = 0;
    // Runs the desktop's event loop; a view without one returns at once.
    virtual void run() {}
};

class StatusMenuController final : public StatusMenu {
public:
    static constexpr std::size_t stateIndex = 1;

    StatusMenuController(StatusMenuActions actions, std::unique_ptr<StatusMenuView> view,
                         std::optional<StatusIconImage> icon);

    const std::vector<StatusMenuItem>& menu() const { return menu_; }
    bool hintShown() const { return hintShown_; }

    void install() override;
    // Sets the status line from `vaultUnlocked`; the view hears of a change.
    void refresh();
    // An item was chosen.
    void activate(MenuAction action);
    void showHint() override;
    // A second call does nothing.
    void closeHint();
    void run() override;

private:
    std::vector<StatusMenuItem> menu_;
    StatusMenuActions actions_;
    std::unique_ptr<StatusMenuView> view_;
    std::optional<StatusIconImage> icon_;
    bool installed_ = false;
    bool hintShown_ = false;
};

// The actions over the vault host's sessions, the page and start-up's
// farewell line.
namespace HelperStatusActions {

inline constexpr std::chrono::milliseconds quitLockTimeout{5000};

struct QuitSeams {
    std::chrono::milliseconds lockTimeout = quitLockTimeout;
    std::function<void(int)> exit;  // ends the process; default std::_Exit
};

// `sessions` absent: no status line, and nothing to lock. `quit` locks all
// sessions on a background thread, waits for that at most `lockTimeout`,
// calls `beforeExit` and ends the process with status 0.
StatusMenuActions make(std::shared_ptr<SessionControl> sessions, std::optional<std::string> webURL,
                       std::function<void()> beforeExit, std::shared_ptr<Workspace> workspace,
                       QuitSeams seams = {});

}  // namespace HelperStatusActions

}  // namespace tolvek
