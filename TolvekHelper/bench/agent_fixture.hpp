#pragma once
// What the end-to-end document benchmarks share: the real program over a
// data root enrolled by `tolvek-provision` with one persona, the 25 MiB PDF,
// and sha256 of what comes back. The generic parts (processes, connections,
// statistics) are in bench_util.hpp.
//
// The program must honour the owner's scripted answers (TK_TEST_AUTH): `make
// bench` builds it that way in a folder of its own, never the one `make run`
// starts.

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "bench_util.hpp"

namespace bench {

using Json = nlohmann::ordered_json;

inline constexpr const char* kOrigin = "http://127.0.0.1:8084";
// The largest document the agent takes; the PDF made for the benchmarks is
// a few KiB under it.
inline constexpr std::size_t kBlobBytes = 26214400;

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

// The scratch folder, the enrolled identity and the PDF; agents are
// started over the data root one at a time.
class Fixture {
public:
    Fixture() {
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

    ScratchDir scratch{"tolvek-bench"};  // removed last, once the agent has stopped
    fs::path dir = scratch.path(), root, home, pdf;
    Json identity;
    std::string plaintext, plaintextSha;
    std::unique_ptr<Process> agent;
    std::uint16_t port = 0;
    std::string session, family, personaId;
    Json grant, persona;  // the persona's grant to this user and its row
};

}  // namespace bench
