#include "TolvekHelper/shell/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "TolvekHelper/host/vault_host.hpp"
#include "TolvekHelper/shell/launch.hpp"
#include "vault-core/src/canon/text.hpp"

namespace tolvek {

namespace {

class NoLoginItem final : public LoginItem {
public:
    bool unregister() override { return true; }  // nothing was registered
    LoginItemOutcome registerOnFirstLaunch() override { return LoginItemOutcome::skipped; }
};

class UninstalledLaunch final : public LaunchContext {
public:
    bool installedApp() override { return false; }
    bool otherCopyRunning() override { return false; }
    bool isLoginLaunch() override { return false; }
    bool isFirstRun() override { return false; }
    void markFirstRunDone() override {}
    bool opensWebOnLaunch(bool, bool) override { return false; }
};

class NoMove final : public AppMover {
public:
    void offerIfNeeded() override {}
};

class NoWorkspace final : public Workspace {
public:
    void open(const std::string&) override {}
};

}  // namespace

ShellParts ShellParts::interim() {
    ShellParts p;
    p.loginItem = std::make_unique<NoLoginItem>();
    p.launch = std::make_unique<UninstalledLaunch>();
    p.mover = std::make_unique<NoMove>();
    p.workspace = std::make_unique<NoWorkspace>();
    p.makeHost = [](const HelperConfig& config) -> PResult<std::shared_ptr<RequestHandler>> {
        ReadingParts reading{HelperFiles::root()};
        reading.pool = RecognitionPool::forAgent();
        auto host = VaultHost::open(config, readingProcedures(std::move(reading)));
        if (!host) return std::unexpected(host.error());
        return std::shared_ptr<RequestHandler>(std::move(*host));
    };
    p.warmUpRecognition = [] {};
    p.makeStatusMenu = [](std::shared_ptr<RequestHandler>, std::optional<std::string>,
                          std::function<void()>) -> std::unique_ptr<StatusMenu> { return nullptr; };
    return p;
}

void protectProcessMemory() {
    const char* dumps = std::getenv("TK_CORE_DUMPS");
    if (dumps && std::string_view(dumps) == "1") {
        logLine("volcados de memoria permitidos (TK_CORE_DUMPS=1)");
        return;
    }
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool portTaken(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

std::optional<std::string> webURLOf(const HelperConfig& config) {
    if (config.originList.empty() || !isHttpURL(config.originList.front())) return std::nullopt;
    return config.originList.front();
}

void startHelper(Helper& h) {
    const std::string port = std::to_string(h.config.port);
    // 1. Another agent (or anything else) on the port: no folder is touched.
    if (portTaken(h.config.port)) {
        if (h.parts.launch->installedApp() && h.parts.launch->otherCopyRunning()) {
            if (h.webURL) h.parts.workspace->open(*h.webURL);
            std::_Exit(0);
        }
        fatal("ya hay un helper escuchando en 127.0.0.1:" + port + "; no se toca la carpeta de datos");
    }
    // 2. Paths cross into the core as text, so the root must be UTF-8.
    if (!vault_core::canon::is_valid_utf8(HelperFiles::root().native()))
        fatal("la ruta de la carpeta de datos no es UTF-8 válido; elige otra con TK_DATA_DIR");
    if (!HelperFiles::prepare()) fatal("no se pudo preparar el directorio local");
    // 3.
    auto host = h.parts.makeHost(h.config);
    if (!host) fatal("no se pudo abrir el almacén local");
    h.host = std::move(*host);
    // 4.-6.
    h.server = std::make_unique<LocalServer>(h.config, h.host);
    if (!h.server->start()) fatal("no se puede escuchar en 127.0.0.1:" + port);
    logLine("escuchando en 127.0.0.1:" + port);
    if (HelperMode::dev()) logLine("modo desarrollo (orígenes y Supabase locales por defecto)");
    // 7.
    switch (h.parts.loginItem->registerOnFirstLaunch()) {
    case LoginItemOutcome::registered: logLine("abrirá al iniciar sesión"); break;
    case LoginItemOutcome::failed: logLine("no se pudo registrar el inicio automático"); break;
    case LoginItemOutcome::alreadyOn:
    case LoginItemOutcome::skipped: break;
    }
    // 8. Not waited for.
    if (h.parts.warmUpRecognition) std::thread(h.parts.warmUpRecognition).detach();
    // 9.-10.
    const char* noStatus = std::getenv("TK_NO_STATUS_ITEM");
    if (noStatus && std::string_view(noStatus) == "1") return;
    if (!h.parts.makeStatusMenu) return;
    h.statusMenu = h.parts.makeStatusMenu(h.host, h.webURL, [] { logLine("cerrado desde la barra de menú"); });
    if (h.statusMenu) h.statusMenu->install();
}

int helperMain(const std::vector<std::string>& args, ShellParts parts) {
    protectProcessMemory();

    // The autostart entry's own mark is known too, though not offered.
    const auto unknown = [](const std::string& a) {
        return a != "--dev" && a != "--unregister-login-item" && a != loginItemArgument;
    };
    if (args.size() > 1 && std::ranges::any_of(args.begin() + 1, args.end(), unknown)) {
        logLine("uso: tolvek-helper [--dev] | tolvek-helper --unregister-login-item");
        return 2;
    }
    if (std::ranges::find(args, "--unregister-login-item") != args.end()) {
        bool ok = parts.loginItem->unregister();
        logLine(ok ? "ya no abre al iniciar sesión" : "no se pudo quitar el inicio automático");
        return ok ? 0 : 1;
    }
    Helper h;
    h.config = HelperConfig::fromEnvironment();
    h.webURL = webURLOf(h.config);
    h.parts = std::move(parts);
    // Before launch completes: the offer to move into the applications folder.
    h.parts.mover->offerIfNeeded();
    // Launch completed.
    const bool loginLaunch = h.parts.launch->isLoginLaunch();
    startHelper(h);
    if (h.parts.launch->installedApp()) {
        const bool firstRun = h.parts.launch->isFirstRun();
        if (h.parts.launch->opensWebOnLaunch(firstRun, loginLaunch) && h.webURL) h.parts.workspace->open(*h.webURL);
        if (firstRun) {
            if (h.statusMenu) h.statusMenu->showHint();
            h.parts.launch->markFirstRunDone();
        }
    }
    // The accept thread and the connection tasks do the work from here on;
    // the process ends by a signal or through the status menu, whose events
    // are served on this thread.
    if (h.statusMenu) h.statusMenu->run();
    for (;;) ::pause();
}

}  // namespace tolvek
