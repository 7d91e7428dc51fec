// The status item on a Linux desktop: a StatusNotifierItem through
// libayatana-appindicator (which falls back to an XEmbed tray icon), its GTK
// menu, and the first-run hint as a desktop notification.
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <string_view>

#include "TolvekHelper/shell/config.hpp"
#include "TolvekHelper/shell/desktop.hpp"
#include "TolvekHelper/shell/files.hpp"
#include "TolvekHelper/shell/status_menu.hpp"

namespace tolvek {

namespace {

constexpr const char* iconName = "tolvekara-status";
constexpr const char* indexKey = "tolvek-item";

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

// The tray host loads the icon from a file: one in a private folder of the
// user's runtime (else cache) folder.
std::optional<std::filesystem::path> writeIcon(const StatusIconImage& icon) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime && *runtime == '/' ? runtime : g_get_user_cache_dir();
    auto dir = HelperFiles::dirUnder(base, HelperFiles::defaultFolder());
    if (!dir) return std::nullopt;
    auto file = *dir / (std::string(iconName) + ".png");
    if (!HelperFiles::writePrivate(icon.png2x, file)) return std::nullopt;
    return file;
}

class GtkStatusView final : public StatusMenuView {
public:
    void install(StatusMenuController& controller, const std::optional<StatusIconImage>& icon) override {
        controller_ = &controller;
        menu_ = gtk_menu_new();
        GtkAccelGroup* keys = gtk_accel_group_new();
        gtk_menu_set_accel_group(GTK_MENU(menu_), keys);
        const auto& items = controller.menu();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            GtkWidget* w =
                item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
            gtk_widget_set_sensitive(w, item.enabled);
            if (item.action != MenuAction::none) {
                g_object_set_data(G_OBJECT(w), indexKey, GSIZE_TO_POINTER(i));
                g_signal_connect(w, "activate", G_CALLBACK(onActivate), this);
            }
            // The desktop's form of a menu key: Ctrl with the letter.
            if (!item.keyEquivalent.empty()) {
                gtk_widget_add_accelerator(w, "activate", keys, gdk_unicode_to_keyval(item.keyEquivalent[0]),
                                           GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
            gtk_widget_set_visible(w, item.visible);
            widgets_.push_back(w);
        }
        g_object_unref(keys);  // the menu holds it

        const std::string id(LoginItem::bundleID);
        indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (auto file = icon ? writeIcon(*icon) : std::nullopt) {
            iconFile_ = file->string();
            app_indicator_set_icon_theme_path(indicator_, file->parent_path().c_str());
            app_indicator_set_icon_full(indicator_, iconName, std::string(StatusTexts::accessibilityLabel).c_str());
        } else {
            const std::string label(StatusTexts::iconFallbackTitle);
            app_indicator_set_label(indicator_, label.c_str(), label.c_str());
        }
        // The tray shows the title where a tool tip would be.
        app_indicator_set_title(indicator_, std::string(StatusTexts::runningTitle).c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // A tray menu tells nobody when it opens, so the status line follows
        // the sessions every second instead.
        g_timeout_add_seconds(1, onTick, this);
    }

    void itemChanged(std::size_t index) override {
        if (index >= widgets_.size() || !controller_) return;
        const auto& item = controller_->menu()[index];
        gtk_menu_item_set_label(GTK_MENU_ITEM(widgets_[index]), item.title.c_str());
        gtk_widget_set_visible(widgets_[index], item.visible);
    }

    void showHint(StatusMenuController& controller) override {
        controller_ = &controller;
        if (!notify_is_initted() && !notify_init(std::string(StatusTexts::menuTitle).c_str())) return;
        hint_ = notify_notification_new(std::string(StatusTexts::menuTitle).c_str(),
                                        std::string(StatusTexts::hintText).c_str(),
                                        iconFile_.empty() ? nullptr : iconFile_.c_str());
        notify_notification_set_timeout(hint_, hintSeconds * 1000);
        notify_notification_add_action(hint_, "ok", std::string(StatusTexts::hintButton).c_str(), onHintButton, this,
                                       nullptr);
        notify_notification_show(hint_, nullptr);  // no notification service: nothing to show
        hintTimer_ = g_timeout_add_seconds(hintSeconds, onHintTimer, this);
    }

    void closeHint() override {
        if (hintTimer_) g_source_remove(hintTimer_);
        hintTimer_ = 0;
        if (!hint_) return;
        notify_notification_close(hint_, nullptr);
        g_object_unref(hint_);
        hint_ = nullptr;
    }

    void run() override { gtk_main(); }

private:
    static void onActivate(GtkMenuItem* item, gpointer self) {
        auto* view = static_cast<GtkStatusView*>(self);
        auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), indexKey));
        view->controller_->activate(view->controller_->menu()[index].action);
    }
    static gboolean onTick(gpointer self) {
        static_cast<GtkStatusView*>(self)->controller_->refresh();
        return G_SOURCE_CONTINUE;
    }
    static void onHintButton(NotifyNotification*, char*, gpointer self) {
        static_cast<GtkStatusView*>(self)->controller_->closeHint();
    }
    static gboolean onHintTimer(gpointer self) {
        auto* view = static_cast<GtkStatusView*>(self);
        view->hintTimer_ = 0;
        view->controller_->closeHint();
        return G_SOURCE_REMOVE;
    }

    StatusMenuController* controller_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::vector<GtkWidget*> widgets_;
    AppIndicator* indicator_ = nullptr;
    std::string iconFile_;
    NotifyNotification* hint_ = nullptr;
    guint hintTimer_ = 0;
};

}  // namespace

std::unique_ptr<StatusMenu> makeDesktopStatusMenu(std::shared_ptr<RequestHandler> host,
                                                  std::optional<std::string> webURL,
                                                  std::function<void()> beforeExit) {
    if (!hasDisplay() || !gtk_init_check(nullptr, nullptr)) return nullptr;
    auto actions = HelperStatusActions::make(std::dynamic_pointer_cast<SessionControl>(host), std::move(webURL),
                                             std::move(beforeExit), std::make_shared<DesktopWorkspace>());
    return std::make_unique<StatusMenuController>(
        std::move(actions), std::make_unique<GtkStatusView>(),
        decodeStatusIcon(StatusIconData::png1x, StatusIconData::png2x));
}

}  // namespace tolvek
