// Opening the largest document the agent takes (a 25 MiB PDF) end to end, as
// the web application does it: one "/v1/rpc" call ("documentOpenSummary")
// and one "/v1/open" whose answer is the plaintext, from the real program
// over a real data root (enrolled through the core's bootstrap, document
// sealed, uploaded to a stub object storage and completed) against `age -d`
// of the same bytes read into memory. Reported in one run: both times, their
// ratio, and the agent's peak resident memory during the open (its
// high-water mark, reset before each open) against the blob's size.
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "http://127.0.0.1:8084";
constexpr const char* kToken = "bench-token";
constexpr const char* kApikey = "bench-apikey";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A child process whose standard error is read until a line appears.
struct Process {
    pid_t pid = -1;
    int err = -1;
    std::string log;

    Process(std::vector<std::string> argv, const std::vector<std::string>& env) {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back(s.data());
        e.push_back(nullptr);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], STDERR_FILENO);
        if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) throw std::runtime_error(argv[0]);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        err = p[0];
    }
    ~Process() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(err);
    }
    std::string waitFor(const std::string& text) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (log.find(text) == std::string::npos) {
            if (Clock::now() > deadline) throw std::runtime_error("no \"" + text + "\": " + log);
            pollfd pf{err, POLLIN, 0};
            if (::poll(&pf, 1, 200) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(err, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("ended: " + log);
            log.append(buf, static_cast<std::size_t>(n));
        }
        return log.substr(log.find(text) + text.size());
    }
};

// One request on its own connection; the whole answer.
std::string roundTrip(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) answer.append(buf.data(), static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

struct Bench {
    fs::path dir;
    std::unique_ptr<Process> storage, agent;
    std::uint16_t port = 0;
    std::string session;
    Json openRequest;
    Json summaryArgs;
    std::string plaintext;
    fs::path ageFile, ageKey;

    std::string post(const std::string& path, const std::string& body) const {
        const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nOrigin: " + kOrigin +
                                "\r\nx-tolvek-helper: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        return roundTrip(port, req);
    }
    static std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
    Json call(const std::string& method, Json args) const {
        Json j = Json::parse(bodyOf(post("/v1/rpc", Json{{"method", method}, {"args", std::move(args)}}.dump())));
        if (!j.contains("ok")) throw std::runtime_error(method + ": " + j.dump());
        return j["ok"];
    }

    Bench() {
        std::string t = (fs::temp_directory_path() / "tolvek-bench-open-XXXXXX").string();
        if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
        dir = t;
        const fs::path root = dir / "data", home = dir / "home";
        fs::create_directories(home);
        std::ofstream(home / "answers") << "granted\n";

        storage = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/python3", E2E_DATA_DIR "/storage_stub.py", "--token", kToken,
                                     "--apikey", kApikey},
            std::vector<std::string>{});
        const std::string storagePort = storage->waitFor("escuchando en 127.0.0.1:");
        const std::string base = "http://127.0.0.1:" + storagePort.substr(0, storagePort.find('\n'));

        // Enrolment.
        const std::string cmd = std::string("'") + TOLVEK_PROVISION_BIN + "' '" + root.string() +
                                "' --machine-key '" + (home / "state" / "Tolvekara" / "machine.key").string() + "'";
        FILE* out = ::popen(cmd.c_str(), "r");
        std::string enrolled;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) enrolled.append(buf, n);
        if (::pclose(out) != 0) throw std::runtime_error("enrolment failed");
        const Json id = Json::parse(enrolled);

        port = freePort();
        agent = std::make_unique<Process>(
            std::vector<std::string>{TOLVEK_HELPER_BIN, "--dev"},
            std::vector<std::string>{"TK_DATA_DIR=" + root.string(), "TK_HELPER_PORT=" + std::to_string(port),
                                     std::string("TK_WEB_ORIGINS=") + kOrigin, "TK_SUPABASE_URL=" + base,
                                     "TK_NO_STATUS_ITEM=1", "TK_NO_LOGIN_ITEM=1",
                                     "TK_TEST_AUTH=" + (home / "answers").string(), "HOME=" + home.string(),
                                     "XDG_STATE_HOME=" + (home / "state").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(), "DISPLAY="});
        agent->waitFor("escuchando en 127.0.0.1:");

        Json unlock = id;
        unlock["now"] = static_cast<std::uint64_t>(std::time(nullptr));
        for (const char* k : {"devicePub", "wrapCrCt", "machineKey"}) unlock.erase(k);
        session = call("sessionUnlock", Json::array({unlock, "Abrir"}))["session"];
        const std::string family = call("newUuid", Json::array());
        Json persona = call("personaPrepareCreate",
                            Json::array({session, family, R"({"schema_version":1,"kind":"self","display_name":"B"})",
                                         unlock["now"]}));
        call("preparedCommit", Json::array({session, persona["prepared"]}));

        // The document: the largest PDF a capture takes.
        const fs::path pdf = dir / "big.pdf";
        if (std::system(("/usr/bin/python3 '" E2E_DATA_DIR "/make_big_pdf.py' '" + pdf.string() + "' 26214400")
                            .c_str()) != 0)
            throw std::runtime_error("make_big_pdf.py");
        plaintext = readFile(pdf);
        Json captured = Json::parse(bodyOf(roundTrip(
            port, "POST /v1/capture HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + kOrigin +
                      "\r\nx-tolvek-helper: 1\r\nx-tolvek-session: " + session +
                      "\r\nContent-Length: " + std::to_string(plaintext.size()) + "\r\n\r\n" + plaintext)))["ok"];
        const std::string docId = call("newUuid", Json::array()), blobId = call("newUuid", Json::array());
        const Json header = {{"schema_version", 1}, {"type", "other"}, {"title", "Escritura"}, {"fields", Json::object()},
                             {"reminders", Json::array()},
                             {"blobs", Json::array({{{"blob_id", blobId}, {"content_type", "application/pdf"},
                                                     {"size", plaintext.size()}}})},
                             {"created_at", "2026-01-01T00:00:00Z"}, {"updated_at", "2026-01-01T00:00:00Z"}};
        Json prepared = call("documentPrepareCreate",
                             Json::array({session, family, persona["personaId"], docId, header.dump(),
                                          Json::array({{{"blobId", blobId}, {"plaintextPath", captured["capturePath"]}}})}));
        call("documentUploadBlob",
             Json::array({prepared["blobPaths"][0],
                          {{"url", base + "/storage/v1/object/vault/family/" + family + "/" + docId + "/" + blobId},
                           {"authorization", std::string("Bearer ") + kToken},
                           {"apikey", kApikey}}}));
        call("documentPendingDone", Json::array({session, docId}));
        Json row = Json::object();
        for (const char* k : {"blobs", "documentId", "personaId", "cpVersion", "dekVersion", "headerVersion",
                              "dekWrapCt", "headerCt"})
            row[k] = prepared[k];
        openRequest = {{"session", session}, {"row", row}, {"blobId", blobId}};
        summaryArgs = Json::array({session, row});

        // The same bytes for age.
        ageKey = dir / "age.key";
        ageFile = dir / "big.pdf.age";
        if (std::system(("age-keygen -o '" + ageKey.string() + "' 2>/dev/null && age -e -i '" + ageKey.string() +
                         "' -o '" + ageFile.string() + "' '" + pdf.string() + "'")
                            .c_str()) != 0)
            throw std::runtime_error("age is missing (scripts/install-deps installs it)");
    }
    ~Bench() {
        agent.reset();
        storage.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::size_t statusValue(const char* key) const {
        std::ifstream in("/proc/" + std::to_string(agent->pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key)) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
        return 0;
    }
    // Forgets the agent's high-water mark of resident memory (clear_refs 5).
    void resetPeak() const { std::ofstream("/proc/" + std::to_string(agent->pid) + "/clear_refs") << "5"; }

    std::size_t openThroughAgent() const {
        call("documentOpenSummary", summaryArgs);
        const std::string answer = post("/v1/open", openRequest.dump());
        const std::string body = bodyOf(answer);
        if (body.size() != plaintext.size()) throw std::runtime_error("open: " + answer.substr(0, 200));
        return body.size();
    }

    std::size_t openWithAge() const {
        FILE* out = ::popen(("age -d -i '" + ageKey.string() + "' '" + ageFile.string() + "'").c_str(), "r");
        std::string got;
        std::vector<char> buf(1 << 20);
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), out)) got.append(buf.data(), n);
        if (::pclose(out) != 0 || got.size() != plaintext.size()) throw std::runtime_error("age -d");
        return got.size();
    }
};

void BM_Open25MiBAgainstAge(benchmark::State& state) {
    static std::unique_ptr<Bench> bench;
    try {
        if (!bench) bench = std::make_unique<Bench>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    double agentSeconds = 0, ageSeconds = 0;
    std::size_t peak = 0, before = 0;
    for (auto _ : state) {
        bench->resetPeak();
        before = std::max(before, bench->statusValue("VmRSS:"));
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(bench->openThroughAgent());
        auto t1 = Clock::now();
        peak = std::max(peak, bench->statusValue("VmHWM:"));
        benchmark::DoNotOptimize(bench->openWithAge());
        auto t2 = Clock::now();
        agentSeconds += std::chrono::duration<double>(t1 - t0).count();
        ageSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    const double blob = static_cast<double>(bench->plaintext.size());
    state.counters["agent_ms"] = agentSeconds / n * 1e3;
    state.counters["age_ms"] = ageSeconds / n * 1e3;
    state.counters["agent_over_age"] = agentSeconds / ageSeconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_over_blob"] = static_cast<double>(peak) / blob;
    state.counters["growth_over_blob"] = (static_cast<double>(peak) - static_cast<double>(before)) / blob;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(blob));
}

BENCHMARK(BM_Open25MiBAgainstAge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
