// Start-up of the real program: the configuration is checked before any
// folder exists, a second agent on a taken port leaves its data folder alone,
// and the lines on standard error are exact.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "TolvekHelper/shell/startup.hpp"
#include "TolvekHelper/tests/support/net.hpp"
#include "TolvekHelper/tests/support/proc.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;
using test::TempDir;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kBin = TOLVEK_HELPER_BIN;

Env baseEnv(const fs::path& data, std::uint16_t port) {
    // The user's own settings and login items stay out of reach, and no
    // browser opens for a run without --dev.
    return {{"TK_DATA_DIR", data.string()},
            {"TK_HELPER_PORT", std::to_string(port)},
            {"TK_NO_STATUS_ITEM", "1"},
            {"TK_NO_LOGIN_ITEM", "1"},
            {"XDG_CONFIG_HOME", (data.parent_path() / "config").string()}};
}

struct Ended {
    std::optional<int> status;
    std::string error;
};

Ended runToEnd(const std::vector<std::string>& args, const Env& env, const std::vector<std::string>& unset = {}) {
    Child c(args, env, unset);
    auto status = c.waitExit(20s);
    return {status, c.error()};
}

TEST(Startup, ConfigurationFailsBeforeAnyFolderExists) {
    TempDir t;
    const fs::path data = t.path() / "data";
    for (const char* url : {"ftp://127.0.0.1:58321", "", "127.0.0.1:58321"}) {
        Env env = baseEnv(data, test::freePort());
        env.emplace_back("TK_SUPABASE_URL", url);
        auto end = runToEnd({kBin, "--dev"}, env);
        EXPECT_EQ(end.status, 2) << url;
        EXPECT_EQ(end.error, "tolvek-helper: TK_SUPABASE_URL inválida\n") << url;
        EXPECT_FALSE(fs::exists(data)) << url;
    }
}

TEST(Startup, UnregisterLoginItemDoesNothingElse) {
    TempDir t;
    Env env = baseEnv(t.path() / "data", test::freePort());
    env.emplace_back("TK_SUPABASE_URL", "not a url");  // never read
    auto end = runToEnd({kBin, "--dev", "--unregister-login-item"}, env);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.error, "tolvek-helper: ya no abre al iniciar sesión\n");
    EXPECT_FALSE(fs::exists(t.path() / "data"));
}

TEST(Startup, UnknownArgumentsGetTheUsageLine) {
    TempDir t;
    const std::vector<std::vector<std::string>> lines = {
        {kBin, "--help"}, {kBin, "--dev", "--verbose"}, {kBin, "dev"}, {kBin, "--unregister-login-item", "-x"}};
    for (const auto& args : lines) {
        auto end = runToEnd(args, baseEnv(t.path() / "data", test::freePort()));
        EXPECT_EQ(end.status, 2) << args[1];
        EXPECT_EQ(end.error, "tolvek-helper: uso: tolvek-helper [--dev] | tolvek-helper --unregister-login-item\n")
            << args[1];
        EXPECT_FALSE(fs::exists(t.path() / "data")) << args[1];
    }
    // The autostart entry's mark is no stranger.
    const std::uint16_t port = test::freePort();
    Child agent({kBin, "--dev", "--login-item"}, baseEnv(t.path() / "data", port));
    EXPECT_TRUE(agent.waitForError("escuchando en 127.0.0.1:" + std::to_string(port), 20s)) << agent.error();
}

TEST(Startup, BadDataRootsAreRefused) {
    TempDir t;
    std::ofstream(t.path() / "file") << "x";
    struct Case {
        fs::path data;
        std::string line;
        fs::path untouched;
    } cases[] = {
        {t.path() / "bad\xff" / "data",
         "tolvek-helper: la ruta de la carpeta de datos no es UTF-8 válido; elige otra con TK_DATA_DIR\n",
         t.path() / "bad\xff"},
        {t.path() / "file" / "data", "tolvek-helper: no se pudo preparar el directorio local\n", {}},
    };
    for (const auto& c : cases) {
        auto end = runToEnd({kBin, "--dev"}, baseEnv(c.data, test::freePort()));
        EXPECT_EQ(end.status, 2);
        EXPECT_EQ(end.error, c.line);
        if (!c.untouched.empty()) {
            EXPECT_FALSE(fs::exists(c.untouched));
        }
    }
}

TEST(Startup, SecondAgentOnTheSamePortLeavesItsDataAlone) {
    TempDir t;
    const std::uint16_t port = test::freePort();
    const fs::path first = t.path() / "first";
    fs::create_directories(first / "tmp/open");
    std::ofstream(first / "tmp/open/left-over.pdf") << "plaintext";

    Child agent({kBin, "--dev"}, baseEnv(first, port));
    const std::string listening = "tolvek-helper: escuchando en 127.0.0.1:" + std::to_string(port) + "\n";
    ASSERT_TRUE(agent.waitForError(listening + "tolvek-helper: modo desarrollo (orígenes y Supabase locales por defecto)\n", 20s))
        << agent.error();
    // The vault host opened the secure store before the server listened.
    EXPECT_TRUE(agent.error().starts_with("tolvek-helper: claves del dispositivo en ")) << agent.error();
    EXPECT_EQ(test::withoutKeysLine(agent.error()),
              listening + "tolvek-helper: modo desarrollo (orígenes y Supabase locales por defecto)\n");
    for (const char* sub : {"tk", "cd"}) {
        struct stat st {};
        ASSERT_EQ(::stat((first / sub).c_str(), &st), 0) << sub;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
    }
    EXPECT_FALSE(fs::exists(first / "tmp"));  // plaintext of an earlier run is gone

    const fs::path second = t.path() / "second";
    auto end = runToEnd({kBin, "--dev"}, baseEnv(second, port));
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.error, "tolvek-helper: ya hay un helper escuchando en 127.0.0.1:" + std::to_string(port) +
                             "; no se toca la carpeta de datos\n");
    EXPECT_FALSE(fs::exists(second));

    // Without --dev there is no development line.
    const std::uint16_t port2 = test::freePort();
    Env prod = baseEnv(t.path() / "prod", port2);
    prod.emplace_back("TK_SUPABASE_URL", "https://backend.example");
    Child quiet({kBin}, prod);
    ASSERT_TRUE(quiet.waitForError("escuchando", 20s)) << quiet.error();
    EXPECT_EQ(test::withoutKeysLine(quiet.error()), "tolvek-helper: escuchando en 127.0.0.1:" + std::to_string(port2) + "\n");
}

// The running agent keeps its memory (session keys, opened documents) out of
// core files and out of reach of the user's other processes. The kernel
// hands the files in /proc/<pid> of a process that is not dumpable to root,
// whoever runs it; so, when the test is root, the agent runs as an
// unprivileged user.
TEST(Startup, TheAgentIsNotDumpable) {
    TempDir t;
    fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const bool root = ::geteuid() == 0;
    const uid_t uid = root ? 65534 : ::geteuid();
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "TK_CORE_DUMPS=1" : "default");
        const fs::path home = t.path() / (allowed ? "allowed" : "default");
        fs::create_directories(home);
        if (root) {
            ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
        }
        Env env = baseEnv(home / "data", test::freePort());
        for (const auto& [k, sub] : {std::pair<const char*, const char*>{"HOME", ""}, {"XDG_STATE_HOME", "state"},
                                     {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "share"},
                                     {"XDG_CACHE_HOME", "cache"}})
            env.emplace_back(k, (home / sub).string());
        if (allowed) env.emplace_back("TK_CORE_DUMPS", "1");
        std::vector<std::string> argv = {kBin, "--dev"};
        if (root) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        Child agent(argv, env);
        ASSERT_TRUE(agent.waitForError("escuchando", 20s)) << agent.error();
        EXPECT_EQ(agent.error().find("volcados de memoria permitidos") != std::string::npos, allowed) << agent.error();

        // Uid: real, effective, saved, file system.
        const std::string u = std::to_string(uid);
        EXPECT_EQ(test::procLine(agent.pid(), "status", "Uid:"), "\t" + u + "\t" + u + "\t" + u + "\t" + u);
        struct stat st {};
        ASSERT_EQ(::stat(("/proc/" + std::to_string(agent.pid()) + "/status").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, allowed ? uid : 0u);
        if (!allowed) {
            // No core file, soft or hard limit.
            const auto [soft, hard] = test::limitOf(agent.pid(), "Max core file size");
            EXPECT_EQ(soft + " " + hard, "0 0");
        }
    }
}

TEST(Startup, PortProbe) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);
    EXPECT_FALSE(portTaken(port));  // bound but not listening
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_TRUE(portTaken(port));
    ::close(fd);
    EXPECT_FALSE(portTaken(port));
}

}  // namespace
}  // namespace tolvek
