#pragma once
// The pieces of an end-to-end run of the real agent: an enrolled identity
// made by the enrolment tool, the stub object storage, the agent program
// itself over a private data root (restartable, killable), a client that
// speaks to it as the web application does, and the check of the data root
// after each step.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TolvekHelper/tests/support/net.hpp"

namespace tolvek::test {

using Json = nlohmann::ordered_json;

// The enrolment tool's output: what the web application holds.
struct Enrolled {
    Json raw;
    std::string userId() const { return raw.at("userId"); }
    // The first argument of "sessionUnlock".
    Json unlockRequest(std::uint64_t now) const;
    const Json& ownKeys() const { return raw.at("ownKeys"); }
};

// Runs the enrolment tool (`tool`) into `dataRoot` with the machine key at
// `machineKey`.
Enrolled enrol(const std::string& tool, const std::filesystem::path& dataRoot,
               const std::filesystem::path& machineKey);

// The stub object storage (tests/data/e2e/storage_stub.py) on a free port.
class StorageStub {
public:
    static constexpr const char* token = "e2e-token";
    static constexpr const char* apikey = "e2e-apikey";

    // `extra`: more of the stub's options ("--trickle", "8").
    explicit StorageStub(const std::vector<std::string>& extra = {});
    std::uint16_t port() const { return port_; }
    // Waits until the stub's standard error (with "--verbose") holds `text`.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit);
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // From now on every download waits until releaseDownloads(), which lets
    // the waiting ones go on and holds no more; each held download writes
    // "retenido <n> GET <path>" to the log as it begins to wait, n counting
    // the downloads held so far from 1.
    void holdDownloads();
    void releaseDownloads();
    // The target or source argument of the blob procedures for one object.
    Json upload(const std::string& family, const std::string& doc, const std::string& blob) const;
    Json download(const std::string& family, const std::string& doc, const std::string& blob) const;

private:
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
};

struct Opened {
    int status = 0;
    std::string contentType;
    std::string body;
    std::optional<std::string> errorCode;
};

// The agent program on a private root, as the web application reaches it.
class Agent {
public:
    struct Setup {
        std::string binary;
        std::filesystem::path dataRoot;
        std::filesystem::path home;  // XDG_* folders and the answers file live here
        std::string supabaseURL;
        std::string origin = "http://127.0.0.1:8084";
        // Another account than this process's to run the program as (uid,
        // gid): the web application's requests then come from that account
        // too, as a browser of that account's sends them.
        std::optional<std::pair<uid_t, gid_t>> account = std::nullopt;
        // The owner's answers come from the answers file (TK_TEST_AUTH);
        // off, the program asks the real polkit.
        bool scriptedOwner = true;
        std::vector<std::pair<std::string, std::string>> env = {};
    };

    explicit Agent(Setup setup);
    ~Agent();

    // Starts the program and waits until it listens.
    void start();
    // Ends it with SIGKILL (no chance to clean up) and reaps it.
    void kill();
    // Ends it with SIGTERM and reaps it.
    void stop();
    void restart() {
        stop();
        start();
    }
    bool running() const { return child_ != nullptr; }
    pid_t pid() const;
    std::uint16_t port() const { return port_; }
    const std::string& origin() const { return setup_.origin; }

    // What the next owner prompts answer ("granted", "cancelled", ...).
    void answerPrompts(const std::string& outcome);
    // The agent's standard error so far, for failure messages.
    std::string log();
    // How many owner prompts were shown so far.
    int prompts() const;

    // "/v1/rpc": the "ok" value, or the error code as the string of
    // {"error": code}. Fails the test on anything that is not a 200 JSON
    // answer.
    Json call(const std::string& method, const Json& args);
    // The "ok" value of a call that must succeed.
    Json must(const std::string& method, const Json& args);
    // The error code of a call that must fail.
    std::string fails(const std::string& method, const Json& args);
    // Like call(), but an ended connection without an answer (the agent was
    // killed meanwhile) gives nothing instead of a failure.
    std::optional<Json> tryCall(const std::string& method, const Json& args);
    // "/v1/open".
    Opened open(const Json& request);
    // "/v1/capture".
    Json capture(const std::vector<std::uint8_t>& body, const std::optional<std::string>& session);

    // The raw request of one route, with the web application's headers.
    std::string request(const std::string& path, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

private:
    // One exchange with the program, from the account it runs as.
    HttpAnswer exchange(const std::string& request);

    Setup setup_;
    std::uint16_t port_;
    std::unique_ptr<Child> child_;
};

// What the data root must look like between steps: the agent's folders mode
// 0700, every file 0600 (nothing readable by others), and none of the
// plaintexts anywhere outside "tmp". Returns the faults found (empty: fine).
std::vector<std::string> dataRootFaults(const std::filesystem::path& root,
                                        const std::vector<std::string>& plaintextMarkers);

// A piece of `bytes` that is unlikely to occur anywhere by chance: 48 bytes
// from its middle.
std::string markerOf(const std::vector<std::uint8_t>& bytes);

// Now, in seconds since 1970.
std::uint64_t nowSeconds();

}  // namespace tolvek::test
