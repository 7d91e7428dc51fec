/*
 * Drives the agent end to end for tests: enrolment through an external tool, a Python storage stub
 * on a local port, the agent itself as a child process, and checks on the data root it leaves
 * behind. Agent::start must run before call, must, fails, tryCall, open or capture. These go
 * through request(), which adds the agent's required headers, and then through exchange(). The
 * agent's owner prompts are scripted through the owner-answers file in its home folder.
 * dataRootFaults and markerOf then check that files on disk are private and hold no known
 * plaintext.
 */
#include "TolvekHelper/tests/support/e2e.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tolvek::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- enrolment -------------------------------------------------------------

Json Enrolled::unlockRequest(std::uint64_t now) const {
    // Copies exactly these fields from the enrolment output and adds the caller's clock. at()
    // throws if any field is missing.
    Json r = Json::object();
    for (const char* k : {"userId", "deviceId", "privateBundleCt", "bundleVersion", "crVersion", "ownKeys",
                          "ownRotations"})
        r[k] = raw.at(k);
    r["now"] = now;
    return r;
}

Enrolled enrol(const std::string& tool, const fs::path& dataRoot, const fs::path& machineKey) {
    // Runs through the shell with every argument in single quotes. Only standard output is
    // captured.
    const std::string cmd = "'" + tool + "' '" + dataRoot.string() + "' --machine-key '" + machineKey.string() + "'";
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) throw std::runtime_error("popen");
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    // A nonzero pclose status, whether from a failed exit or a signal, throws with whatever the
    // tool printed.
    if (::pclose(out) != 0) throw std::runtime_error("enrolment failed: " + text);
    return Enrolled{Json::parse(text)};
}

// ---- storage stub ----------------------------------------------------------

StorageStub::StorageStub(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{VAULT_PYTHON, VAULT_TEST_DATA_DIR "/e2e/storage_stub.py", "--token", token,
                                  "--apikey", apikey};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The stub's command line is the fixed argv followed by the caller's extra arguments.
    child_ = std::make_unique<Child>(argv, std::vector<std::pair<std::string, std::string>>{});
    const std::string mark = "escuchando en 127.0.0.1:";
    // Waits up to 20 s for the stub's listening line on standard error. std::stoi then reads the
    // digits after the mark and stops at the first non-digit, so "…:43117\n" gives port 43117.
    if (!child_->waitForError(mark, 20s)) throw std::runtime_error("storage stub: " + child_->error());
    port_ = static_cast<std::uint16_t>(std::stoi(child_->error().substr(child_->error().find(mark) + mark.size())));
}

bool StorageStub::waitForLog(const std::string& text, std::chrono::milliseconds limit) {
    return child_->waitForError(text, limit);
}

namespace {

// Sends a bodiless POST to one of the stub's control paths. Any status other than 200 throws, with
// the raw answer in the message.
void control(std::uint16_t port, const std::string& path) {
    const HttpAnswer a = test::exchange(port, httpRequest("POST", path, {{"Host", "127.0.0.1"}}));
    if (a.status != 200) throw std::runtime_error("storage stub " + path + ": " + a.raw);
}

}  // namespace

void StorageStub::holdDownloads() { control(port_, "/stub/hold"); }
void StorageStub::releaseDownloads() { control(port_, "/stub/release"); }

Json StorageStub::upload(const std::string& family, const std::string& doc, const std::string& blob) const {
    return {{"url", base() + "/storage/v1/object/vault/family/" + family + "/" + doc + "/" + blob},
            {"authorization", std::string("Bearer ") + token},
            {"apikey", apikey}};
}

Json StorageStub::download(const std::string& family, const std::string& doc, const std::string& blob) const {
    // The download URL differs from the upload one only by the "authenticated" segment. Both carry
    // the same bearer token and apikey.
    return {{"url", base() + "/storage/v1/object/authenticated/vault/family/" + family + "/" + doc + "/" + blob},
            {"authorization", std::string("Bearer ") + token},
            {"apikey", apikey}};
}

// ---- the agent ---------------------------------------------------------------

Agent::Agent(Setup setup) : setup_(std::move(setup)), port_(freePort()) {
    fs::create_directories(setup_.home);
    // Scripted prompts default to "granted", so owner approval succeeds unless a test writes
    // another outcome.
    answerPrompts("granted");
}

Agent::~Agent() {
    if (child_) kill();
}

void Agent::answerPrompts(const std::string& outcome) {
    std::ofstream(setup_.home / "owner-answers") << outcome << "\n";
}

// Counts one prompt per line of owner-answers.log. A missing log reads as 0.
int Agent::prompts() const {
    std::ifstream in(setup_.home / "owner-answers.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

std::string Agent::log() {
    if (!child_) return "\n(the agent does not run)";
    // Gives standard error up to 200 ms to be read in before it is shown.
    child_->waitForError("\x01", 200ms);
    return "\nthe agent's standard error:\n" + child_->error();
}

pid_t Agent::pid() const { return child_ ? child_->pid() : -1; }

void Agent::start() {
    // ASSERT_* in a void function returns on failure, so a second start leaves the running agent
    // untouched.
    ASSERT_FALSE(child_) << "the agent already runs";
    const fs::path h = setup_.home;
    std::vector<std::string> argv;
    // With an account set, setpriv runs the agent under that uid and gid and drops supplementary
    // groups.
    if (setup_.account) {
        const auto [uid, gid] = *setup_.account;
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                "--clear-groups", "--"};
    }
    argv.insert(argv.end(), {setup_.binary, "--dev"});
    // Every XDG folder points inside the test's home, so the agent's state stays in that home and
    // out of the real user's.
    std::vector<std::pair<std::string, std::string>> env = {
        {"TK_DATA_DIR", setup_.dataRoot.string()},
        {"TK_HELPER_PORT", std::to_string(port_)},
        {"TK_WEB_ORIGINS", setup_.origin},
        {"TK_SUPABASE_URL", setup_.supabaseURL},
        {"TK_NO_STATUS_ITEM", "1"},
        {"TK_NO_LOGIN_ITEM", "1"},
        {"HOME", h.string()},
        {"XDG_STATE_HOME", (h / "state").string()},
        {"XDG_CONFIG_HOME", (h / "config").string()},
        {"XDG_DATA_HOME", (h / "share").string()},
        {"XDG_CACHE_HOME", (h / "cache").string()},
    };
    // The display and session-bus variables are removed so the agent cannot reach a desktop
    // session.
    std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    if (setup_.scriptedOwner)
        env.emplace_back("TK_TEST_AUTH", (h / "owner-answers").string());
    else
        unset.emplace_back("TK_TEST_AUTH");
    env.insert(env.end(), setup_.env.begin(), setup_.env.end());
    child_ = std::make_unique<Child>(argv, env, unset);
    // Waits up to 60 s for the agent to report listening on the exact port chosen in the
    // constructor.
    const bool listening = child_->waitForError("escuchando en 127.0.0.1:" + std::to_string(port_), 60s);
    ASSERT_TRUE(listening) << child_->error();
}

void Agent::kill() {
    if (!child_) return;
    ::kill(child_->pid(), SIGKILL);
    child_->waitExit(20s);
    child_.reset();
}

void Agent::stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    child_->waitExit(20s);
    if (!child_->ended()) {
        ::kill(child_->pid(), SIGKILL);
        child_->waitExit(20s);
    }
    child_.reset();
}

std::string Agent::request(const std::string& path, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& extra) const {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "127.0.0.1:" + std::to_string(port_)},
        {"Origin", setup_.origin},
        {"Content-Type", "application/json"},
        {"x-tolvek-helper", "1"},
    };
    headers.insert(headers.end(), extra.begin(), extra.end());
    return httpRequest("POST", path, headers, body);
}

HttpAnswer Agent::exchange(const std::string& request) {
    // The program serves its own account's processes only.
    std::optional<SocketsOwnedBy> owner;
    if (setup_.account) {
        owner.emplace(setup_.account->first);
        // EXPECT rather than ASSERT: the request is still sent, so the test also sees the agent's
        // answer.
        EXPECT_TRUE(owner->ok()) << "no socket of account " << setup_.account->first << " can be made here";
    }
    // Each exchange may take up to 120 s.
    return test::exchange(port_, request, 120s);
}

Json Agent::call(const std::string& method, const Json& args) {
    if (child_) child_->waitForError("\x01", 0ms);  // keeps its standard error drained
    const Json body = {{"method", method}, {"args", args}};
    const HttpAnswer a = exchange(request("/v1/rpc", body.dump()));
    // A non-200 status is recorded as a failure, but the body is still parsed.
    EXPECT_EQ(a.status, 200) << method << ": " << a.raw.substr(0, 300) << log();
    Json j = Json::parse(a.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        ADD_FAILURE() << method << ": not JSON: " << a.body.substr(0, 300);
        // A body that is not a JSON object becomes the error code E_TEST_NO_ANSWER.
        return Json{{"error", "E_TEST_NO_ANSWER"}};
    }
    if (j.contains("ok")) return j;
    // Error answers are reduced to {"error": code}. at() throws if the body has neither ok nor
    // error.code.
    return Json{{"error", j.at("error").at("code")}};
}

// Same exchange as call, but it records no test failure and returns nullopt for a non-200 status
// or a non-object body. It also does not drain standard error.
std::optional<Json> Agent::tryCall(const std::string& method, const Json& args) {
    const Json body = {{"method", method}, {"args", args}};
    const HttpAnswer a = exchange(request("/v1/rpc", body.dump()));
    if (a.status != 200) return std::nullopt;
    Json j = Json::parse(a.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    if (j.contains("ok")) return j;
    return Json{{"error", j.at("error").at("code")}};
}

Json Agent::must(const std::string& method, const Json& args) {
    Json j = call(method, args);
    if (!j.contains("ok")) {
        ADD_FAILURE() << method << " failed with " << j.dump();
        // Throws after recording the failure so the caller stops instead of using a missing
        // result.
        throw std::runtime_error(method + " failed");
    }
    return j.at("ok");
}

std::string Agent::fails(const std::string& method, const Json& args) {
    Json j = call(method, args);
    if (!j.contains("error")) {
        ADD_FAILURE() << method << " succeeded: " << j.dump().substr(0, 300);
        // Returns an empty string when the call unexpectedly succeeded.
        return "";
    }
    return j.at("error");
}

Opened Agent::open(const Json& req) {
    const HttpAnswer a = exchange(request("/v1/open", req.dump()));
    Opened o;
    o.status = a.status;
    auto t = a.headers.find("content-type");
    if (t != a.headers.end()) o.contentType = t->second;
    o.body = a.body;
    // errorCode is read only when the content type is exactly application/json. For other types,
    // such as file content, only status, type and body are filled in.
    if (o.contentType == "application/json") {
        Json j = Json::parse(a.body, nullptr, false);
        if (!j.is_discarded() && j.contains("error")) o.errorCode = j["error"]["code"].get<std::string>();
    }
    return o;
}

Json Agent::capture(const std::vector<std::uint8_t>& bytes, const std::optional<std::string>& session) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (session) extra.emplace_back("x-tolvek-session", *session);
    // The raw bytes are sent as the body unchanged, under the Content-Type that request() sets.
    const std::string body(bytes.begin(), bytes.end());
    const HttpAnswer a = exchange(request("/v1/capture", body, extra));
    EXPECT_EQ(a.status, 200) << a.raw.substr(0, 300) << log();
    Json j = Json::parse(a.body, nullptr, false);
    if (j.is_discarded()) return Json{{"error", "E_TEST_NO_ANSWER"}};
    // Unlike call, a success returns the ok payload itself rather than the whole answer.
    if (j.contains("ok")) return j.at("ok");
    return Json{{"error", j.at("error").at("code")}};
}

// ---- the data root -------------------------------------------------------------

namespace {

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    // lstat reports a link's own mode rather than its target's. The mask keeps the permission,
    // setuid, setgid and sticky bits, and a failed lstat yields 0.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string octal(unsigned m) {
    char b[8];
    // Formats the mode as four octal digits, so 0640 gives "0640".
    std::snprintf(b, sizeof b, "%04o", m);
    return b;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<std::string> dataRootFaults(const fs::path& root, const std::vector<std::string>& markers) {
    std::vector<std::string> faults;
    auto expectMode = [&](const fs::path& p, unsigned want) {
        // Checks a fixed folder only if it exists. Missing tk or cd is reported separately below.
        if (!fs::exists(p)) return;
        if (unsigned m = modeOf(p); m != want) faults.push_back(p.string() + " mode " + octal(m));
    };
    for (const char* d : {"", "tk", "cd", "tmp", "tmp/capture", "tmp/open"}) expectMode(root / d, 0700);
    if (!fs::exists(root / "tk") || !fs::exists(root / "cd")) faults.push_back("tk or cd missing");

    std::error_code ec;
    // The walk does not follow symbolic links. Any error ends it and is reported once, after the
    // loop.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path p = it->path();
        const std::string rel = fs::relative(p, root).string();
        const unsigned m = modeOf(p);
        if (it->is_symlink()) {
            faults.push_back(rel + " is a symbolic link");
        } else if (it->is_directory()) {
            // Nothing of the vault is reachable for anyone else: every folder
            // the agent or its core makes is private.
            if (m & 077) faults.push_back(rel + "/ mode " + octal(m));
        } else if (it->is_regular_file()) {
            if (m != 0600) faults.push_back(rel + " mode " + octal(m));
            // Files under tmp are scratch space and are not searched for plaintext.
            const bool scratch = rel == "tmp" || rel.starts_with("tmp/");
            if (!scratch) {
                const std::string content = readAll(p);
                for (std::size_t i = 0; i < markers.size(); ++i)
                    if (!markers[i].empty() && content.find(markers[i]) != std::string::npos)
                        faults.push_back(rel + " holds plaintext #" + std::to_string(i));
            }
        } else {
            faults.push_back(rel + " is neither a file nor a folder");
        }
    }
    if (ec) faults.push_back("walk: " + ec.message());
    return faults;
}

std::string markerOf(const std::vector<std::uint8_t>& bytes) {
    // Takes up to 48 bytes from the middle. For 1000 bytes, n = 48 and at = 476, so bytes 476 to
    // 523 are used. For 30 bytes the whole input is used, and for none the result is empty.
    const std::size_t n = std::min<std::size_t>(48, bytes.size());
    const std::size_t at = (bytes.size() - n) / 2;
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Seconds since the Unix epoch, taken from the system clock.
std::uint64_t nowSeconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

}  // namespace tolvek::test
