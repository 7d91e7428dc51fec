// The real program on a desktop: the login item it registers on its first
// installed start and removes with --unregister-login-item, the headless run
// without a display, and, under Xvfb with a D-Bus session and a tray, its
// status item, its menu (kept as a screenshot) and the quit item.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "TolvekHelper/tests/support/net.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::TempDir;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kBin = TOLVEK_HELPER_BIN;
const std::string kEntry = "autostart/com.zenthaval.tolvekara.helper.desktop";

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool onPath(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// No page (so no browser opens), no status item, and the user's own folders
// out of reach.
Env installedEnv(const fs::path& dir, std::uint16_t port) {
    return {{"TK_DATA_DIR", (dir / "data").string()},
            {"TK_HELPER_PORT", std::to_string(port)},
            {"TK_NO_STATUS_ITEM", "1"},
            {"TK_WEB_ORIGINS", ""},
            {"TK_SUPABASE_URL", "https://backend.example"},
            {"XDG_CONFIG_HOME", (dir / "config").string()}};
}

TEST(DesktopProgram, LoginItemRegisteredOnceAndRemovedOnRequest) {
    TempDir t;
    const fs::path entry = t.path() / "config" / kEntry;
    const fs::path defaults = t.path() / "config" / "Tolvekara-prod" / "defaults.json";
    const std::vector<std::string> unset = {"TK_NO_LOGIN_ITEM"};
    auto start = [&](const std::string& expected) {
        const std::uint16_t port = test::freePort();
        Child agent({kBin}, installedEnv(t.path(), port), unset);
        const std::string listening = "tolvek-helper: escuchando en 127.0.0.1:" + std::to_string(port) + "\n";
        ASSERT_TRUE(agent.waitForError(listening + expected, 20s)) << agent.error();
        // The first-run flag is written right after the start sequence.
        for (int i = 0; i < 200 && readAll(defaults).find("firstRunDone") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(test::withoutKeysLine(agent.error()), listening + expected);
    };

    start("tolvek-helper: abrirá al iniciar sesión\n");
    ASSERT_TRUE(fs::exists(entry));
    const std::string text = readAll(entry);
    EXPECT_NE(text.find("Exec=\"" + fs::canonical(kBin).string() + "\" --login-item\n"), std::string::npos) << text;
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
    const std::string flags = readAll(defaults);
    EXPECT_NE(flags.find("\"firstRunDone\": true"), std::string::npos) << flags;
    EXPECT_NE(flags.find("\"loginItemRegistered\": true"), std::string::npos) << flags;

    // Removed by the user: the next start leaves it removed.
    fs::remove(entry);
    start("");
    EXPECT_FALSE(fs::exists(entry));

    // --unregister-login-item removes the entry and forgets the registration,
    // and touches nothing else.
    std::ofstream(entry) << text;
    Child unregister({kBin, "--unregister-login-item"}, installedEnv(t.path() / "other", test::freePort()), unset);
    EXPECT_EQ(unregister.waitExit(20s), 0);
    EXPECT_EQ(unregister.error(), "tolvek-helper: ya no abre al iniciar sesión\n");
    Child again({kBin, "--unregister-login-item"},
                {{"XDG_CONFIG_HOME", (t.path() / "config").string()}, {"TK_DATA_DIR", (t.path() / "d2").string()}},
                unset);
    EXPECT_EQ(again.waitExit(20s), 0);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(readAll(defaults).find("loginItemRegistered"), std::string::npos);
    EXPECT_FALSE(fs::exists(t.path() / "d2"));
}

TEST(DesktopProgram, WithoutADisplayItRunsHeadless) {
    TempDir t;
    const std::uint16_t port = test::freePort();
    Env env = installedEnv(t.path(), port);
    std::erase_if(env, [](const auto& kv) { return kv.first == "TK_NO_STATUS_ITEM"; });
    Child agent({kBin, "--dev"}, env, {"DISPLAY", "WAYLAND_DISPLAY", "TK_NO_STATUS_ITEM"});
    const std::string lines = "tolvek-helper: escuchando en 127.0.0.1:" + std::to_string(port) +
                              "\ntolvek-helper: modo desarrollo (orígenes y Supabase locales por defecto)\n";
    ASSERT_TRUE(agent.waitForError(lines, 20s)) << agent.error();
    EXPECT_EQ(agent.waitExit(300ms), std::nullopt);  // still serving
    EXPECT_EQ(test::withoutKeysLine(agent.error()), lines);
}

// Starts a tray, the agent, opens its menu, takes a screenshot, and chooses
// the quit item with the keyboard. Every wait is bounded.
constexpr const char* kTrayScript = R"SH(
bin=$1; out=$2; port=$3
trayer --edge top --align right --widthtype request --height 32 --SetDockType false >/dev/null 2>&1 &
tray=$!
i=0; until xdotool search --classname trayer >/dev/null 2>&1 || [ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done
TK_DATA_DIR=$out/data XDG_CONFIG_HOME=$out/config TK_HELPER_PORT=$port NO_AT_BRIDGE=1 "$bin" --dev 2>"$out/helper.err" &
helper=$!
i=0; until xdotool search --name 'Tolvekara está funcionando' >/dev/null 2>&1 || [ $i -ge 150 ]; do sleep 0.1; i=$((i+1)); done
item=$(xdotool search --name 'Tolvekara está funcionando' | head -n 1)
if [ -z "$item" ]; then echo "no status item" >"$out/result"; kill -9 $helper $tray; exit 0; fi
eval "$(xdotool getwindowgeometry --shell "$item")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 1
if command -v import >/dev/null 2>&1; then import -window root "$out/menu.png"; fi
xdotool key Up Return
i=0; while kill -0 $helper 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
kill -9 $helper 2>/dev/null
wait $helper
echo "exit $?" >"$out/result"
kill $tray
)SH";

TEST(DesktopProgram, StatusItemInATray) {
    for (const char* tool : {"xvfb-run", "dbus-run-session", "trayer", "xdotool"}) {
        if (!onPath(tool)) GTEST_SKIP() << tool << " is missing: no tray host, the headless test covers the rest";
    }
    TempDir t;
    const fs::path script = t.path() / "tray.sh";
    std::ofstream(script) << kTrayScript;
    const std::uint16_t port = test::freePort();
    Child run({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 640x240x24", "dbus-run-session", "--", "/bin/sh",
               script.string(), kBin, t.path().string(), std::to_string(port)},
              {}, {"TK_NO_STATUS_ITEM", "TK_DATA_DIR", "TK_HELPER_PORT"});
    ASSERT_EQ(run.waitExit(60s), 0) << run.error();
    const std::string result = readAll(t.path() / "result");
    const std::string err = readAll(t.path() / "helper.err");
    if (result == "no status item\n") GTEST_SKIP() << "the tray took no item: " << err;
    // The quit item ends the agent with status 0 and its farewell line.
    EXPECT_EQ(result, "exit 0\n") << err;
    EXPECT_NE(err.find("tolvek-helper: escuchando en 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("tolvek-helper: cerrado desde la barra de menú\n")) << err;
    // The menu as it looked, for people to see.
    if (fs::exists(t.path() / "menu.png")) fs::copy_file(t.path() / "menu.png", "shell_status_menu.png",
                                                          fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace tolvek
