#pragma once
// What the end-to-end document benchmarks share: child processes started
// with posix_spawn (never through a shell), one HTTP request per connection
// as the browser sends it, the real program over a data root enrolled by
// `tolvek-provision` with one persona, the 25 MiB PDF, sha256 of what comes
// back, and min/median/max over interleaved rounds.
//
// The program must honour the owner's scripted answers (TK_TEST_AUTH): `make
// bench` builds it that way in a folder of its own, never the one `make run`
// starts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kOrigin = "http://127.0.0.1:8084";
// The largest document the agent takes; the PDF made for the benchmarks is
// a few KiB under it.
inline constexpr std::size_t kBlobBytes = 26214400;

inline int rounds() {
    const char* r = std::getenv("BENCH_ROUNDS");
    const int n = r ? std::atoi(r) : 7;
    return std::max(n, 1);
}

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string sha256(std::string_view bytes) {
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : h) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

inline std::vector<char*> cArgs(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts `argv` directly; its standard output goes to `out` (or /dev/null)
// and its standard error to `err` (or /dev/null).
inline pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env = {}, int out = -1,
                   int err = -1) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    auto a = cArgs(argv);
    auto e = cArgs(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&fa, err, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

inline void waitOk(pid_t pid, const std::string& what) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid " + what);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed");
}

// Runs a command to its end and checks its exit status; its standard output
// comes back.
inline std::string run(std::vector<std::string> argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string what = argv[0];
    const pid_t pid = spawn(std::move(argv), {}, p[1]);
    ::close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    waitOk(pid, what);
    return out;
}

// Seconds from start to exit of each command in turn (a yardstick as a user
// runs it: one process after the other, nothing in between).
inline double timed(std::vector<std::vector<std::string>> commands) {
    const auto t0 = Clock::now();
    for (auto& argv : commands) {
        const std::string what = argv[0];
        waitOk(spawn(std::move(argv)), what);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Stats {
    double min = 0, median = 0, max = 0;
};

inline Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

// "median (min-max)" with `digits` decimals.
inline std::string show(const Stats& s, int digits = 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", digits, s.median, digits, s.min, digits, s.max);
    return buf;
}

inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A new connection to the agent's port on 127.0.0.1; -1 when refused.
inline int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A child whose standard error is read until a line appears; killed and
// reaped when it goes.
class Process {
public:
    Process(std::vector<std::string> argv, const std::vector<std::string>& env) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = spawn(std::move(argv), env, -1, p[1]);
        ::close(p[1]);
        err_ = p[0];
    }
    ~Process() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(err_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // What follows `text` on standard error, once it appeared.
    std::string waitFor(const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (log_.find(text) == std::string::npos) {
            if (Clock::now() > deadline) throw std::runtime_error("no \"" + text + "\": " + log_);
            pollfd pf{err_, POLLIN, 0};
            if (::poll(&pf, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("ended: " + log_);
            log_.append(buf, static_cast<std::size_t>(n));
        }
        return log_.substr(log_.find(text) + text.size());
    }

    // A byte count from /proc/<pid>/status ("VmRSS:", "VmHWM:").
    std::size_t status(const char* key) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
        return 0;
    }
    // Waits until resident memory stays within 256 KiB for a second (the
    // start-up warm-up of text recognition grows it for a while), at most
    // 30 s, so that growth measured afterwards is the request's own.
    void settle() const {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::size_t last = status("VmRSS:");
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::size_t now = status("VmRSS:");
            if ((now > last ? now - last : last - now) < (256u << 10)) return;
            last = now;
        }
    }
    // Forgets the high-water mark of resident memory (clear_refs 5).
    void resetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string log_;
};

// Where an answer is received: one buffer kept across requests, as a
// long-lived browser keeps its memory, so that the client touching 25 MiB of
// fresh memory of its own is not counted against the agent.
class Answer {
public:
    std::string_view text() const { return {buf_.data(), size_}; }

    // Sends `request` on a new connection and receives the whole answer.
    void roundTrip(std::uint16_t port, const std::string& request) {
        const int fd = connectTo(port);
        if (fd < 0) throw std::runtime_error("connect");
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        size_ = 0;
        for (;;) {
            if (size_ == buf_.size()) buf_.resize(std::max<std::size_t>(buf_.size() * 2, 1 << 16));
            const ssize_t n = ::recv(fd, buf_.data() + size_, buf_.size() - size_, 0);
            if (n <= 0) break;
            size_ += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

private:
    std::vector<char> buf_;
    std::size_t size_ = 0;
};

// One request on its own connection; the whole answer.
inline std::string roundTrip(std::uint16_t port, const std::string& request) {
    Answer a;
    a.roundTrip(port, request);
    return std::string(a.text());
}

inline std::string_view bodyOf(std::string_view answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string_view() : answer.substr(at + 4);
}

// The scratch folder, the enrolled identity and the PDF; agents are
// started over the data root one at a time.
class Fixture {
public:
    Fixture() {
        std::string t = (fs::temp_directory_path() / "tolvek-bench-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        dir = t;
        root = dir / "data";
        home = dir / "home";
        fs::create_directories(home);
        std::ofstream(home / "answers") << "granted\n";

        identity = Json::parse(run({TOLVEK_PROVISION_BIN, root.string(), "--machine-key",
                                    (home / "state" / "Tolvekara" / "machine.key").string()}));

        pdf = dir / "big.pdf";
        run({"/usr/bin/python3", E2E_DATA_DIR "/make_big_pdf.py", pdf.string(), std::to_string(kBlobBytes)});
        plaintext = readFile(pdf);
        plaintextSha = sha256(plaintext);
    }
    ~Fixture() {
        agent.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A new agent process over the data root (the one before is stopped
    // first), with a session unlocked; `env` is added to its environment.
    void startAgent(const std::vector<std::string>& env = {}) {
        agent.reset();
        port = freePort();
        std::vector<std::string> all = {"TK_DATA_DIR=" + root.string(),
                                        "TK_HELPER_PORT=" + std::to_string(port),
                                        std::string("TK_WEB_ORIGINS=") + kOrigin,
                                        "TK_NO_STATUS_ITEM=1",
                                        "TK_NO_LOGIN_ITEM=1",
                                        "TK_TEST_AUTH=" + (home / "answers").string(),
                                        "HOME=" + home.string(),
                                        "XDG_STATE_HOME=" + (home / "state").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "DISPLAY="};
        all.insert(all.end(), env.begin(), env.end());
        agent = std::make_unique<Process>(std::vector<std::string>{TOLVEK_HELPER_BIN, "--dev"}, all);
        agent->waitFor("escuchando en 127.0.0.1:");
        Json unlock = identity;
        unlock["now"] = static_cast<std::uint64_t>(std::time(nullptr));
        for (const char* k : {"devicePub", "wrapCrCt", "machineKey"}) unlock.erase(k);
        session = call("sessionUnlock", Json::array({unlock, "Abrir"}))["session"];
        // A new session gets the persona's key the way any new session does:
        // by accepting the persona's grant to this user.
        if (!personaId.empty()) {
            const Json a = call("grantPrepareAccept", Json::array({session, grant, persona, identity.at("ownKeys"),
                                                                   Json::array(), unlock["now"]}));
            call("preparedCommit", Json::array({session, a["prepared"]}));
        }
    }

    std::string request(const std::string& path, const std::string& body) const {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + kOrigin +
               "\r\nx-tolvek-helper: 1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string post(const std::string& path, const std::string& body) const {
        return roundTrip(port, request(path, body));
    }

    Json call(const std::string& method, Json args) const {
        const Json j = Json::parse(bodyOf(post("/v1/rpc", Json{{"method", method}, {"args", std::move(args)}}.dump())));
        if (!j.contains("ok")) throw std::runtime_error(method + ": " + j.dump());
        return j["ok"];
    }

    // The family and the persona every document goes to; made once.
    void makePersona() {
        family = call("newUuid", Json::array()).get<std::string>();
        const Json made = call(
            "personaPrepareCreate",
            Json::array({session, family, R"({"schema_version":1,"kind":"self","display_name":"B"})",
                         static_cast<std::uint64_t>(std::time(nullptr))}));
        call("preparedCommit", Json::array({session, made["prepared"]}));
        personaId = made["personaId"].get<std::string>();
        grant = made["grant"];
        persona = {{"personaId", made["personaId"]},
                   {"familyId", made["familyId"]},
                   {"cpVersion", made["cpVersion"]},
                   {"profileVersion", made["profileVersion"]},
                   {"profileCt", made["profileCt"]}};
    }

    // The PDF uploaded as a capture: its path in the agent's scratch folder.
    std::string capture() const {
        const Json j = Json::parse(bodyOf(roundTrip(
            port, "POST /v1/capture HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + kOrigin +
                      "\r\nx-tolvek-helper: 1\r\nx-tolvek-session: " + session +
                      "\r\nContent-Length: " + std::to_string(plaintext.size()) + "\r\n\r\n" + plaintext)));
        if (!j.contains("ok")) throw std::runtime_error("capture: " + j.dump());
        return j["ok"]["capturePath"].get<std::string>();
    }

    struct NewDocument {
        std::string documentId, blobId, header;
    };
    // Ids and header of a new one-blob document holding the PDF.
    NewDocument newDocument() const {
        NewDocument d{call("newUuid", Json::array()), call("newUuid", Json::array()), ""};
        const Json header = {{"schema_version", 1},
                             {"type", "other"},
                             {"title", "Escritura"},
                             {"fields", Json::object()},
                             {"reminders", Json::array()},
                             {"blobs", Json::array({{{"blob_id", d.blobId},
                                                     {"content_type", "application/pdf"},
                                                     {"size", plaintext.size()}}})},
                             {"created_at", "2026-01-01T00:00:00Z"},
                             {"updated_at", "2026-01-01T00:00:00Z"}};
        d.header = header.dump();
        return d;
    }
    std::string prepareCreateBody(const NewDocument& d, const std::string& capturePath) const {
        return Json{{"method", "documentPrepareCreate"},
                    {"args", Json::array({session, family, personaId, d.documentId, d.header,
                                          Json::array({{{"blobId", d.blobId}, {"plaintextPath", capturePath}}})})}}
            .dump();
    }

    // Confirms the creation as after an upload: the envelope moves into the
    // agent's cache, where it would be after a download too.
    void complete(const NewDocument& d) const { call("documentPendingDone", Json::array({session, d.documentId})); }

    // The "/v1/open" body for a completed document.
    std::string openBody(const NewDocument& d, const Json& prepared) const {
        Json row = Json::object();
        for (const char* k : {"blobs", "documentId", "personaId", "cpVersion", "dekVersion", "headerVersion",
                              "dekWrapCt", "headerCt"})
            row[k] = prepared[k];
        return Json{{"session", session}, {"row", row}, {"blobId", d.blobId}}.dump();
    }

    // The answer's body, refused unless it is the PDF byte for byte.
    void checkPlaintext(std::string_view answer) const {
        if (!answer.starts_with("HTTP/1.1 200 OK\r\n"))
            throw std::runtime_error("open: " + std::string(answer.substr(0, 300)));
        const std::string_view body = bodyOf(answer);
        if (body.size() != plaintext.size() || sha256(body) != plaintextSha)
            throw std::runtime_error("open: the answer is not the document's bytes: " +
                                     std::string(body.substr(0, 200)));
    }

    // An age identity and its recipient.
    std::pair<fs::path, std::string> ageKey() const {
        const fs::path key = dir / "age.key";
        std::error_code ec;
        fs::remove(key, ec);
        run({"/usr/bin/age-keygen", "-o", key.string()});
        std::string recipient = run({"/usr/bin/age-keygen", "-y", key.string()});
        while (!recipient.empty() && (recipient.back() == '\n' || recipient.back() == '\r')) recipient.pop_back();
        return {key, recipient};
    }

    fs::path dir, root, home, pdf;
    Json identity;
    std::string plaintext, plaintextSha;
    std::unique_ptr<Process> agent;
    std::uint16_t port = 0;
    std::string session, family, personaId;
    Json grant, persona;  // the persona's grant to this user and its row
};

// Prints one line on standard error so a long setup is not silent.
inline void note(const std::string& text) { std::fprintf(stderr, "bench: %s\n", text.c_str()); }

}  // namespace bench
