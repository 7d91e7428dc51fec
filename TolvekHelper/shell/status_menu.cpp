#include "TolvekHelper/shell/status_menu.hpp"

#include <sodium.h>

#include <cstdlib>
#include <semaphore>
#include <thread>

namespace tolvek {

namespace {

std::optional<std::vector<unsigned char>> decodePng(std::string_view b64, std::uint32_t side) {
    std::vector<unsigned char> bytes(b64.size() / 4 * 3 + 3);
    std::size_t len = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(len);
    // Signature, then the IHDR chunk: width, height, 8-bit depth, RGBA.
    static constexpr unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < 33 || !std::equal(std::begin(signature), std::end(signature), bytes.begin())) return std::nullopt;
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
               (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    };
    if (be32(8) != 13 || std::string_view(reinterpret_cast<const char*>(&bytes[12]), 4) != "IHDR") return std::nullopt;
    if (be32(16) != side || be32(20) != side || bytes[24] != 8 || bytes[25] != 6) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<StatusIconImage> decodeStatusIcon(std::string_view png1x, std::string_view png2x) {
    auto small = decodePng(png1x, 18);
    auto large = decodePng(png2x, 36);
    if (!small || !large) return std::nullopt;
    return StatusIconImage{std::move(*small), std::move(*large)};
}

StatusMenuController::StatusMenuController(StatusMenuActions actions, std::unique_ptr<StatusMenuView> view,
                                           std::optional<StatusIconImage> icon)
    : actions_(std::move(actions)), view_(std::move(view)), icon_(std::move(icon)) {
    using namespace StatusTexts;
    menu_ = {
        {std::string(runningTitle), false, false, true, MenuAction::none, ""},
        {"", false, false, true, MenuAction::none, ""},  // the status line
        {"", true, false, true, MenuAction::none, ""},
        {std::string(openTitle), false, true, true, MenuAction::openWeb, ""},
        {std::string(lockTitle), false, true, true, MenuAction::lockNow, ""},
        {"", true, false, true, MenuAction::none, ""},
        {std::string(quitTitle), false, true, true, MenuAction::quit, "q"},
    };
    refresh();
}

void StatusMenuController::install() {
    if (!view_) return;
    view_->install(*this, icon_);
    installed_ = true;
}

void StatusMenuController::refresh() {
    std::optional<bool> unlocked = actions_.vaultUnlocked ? actions_.vaultUnlocked() : std::nullopt;
    StatusMenuItem& line = menu_[stateIndex];
    std::string title = unlocked ? std::string(*unlocked ? StatusTexts::unlockedTitle : StatusTexts::lockedTitle) : "";
    const bool visible = unlocked.has_value();
    if (title == line.title && visible == line.visible) return;
    line.title = std::move(title);
    line.visible = visible;
    if (view_ && installed_) view_->itemChanged(stateIndex);
}

void StatusMenuController::activate(MenuAction action) {
    const std::function<void()>* f = nullptr;
    switch (action) {
    case MenuAction::openWeb: f = &actions_.openWeb; break;
    case MenuAction::lockNow: f = &actions_.lockNow; break;
    case MenuAction::quit: f = &actions_.quit; break;
    case MenuAction::none: break;
    }
    if (f && *f) (*f)();
}

void StatusMenuController::showHint() {
    if (hintShown_ && view_) view_->closeHint();  // a new hint replaces the old one
    hintShown_ = true;
    if (view_) view_->showHint(*this);
}

void StatusMenuController::closeHint() {
    if (!hintShown_) return;
    hintShown_ = false;
    if (view_) view_->closeHint();
}

void StatusMenuController::run() {
    if (view_) view_->run();
}

StatusMenuActions HelperStatusActions::make(std::shared_ptr<SessionControl> sessions,
                                            std::optional<std::string> webURL, std::function<void()> beforeExit,
                                            std::shared_ptr<Workspace> workspace, QuitSeams seams) {
    if (!seams.exit) seams.exit = [](int status) { std::_Exit(status); };
    StatusMenuActions a;
    if (sessions) {
        a.vaultUnlocked = [sessions]() -> std::optional<bool> { return sessions->hasOpenSessions(); };
    } else {
        a.vaultUnlocked = []() -> std::optional<bool> { return std::nullopt; };
    }
    a.openWeb = [webURL, workspace] {
        if (webURL && workspace) workspace->open(*webURL);
    };
    // Locking waits for the core's queue, so it never runs on the menu's thread.
    a.lockNow = [sessions] {
        if (sessions) std::thread([sessions] { sessions->lockAll(); }).detach();
    };
    a.quit = [sessions, beforeExit = std::move(beforeExit), seams = std::move(seams)] {
        std::thread([sessions, beforeExit, seams] {
            auto locked = std::make_shared<std::binary_semaphore>(0);
            if (sessions) {
                std::thread([sessions, locked] {
                    try {
                        sessions->lockAll();
                    } catch (...) {
                        // Whatever the lock's result, quitting goes on.
                    }
                    locked->release();
                }).detach();
            } else {
                locked->release();
            }
            // A core busy elsewhere (a prompt waiting for the user) must not
            // keep the agent from quitting.
            (void)locked->try_acquire_for(seams.lockTimeout);
            if (beforeExit) beforeExit();
            seams.exit(0);
        }).detach();
    };
    return a;
}

}  // namespace tolvek
