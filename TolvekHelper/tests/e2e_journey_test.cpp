// A family's day with the real agent: the program `make run` starts, on a
// private data root, with an identity enrolled through the core's own
// bootstrap and a stub object storage behind it, driven over HTTP exactly as
// the web application drives it. Only the owner's answers to the
// authentication prompt are scripted (a test build's switch).
//
// After every step the data root is checked: private modes, no plaintext
// outside "tmp", and no "tmp" at all after a lock. A second test kills the
// agent (SIGKILL) while it writes and checks that a restart loses nothing
// that was answered and takes nothing half-written for whole; a third has
// the storage hold downloads while their document's cache is evicted or
// replaced.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "TolvekHelper/tests/support/capture_inputs.hpp"
#include "TolvekHelper/tests/support/e2e.hpp"
#include "TolvekHelper/tests/support/proc.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Agent;
using test::Json;

const std::string kHelper = TOLVEK_HELPER_BIN;
const std::string kProvision = TOLVEK_PROVISION_BIN;
constexpr const char* kReason = "Desbloquear tu bóveda";
constexpr const char* kStamp = "2026-12-12T10:00:00Z";

std::string bytesText(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += "  " + l + "\n";
    return s;
}

// One captured file as the web application knows it after "/v1/capture".
struct Capture {
    std::string path;
    std::string contentType;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;  // what the agent stored, read back by the test
    std::string blobId;
};

// What the web application (and the backend it talks to) holds for the day.
struct Family {
    std::string token;
    std::string familyId;
    Json persona;       // the "personas" row: personaId, familyId, cpVersion, profileVersion, profileCt
    Json grant;         // the persona's initial grant to its creator
    std::string profile;
    Json document;      // the document row, once prepared
    std::vector<Capture> blobs;
    Json trip;          // the trip-part row
    std::string tripJson;
};

class Journey : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path() / "data";
        home_ = tmp_.path() / "home";
        // Where the agent keeps its machine key in development mode.
        id_ = test::enrol(kProvision, root_, home_ / "state" / "Tolvekara" / "machine.key");
        agent_ = std::make_unique<Agent>(Agent::Setup{kHelper, root_, home_, storage_.base()});
        agent_->start();
        ASSERT_FALSE(HasFatalFailure());
        check("start");
        // Until the vault host serves the core, the agent answers only a
        // few procedures of its own.
        Json state = agent_->call("sessionState", Json::array({id_.userId()}));
        if (state.contains("error") && state["error"] == "E_UNSUPPORTED")
            GTEST_SKIP() << "this agent does not serve the vault yet";
        ASSERT_EQ(state["ok"], "Locked");
    }

    void check(const std::string& step) {
        const auto faults = test::dataRootFaults(root_, markers_);
        EXPECT_TRUE(faults.empty()) << "after " << step << ":\n" << joined(faults);
    }
    void expectNoScratch(const std::string& step) {
        EXPECT_FALSE(fs::exists(root_ / "tmp")) << "plaintext scratch left after " << step;
    }

    template <typename... T>
    static Json args(T&&... items) {
        Json a = Json::array();
        (a.push_back(Json(std::forward<T>(items))), ...);
        return a;
    }

    std::string unlock() {
        Json s = agent_->must("sessionUnlock", args(id_.unlockRequest(test::nowSeconds()), kReason));
        EXPECT_EQ(s["userId"], id_.userId());
        EXPECT_EQ(s["session"].get<std::string>().size(), 64u);
        return s["session"];
    }

    bool active(const std::string& token, double browserIdle = 0) {
        return agent_->must("heartbeat", args(browserIdle, token))["active"].get<bool>();
    }

    // A persona with its self profile, created and committed.
    void createPersona(Family& f, const std::string& name) {
        f.familyId = agent_->must("newUuid", args());
        f.profile = R"({"schema_version":1,"kind":"self","display_name":")" + name + R"("})";
        Json p = agent_->must("personaPrepareCreate", args(f.token, f.familyId, f.profile, test::nowSeconds()));
        EXPECT_EQ(p["kind"], "SelfProfile");
        EXPECT_EQ(p["grant"]["role"], "Owner");
        f.persona = {{"personaId", p["personaId"]},
                     {"familyId", p["familyId"]},
                     {"cpVersion", p["cpVersion"]},
                     {"profileVersion", p["profileVersion"]},
                     {"profileCt", p["profileCt"]}};
        f.grant = p["grant"];
        agent_->must("preparedCommit", args(f.token, p["prepared"]));
    }

    std::string openProfile(const Family& f) {
        return agent_->must("personaOpenProfile", args(f.token, f.persona["personaId"], f.persona["profileCt"],
                                                        f.persona["cpVersion"], f.persona["profileVersion"]));
    }

    // After a restart the persona's key comes back the way it does on any new
    // session: by accepting the persona's grant to this user.
    void acceptOwnGrant(const Family& f) {
        Json a = agent_->must("grantPrepareAccept", args(f.token, f.grant, f.persona, id_.ownKeys(), Json::array(),
                                                          test::nowSeconds()));
        EXPECT_EQ(a["personaId"], f.persona["personaId"]);
        agent_->must("preparedCommit", args(f.token, a["prepared"]));
    }

    Capture capture(const Family& f, const std::vector<std::uint8_t>& upload, const std::string& type) {
        Json c = agent_->capture(upload, f.token);
        EXPECT_FALSE(c.contains("error")) << c.dump();
        Capture out;
        out.path = c.value("capturePath", "");
        out.contentType = c.value("contentType", "");
        out.size = c.value("size", 0u);
        EXPECT_EQ(out.contentType, type);
        EXPECT_TRUE(fs::path(out.path).parent_path() == fs::canonical(root_ / "tmp" / "capture")) << out.path;
        out.bytes = test::readBytes(out.path);
        EXPECT_EQ(out.bytes.size(), out.size);
        out.blobId = agent_->must("newUuid", args());
        markers_.push_back(test::markerOf(out.bytes));
        return out;
    }

    std::string headerJson(const Family& f, const std::string& title) {
        Json blobs = Json::array();
        for (const Capture& c : f.blobs)
            blobs.push_back({{"blob_id", c.blobId}, {"content_type", c.contentType}, {"size", c.size}});
        Json h = {{"schema_version", 1}, {"type", "passport"}, {"title", title},
                  {"fields", {{"expiry_date", {{"value", "2031-05-04"}, {"source", "manual"}, {"verified", false}}}}},
                  {"expires_on", "2031-05-04"}, {"reminders", {30}}, {"blobs", blobs},
                  {"created_at", kStamp}, {"updated_at", kStamp}};
        return h.dump();
    }

    Json prepareDocument(Family& f, const std::string& docId, const std::string& title) {
        Json inputs = Json::array();
        for (const Capture& c : f.blobs) inputs.push_back({{"blobId", c.blobId}, {"plaintextPath", c.path}});
        return agent_->call("documentPrepareCreate", args(f.token, f.familyId, f.persona["personaId"], docId,
                                                          headerJson(f, title), inputs));
    }

    static Json rowOf(const Json& prepared) {
        Json row = Json::object();
        for (const char* k : {"blobs", "documentId", "personaId", "cpVersion", "dekVersion", "headerVersion",
                              "dekWrapCt", "headerCt"})
            row[k] = prepared.at(k);
        return row;
    }

    void upload(const Family& f, const Json& prepared) {
        for (std::size_t i = 0; i < prepared["blobs"].size(); ++i) {
            const std::string blob = prepared["blobs"][i]["blobId"];
            agent_->must("documentUploadBlob",
                         args(prepared["blobPaths"][i],
                               storage_.upload(f.familyId, prepared["documentId"], blob)));
        }
    }

    // Seals the family's captures as the document `docId`, takes its row
    // and uploads its blobs; false when the sealing failed.
    bool sealAndUpload(Family& f, const std::string& docId, const std::string& title) {
        Json r = prepareDocument(f, docId, title);
        if (!r.contains("ok")) {
            ADD_FAILURE() << r.dump();
            return false;
        }
        f.document = rowOf(r["ok"]);
        upload(f, r["ok"]);
        return true;
    }

    // Every blob of the document opens to exactly the bytes captured, and
    // the opened file is gone again.
    void expectOpens(const Family& f) {
        for (const Capture& c : f.blobs) {
            test::Opened o = agent_->open({{"session", f.token}, {"row", f.document}, {"blobId", c.blobId}});
            EXPECT_EQ(o.status, 200);
            EXPECT_FALSE(o.errorCode) << *o.errorCode;
            EXPECT_EQ(o.contentType, c.contentType);
            EXPECT_TRUE(o.body == bytesText(c.bytes)) << c.contentType << " differs: " << o.body.size() << " bytes";
        }
        if (fs::exists(root_ / "tmp" / "open")) {
            EXPECT_TRUE(fs::is_empty(root_ / "tmp" / "open"));
        }
    }

    // The files of a document's cache folder.
    std::set<std::string> cached(const std::string& docId) {
        std::set<std::string> names;
        const fs::path dir = root_ / "tk" / "blobs" / docId;
        if (fs::exists(dir))
            for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    Json fetch(const Family& f, const std::string& docId, const std::string& blobId) {
        return agent_->call("documentFetchBlob",
                            args(f.token, docId, blobId, storage_.download(f.familyId, docId, blobId)));
    }

    // A download of (doc, blob) that the backend holds while `meanwhile`
    // runs, then lets go; the download's answer.
    Json heldDownload(const Family& f, const std::string& docId, const std::string& blobId,
                      const std::function<void()>& meanwhile) {
        storage_.holdDownloads();
        auto fetched = std::async(std::launch::async, [&] { return fetch(f, docId, blobId); });
        EXPECT_TRUE(storage_.waitForLog("retenido " + std::to_string(++held_) +
                                            " GET /storage/v1/object/authenticated/vault/family/" + f.familyId + "/" +
                                            docId + "/" + blobId,
                                        10s))
            << agent_->log();
        const auto start = std::chrono::steady_clock::now();
        meanwhile();
        // Nothing waits for the download.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        storage_.releaseDownloads();
        return fetched.get();
    }

    test::TempDir tmp_;
    test::StorageStub storage_;
    fs::path root_, home_;
    test::Enrolled id_;
    std::unique_ptr<Agent> agent_;
    std::vector<std::string> markers_;
    int held_ = 0;  // downloads the backend has held
};

TEST_F(Journey, AFamilysDayThroughTheRealAgent) {
    Family f;
    // ---- unlock: the owner is asked once; a refusal opens nothing.
    agent_->answerPrompts("cancelled");
    EXPECT_EQ(agent_->fails("sessionUnlock", args(id_.unlockRequest(test::nowSeconds()), kReason)),
              "E_BIOMETRIC_CANCELLED");
    agent_->answerPrompts("granted");
    const int before = agent_->prompts();
    f.token = unlock();
    EXPECT_EQ(agent_->prompts(), before + 1);
    EXPECT_EQ(agent_->must("sessionState", args(id_.userId())), "Unlocked");
    check("unlock");

    // ---- heartbeat: known token active, anything else not.
    EXPECT_TRUE(active(f.token));
    EXPECT_FALSE(active(std::string(64, 'a')));

    // ---- persona and profile.
    markers_.push_back("Zubizarreta Olano");
    createPersona(f, "Itziar Zubizarreta Olano");
    EXPECT_EQ(openProfile(f), f.profile);
    markers_.push_back("Zubizarreta Ugarte");
    const std::string renamed = R"({"schema_version":1,"kind":"self","display_name":"Itziar Zubizarreta Ugarte"})";
    Json u = agent_->must("personaPrepareProfileUpdate",
                          args(f.token, f.persona["personaId"], f.persona["profileCt"], f.persona["cpVersion"],
                                f.persona["profileVersion"], renamed, f.persona["profileVersion"].get<int>() + 1));
    agent_->must("preparedCommit", args(f.token, u["prepared"]));
    f.persona["profileCt"] = u["profileCt"];
    f.persona["profileVersion"] = u["newProfileVersion"];
    f.profile = renamed;
    EXPECT_EQ(openProfile(f), renamed);
    // The backend now holds the persona's rows: nothing left to resume.
    agent_->must("personaPendingClear", args(f.token, f.persona["personaId"]));
    EXPECT_EQ(agent_->must("personaPendingList", args(f.token)), Json::array());
    check("persona");

    // ---- capture a real PDF and a real photo.
    EXPECT_EQ(agent_->capture(test::readBytes(test::captureInput("three_pages.pdf")), std::nullopt)["error"],
              "E_SESSION");
    f.blobs.push_back(capture(f, test::readBytes(test::captureInput("three_pages.pdf")), "application/pdf"));
    f.blobs.push_back(capture(f, test::readBytes(test::captureInput("orient_6.jpg")), "image/jpeg"));
    EXPECT_EQ(test::readBytes(f.blobs[0].path), test::readBytes(test::captureInput("three_pages.pdf")));
    // No on-device language model on Linux: field extraction says so.
    EXPECT_EQ(agent_->must("documentUnderstand", args("PASAPORTE GARCIA", "[]")), Json({{"available", false}}));
    check("capture");

    // ---- prepare: sealed into the outbox, the captures deleted.
    const std::string docId = agent_->must("newUuid", args());
    markers_.push_back("Pasaporte de Itziar");
    Json prepared = prepareDocument(f, docId, "Pasaporte de Itziar");
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
    prepared = prepared["ok"];
    f.document = rowOf(prepared);
    for (std::size_t i = 0; i < f.blobs.size(); ++i) {
        EXPECT_EQ(prepared["blobs"][i]["size"], f.blobs[i].size + 46);
        EXPECT_FALSE(fs::exists(f.blobs[i].path)) << "capture kept after sealing";
    }
    EXPECT_EQ(agent_->must("documentPendingList", args(f.token)).size(), 1u);
    check("prepare");

    // ---- upload to the object storage (twice: a duplicate counts as done), then done.
    upload(f, prepared);
    upload(f, prepared);
    EXPECT_EQ(agent_->fails("documentUploadBlob", args((root_ / "tk" / "tolvek.db").string(),
                                                       storage_.upload(f.familyId, docId, f.blobs[0].blobId))),
              "E_ARG");
    agent_->must("documentPendingDone", args(f.token, docId));
    EXPECT_EQ(agent_->must("documentPendingList", args(f.token)), Json::array());
    check("done");

    // ---- open through "/v1/open", byte-identical; then from the storage again.
    expectOpens(f);
    Json summary = agent_->must("documentOpenSummary", args(f.token, f.document));
    EXPECT_EQ(summary, Json({{"docType", "passport"}, {"title", "Pasaporte de Itziar"}, {"expiresOn", "2031-05-04"}}));
    agent_->must("documentCacheEvict", args(f.token, docId));
    EXPECT_EQ(agent_->must("documentBlobCached", args(f.token, docId, f.blobs[0].blobId)), false);
    EXPECT_NE(agent_->open({{"session", f.token}, {"row", f.document}, {"blobId", f.blobs[0].blobId}}).errorCode,
              std::nullopt);
    for (const Capture& c : f.blobs)
        agent_->must("documentFetchBlob", args(f.token, docId, c.blobId, storage_.download(f.familyId, docId, c.blobId)));
    EXPECT_EQ(agent_->must("documentBlobCached", args(f.token, docId, f.blobs[1].blobId)), true);
    expectOpens(f);
    test::Opened stranger = agent_->open({{"session", std::string(64, 'b')}, {"row", f.document},
                                          {"blobId", f.blobs[0].blobId}});
    EXPECT_EQ(stranger.errorCode, "E_SESSION");
    check("open");

    // ---- trip parts.
    const std::string tripId = agent_->must("newUuid", args());
    const std::string personaId = f.persona["personaId"];
    auto tripText = [&](const std::string& name) {
        return R"({"schema_version":1,"trip_id":"0f0e0d0c-0b0a-4908-8706-050403020100","name":")" + name +
               R"(","countries":["PT"],"scope":"international","depart_on":"2027-07-01","return_on":"2027-07-15",)"
               R"("travelers":[")" + personaId + R"("],"checks":["passport"],"passport_valid_months":6,)"
               R"("created_at":"2026-12-01T10:00:00Z","updated_at":"2026-12-02T10:00:00Z"})";
    };
    markers_.push_back("Oporto con la amona");
    f.tripJson = tripText("Oporto con la amona");
    Json sealed = agent_->must("tripPartSeal", args(f.token, personaId, tripId, f.tripJson));
    auto tripRow = [&](const Json& s) {
        return Json{{"tripPartId", tripId}, {"personaId", personaId}, {"cpVersion", s["cpVersion"]},
                    {"dekVersion", s["dekVersion"]}, {"partVersion", s["partVersion"]},
                    {"dekWrapCt", s["dekWrapCt"]}, {"partCt", s["partCt"]}};
    };
    f.trip = tripRow(sealed);
    EXPECT_EQ(agent_->must("tripPartOpen", args(f.token, f.trip)), f.tripJson);
    markers_.push_back("Oporto y Braga");
    const std::string longer = tripText("Oporto y Braga con la amona");
    Json resealed = agent_->must("tripPartUpdate", args(f.token, f.trip, longer));
    EXPECT_GT(resealed["partVersion"].get<int>(), sealed["partVersion"].get<int>());
    f.trip = tripRow(resealed);
    f.tripJson = longer;
    EXPECT_EQ(agent_->must("tripPartOpen", args(f.token, f.trip)), longer);
    check("trip parts");

    // ---- lock: the token is dead and the scratch folders are gone.
    f.blobs.push_back(capture(f, test::readBytes(test::captureInput("one_page.pdf")), "application/pdf"));
    agent_->must("sessionLock", args(f.token));
    EXPECT_FALSE(active(f.token));
    EXPECT_EQ(agent_->fails("tripPartOpen", args(f.token, f.trip)), "E_SESSION");
    EXPECT_EQ(agent_->must("sessionState", args(id_.userId())), "Locked");
    expectNoScratch("lock");
    check("lock");
    f.blobs.pop_back();

    // ---- idle lock: the browser reports 15 minutes without input.
    f.token = unlock();
    acceptOwnGrant(f);
    capture(f, test::readBytes(test::captureInput("orient_6.jpg")), "image/jpeg");
    EXPECT_TRUE(active(f.token, 899));
    EXPECT_FALSE(active(f.token, 900));
    EXPECT_EQ(agent_->fails("tripPartOpen", args(f.token, f.trip)), "E_SESSION");
    expectNoScratch("idle lock");
    check("idle lock");

    // ---- restart: old tokens mean nothing; the vault is all still there.
    f.token = unlock();
    const std::string before_restart = f.token;
    agent_->restart();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(agent_->fails("documentPendingList", args(before_restart)), "E_SESSION");
    EXPECT_EQ(agent_->must("sessionState", args(id_.userId())), "Locked");
    f.token = unlock();
    acceptOwnGrant(f);
    EXPECT_EQ(openProfile(f), f.profile);
    expectOpens(f);
    EXPECT_EQ(agent_->must("tripPartOpen", args(f.token, f.trip)), f.tripJson);
    check("restart");

    // ---- lock everything, then forget this computer.
    EXPECT_EQ(agent_->must("lockAll", args()), Json({{"locked", true}}));
    EXPECT_FALSE(active(f.token));
    expectNoScratch("lockAll");
    f.token = unlock();
    agent_->must("wipeLocal", args(id_.userId()));
    EXPECT_EQ(agent_->fails("tripPartOpen", args(f.token, f.trip)), "E_SESSION");
    EXPECT_EQ(agent_->must("sessionState", args(id_.userId())), "NoIdentity");
    EXPECT_EQ(agent_->fails("sessionUnlock", args(id_.unlockRequest(test::nowSeconds()), kReason)).substr(0, 2),
              "E_");
    for (const auto& e : fs::directory_iterator(root_ / "cd"))
        EXPECT_EQ(e.path().filename().string().find(id_.userId()), std::string::npos) << e.path();
    check("wipeLocal");
}

// Once evict, a change's done or a creation's done has answered, a download
// of the document that was already on its way puts nothing into its cache:
// not the evicted blob (which "/v1/open" then no longer serves), not an old
// blob beside the new blob list.
TEST_F(Journey, ADownloadOvertakenByEvictOrDoneCachesNothing) {
    const auto pdf = test::readBytes(test::captureInput("one_page.pdf"));
    Family f;
    f.token = unlock();
    createPersona(f, "Ane Etxeberria Goikoetxea");
    f.blobs = {capture(f, pdf, "application/pdf")};
    const std::string docId = agent_->must("newUuid", args());
    ASSERT_TRUE(sealAndUpload(f, docId, "Libro de familia"));
    agent_->must("documentPendingDone", args(f.token, docId));
    const std::string blob = f.blobs[0].blobId;

    // ---- a held download that nothing overtakes is cached as always.
    agent_->must("documentCacheEvict", args(f.token, docId));
    EXPECT_EQ(heldDownload(f, docId, blob, [] {}), Json({{"ok", nullptr}}));
    expectOpens(f);

    // ---- evict while the download waits.
    Json fetched = heldDownload(f, docId, blob, [&] { agent_->must("documentCacheEvict", args(f.token, docId)); });
    EXPECT_EQ(fetched, Json({{"error", "E_NET"}}));
    EXPECT_EQ(agent_->must("documentBlobCached", args(f.token, docId, blob)), false);
    EXPECT_EQ(agent_->open({{"session", f.token}, {"row", f.document}, {"blobId", blob}}).errorCode, "E_FS_READ");
    EXPECT_EQ(cached(docId), std::set<std::string>{});
    check("evict");

    // ---- a re-key's done while a download of the old blob waits.
    agent_->must("documentFetchBlob", args(f.token, docId, blob, storage_.download(f.familyId, docId, blob)));
    Json rekey = agent_->must("documentPrepareRekey",
                              args(f.token, f.familyId, agent_->must("newUuid", args()), f.document, 1));
    const std::string newBlob = rekey["uploadBlobIds"][0];
    agent_->must("documentUploadBlob",
                 args(rekey["uploadPaths"][0], storage_.upload(f.familyId, docId, newBlob)));
    fetched = heldDownload(f, docId, blob, [&] { agent_->must("documentUpdateDone", args(f.token, docId)); });
    EXPECT_EQ(fetched, Json({{"error", "E_NET"}}));
    EXPECT_EQ(cached(docId), std::set<std::string>{newBlob + ".bin"});
    for (const char* k : {"blobs", "dekVersion", "headerVersion", "dekWrapCt", "headerCt"}) f.document[k] = rekey[k];
    f.blobs[0].blobId = newBlob;
    expectOpens(f);
    check("re-key");

    // ---- a creation's done while a download of a blob of an earlier,
    // discarded sealing of the same document waits.
    Family g = f;
    g.blobs = {capture(g, pdf, "application/pdf")};
    const std::string docTwo = agent_->must("newUuid", args());
    ASSERT_TRUE(sealAndUpload(g, docTwo, "Partida de bautismo"));
    agent_->must("documentPendingDiscard", args(g.token, docTwo));
    const std::string discarded = g.blobs[0].blobId;
    g.blobs = {capture(g, pdf, "application/pdf")};
    ASSERT_TRUE(sealAndUpload(g, docTwo, "Partida de bautismo"));
    fetched = heldDownload(g, docTwo, discarded, [&] { agent_->must("documentPendingDone", args(g.token, docTwo)); });
    EXPECT_EQ(fetched, Json({{"error", "E_NET"}}));
    EXPECT_EQ(cached(docTwo), std::set<std::string>{g.blobs[0].blobId + ".bin"});
    expectOpens(g);
    check("creation's done");
}

// What was captured or typed leaves nothing in the agent's memory once
// everything is locked: a PDF's bytes, the decoded pixels of a PNG (through
// zlib and libpng row by row, or decoded whole when interlaced) and a
// document's title, looked for in every readable page of the running agent.
TEST_F(Journey, NothingCapturedStaysInTheAgentsMemoryOnceLocked) {
    // Dumpable, so that the test may read its memory without being root.
    agent_->stop();
    agent_ = std::make_unique<Agent>(Agent::Setup{.binary = kHelper,
                                                  .dataRoot = root_,
                                                  .home = home_,
                                                  .supabaseURL = storage_.base(),
                                                  .env = {{"TK_CORE_DUMPS", "1"}}});
    agent_->start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string nonce = agent_->must("newUuid", args());
    const std::string inPdf = "TKPDF-" + nonce, inTitle = "TKTITLE-" + nonce;
    // The picture's marker: eight pixels in a row, as RGB and as RGBA, and
    // as the JPEG encoder's working rows hold it: luminance (libjpeg's
    // fixed-point weights), amid the white around it.
    std::string rgb, rgba, luma(4, '\xff');
    const std::string hex = "314159265358979323846264338327950288419716939937";
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        rgb.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        rgba.push_back(rgb.back());
        if (rgb.size() % 3 == 0) {
            rgba.push_back('\xff');
            const auto* p = reinterpret_cast<const unsigned char*>(rgb.data() + rgb.size() - 3);
            luma.push_back(static_cast<char>((19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u) >> 16));
        }
    }
    luma.append(4, '\xff');

    Family f;
    f.token = unlock();
    createPersona(f, "Itziar Zubizarreta Olano");
    auto pdf = test::readBytes(test::captureInput("one_page.pdf"));
    const std::string comment = "% " + inPdf + "\n";
    pdf.insert(pdf.end(), comment.begin(), comment.end());
    f.blobs.push_back(capture(f, pdf, "application/pdf"));
    for (const char* picture : {"marker.png", "marker_interlaced.png"})
        capture(f, test::readBytes(test::captureInput(picture)), "image/jpeg");
    // A scanned page photographed: the agent re-encodes it, and the JPEG it
    // stores (tens of kilobytes) outgrows any first output buffer.
    const auto photo = capture(f, test::readBytes(test::captureInput("text_sideways.jpg")), "image/jpeg").bytes;
    const Json prepared = prepareDocument(f, agent_->must("newUuid", args()), "Pasaporte " + inTitle);
    ASSERT_FALSE(prepared.contains("error")) << prepared.dump();
    EXPECT_EQ(agent_->must("lockAll", args()), Json({{"locked", true}}));
    expectNoScratch("lockAll");

    const std::vector<std::pair<const char*, std::string>> markers{
        {"the PDF's bytes", inPdf},   {"the title", inTitle},
        {"the pixels as RGB", rgb},   {"the pixels as RGBA", rgba},
        {"the pixels' luminance", luma}};
    std::vector<std::string> needles;
    for (const auto& m : markers) needles.push_back(m.second);
    // Six pieces of the stored photo's coded data, spread from its start of
    // scan to its end (the tables before it are also libjpeg's constants;
    // each piece more costs the scan a pass over the agent's memory).
    const std::string stored(photo.begin(), photo.end());
    const auto scan = stored.find("\xff\xda");
    ASSERT_NE(scan, std::string::npos);
    ASSERT_GT(stored.size(), scan + 32 * 1024) << "the photo is too small to outgrow a buffer";
    constexpr std::size_t pieces = 6, piece = 64;
    for (std::size_t i = 0; i < pieces; ++i)
        needles.push_back(stored.substr(scan + piece + i * (stored.size() - scan - 2 * piece) / (pieces - 1), piece));
    // What the agent keeps for its life: a scan that finds it read the
    // agent's memory, so finding no marker means something.
    needles.push_back(root_.string());
    const auto found = test::occurrencesInMemory(agent_->pid(), needles);
    for (std::size_t i = 0; i < markers.size(); ++i) EXPECT_EQ(found[i], 0u) << "copies of " << markers[i].first;
    std::size_t photoCopies = 0;
    for (std::size_t i = 0; i < pieces; ++i) photoCopies += found[markers.size() + i];
    EXPECT_EQ(photoCopies, 0u) << "copies of pieces of the stored JPEG, " << pieces << " looked for";
    EXPECT_GT(found.back(), 0u) << "the scan read nothing of the agent's memory";
}

// A backend that trickles a byte every 0.1 s, never stalling: "lockAll"
// answers within a second all the same, the download it cut short fails as
// unanswered, the token is refused afterwards and nothing reached the cache.
TEST(JourneyWithASlowBackend, LockAllAnswersWithinASecond) {
    test::TempDir tmp;
    const fs::path root = tmp.path() / "data", home = tmp.path() / "home";
    const test::Enrolled id = test::enrol(kProvision, root, home / "state" / "Tolvekara" / "machine.key");
    test::StorageStub slow({"--trickle", "8", "--verbose"});
    Agent agent(Agent::Setup{kHelper, root, home, slow.base()});
    agent.start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string token =
        agent.must("sessionUnlock", Json::array({id.unlockRequest(test::nowSeconds()), kReason}))["session"];
    const std::string family = agent.must("newUuid", Json::array()), doc = agent.must("newUuid", Json::array()),
                      blob = agent.must("newUuid", Json::array());

    // A future, not a thread: an ASSERT below returns and its end waits for the call.
    auto fetch = std::async(std::launch::async, [&] {
        return agent.call("documentFetchBlob", Json::array({token, doc, blob, slow.download(family, doc, blob)}));
    });
    ASSERT_TRUE(slow.waitForLog("goteo GET", 10s)) << agent.log();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.must("lockAll", Json::array()), Json({{"locked", true}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    const Json fetched = fetch.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(fetched, Json({{"error", "E_NET"}}));

    EXPECT_FALSE(agent.must("heartbeat", Json::array({0, token}))["active"].get<bool>());
    EXPECT_EQ(agent.fails("documentBlobCached", Json::array({token, doc, blob})), "E_SESSION");
    EXPECT_FALSE(fs::exists(root / "tk" / "blobs" / doc));
    const auto faults = test::dataRootFaults(root, {});
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// Kills the agent while `method` runs, at `delay` after the request left;
// the answer, when one arrived first, is returned.
std::optional<Json> killDuring(Agent& agent, const std::string& method, const Json& args,
                               std::chrono::microseconds delay) {
    std::optional<Json> answer;
    std::thread caller([&] { answer = agent.tryCall(method, args); });
    std::this_thread::sleep_for(delay);
    agent.kill();
    caller.join();
    return answer;
}

// Round 0 runs the step whole and times it; rounds 1 to 3 cut it a third and
// two thirds of the way in, and just after it has answered.
constexpr int kRounds = 4;
std::chrono::microseconds cutAt(std::chrono::microseconds took, int round) {
    if (round == 1) return took / 3;
    if (round == 2) return took * 2 / 3;
    return took * 2 + 20ms;
}

TEST_F(Journey, KilledWhileWritingLosesNothingAnsweredAndKeepsNothingHalfWritten) {
    // A large PDF keeps the sealing busy long enough to be cut in the middle.
    const fs::path big = tmp_.path() / "big.pdf";
    ASSERT_EQ(std::system(("'" VAULT_PYTHON "' '" VAULT_TEST_DATA_DIR "/e2e/make_big_pdf.py' '" + big.string() +
                           "' 4000000")
                              .c_str()),
              0);
    const auto bigBytes = test::readBytes(big);
    const auto smallBytes = test::readBytes(test::captureInput("one_page.pdf"));

    Family f;
    f.token = unlock();
    createPersona(f, "Maite Arrieta");

    // Runs `method` whole (round 0, timed into `took`) or cut; after a cut
    // the agent starts again and the family unlocks with the persona's key.
    std::chrono::microseconds took{0};
    auto step = [&](int round, Family& g, const std::string& method, const Json& a) {
        std::optional<Json> answer;
        if (round == 0) {
            const auto t0 = std::chrono::steady_clock::now();
            answer = agent_->tryCall(method, a);
            took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
            EXPECT_TRUE(answer && answer->contains("ok")) << method;
            return answer;
        }
        answer = killDuring(*agent_, method, a, cutAt(took, round));
        agent_->start();
        if (HasFatalFailure()) return answer;
        expectNoScratch("a restart");
        g.token = f.token = unlock();
        acceptOwnGrant(f);
        return answer;
    };
    auto answered = [](const std::optional<Json>& a) { return a && a->contains("ok"); };

    // ---- a persona's commit: after a restart its pending rows are intact
    // and its grant still gives the key back.
    for (int round = 0; round < kRounds; ++round) {
        Family g = f;
        const std::string profile = R"({"schema_version":1,"kind":"dependent","display_name":"Nora"})";
        Json p = agent_->must("personaPrepareCreate", args(g.token, g.familyId, profile, test::nowSeconds()));
        step(round, g, "preparedCommit", args(g.token, p["prepared"]));
        bool listed = false;
        for (const Json& e : agent_->must("personaPendingList", args(g.token))) listed |= e["personaId"] == p["personaId"];
        EXPECT_TRUE(listed) << "prepared persona lost in round " << round;
        g.persona = {{"personaId", p["personaId"]}, {"familyId", p["familyId"]}, {"cpVersion", p["cpVersion"]},
                     {"profileVersion", p["profileVersion"]}, {"profileCt", p["profileCt"]}};
        g.grant = p["grant"];
        if (round > 0) acceptOwnGrant(g);
        EXPECT_EQ(openProfile(g), profile);
        agent_->must("personaPendingClear", args(g.token, p["personaId"]));
        check("commit, round " + std::to_string(round));
    }

    // ---- a document's sealing: after a restart it is either listed whole
    // (and then uploads, completes and opens byte-identical) or not at all,
    // and then seals again from a new capture.
    for (int round = 0; round < kRounds; ++round) {
        Family g = f;
        g.blobs = {capture(g, bigBytes, "application/pdf")};
        const std::string docId = agent_->must("newUuid", args());
        Json inputs = Json::array({{{"blobId", g.blobs[0].blobId}, {"plaintextPath", g.blobs[0].path}}});
        const auto answer = step(round, g, "documentPrepareCreate",
                                 args(g.token, g.familyId, g.persona["personaId"], docId, headerJson(g, "Escritura"),
                                      inputs));
        ASSERT_FALSE(HasFatalFailure());
        Json prepared;
        for (const Json& e : agent_->must("documentPendingList", args(g.token)))
            if (e["documentId"] == docId) prepared = e;
        if (answered(answer)) {
            EXPECT_FALSE(prepared.is_null()) << "a sealed document was lost in round " << round;
        }
        if (prepared.is_null()) {
            Capture again = capture(g, bigBytes, "application/pdf");
            again.blobId = g.blobs[0].blobId;
            g.blobs = {again};
            Json r = prepareDocument(g, docId, "Escritura");
            ASSERT_TRUE(r.contains("ok")) << r.dump();
            prepared = r["ok"];
        }
        g.document = rowOf(prepared);
        upload(g, prepared);
        agent_->must("documentPendingDone", args(g.token, docId));
        expectOpens(g);
        check("prepare, round " + std::to_string(round));
    }

    // ---- a document's completion: the blobs end up in the cache, and a
    // repeated "done" finishes what was cut.
    for (int round = 0; round < kRounds; ++round) {
        Family g = f;
        g.blobs = {capture(g, smallBytes, "application/pdf")};
        const std::string docId = agent_->must("newUuid", args());
        Json r = prepareDocument(g, docId, "Hipoteca");
        ASSERT_TRUE(r.contains("ok")) << r.dump();
        g.document = rowOf(r["ok"]);
        upload(g, r["ok"]);
        const auto answer = step(round, g, "documentPendingDone", args(g.token, docId));
        ASSERT_FALSE(HasFatalFailure());
        bool listed = false;
        for (const Json& e : agent_->must("documentPendingList", args(g.token))) listed |= e["documentId"] == docId;
        if (answered(answer)) {
            EXPECT_FALSE(listed) << "a completed document came back as pending in round " << round;
        }
        if (listed) agent_->must("documentPendingDone", args(g.token, docId));
        EXPECT_EQ(agent_->must("documentBlobCached", args(g.token, docId, g.blobs[0].blobId)), true);
        expectOpens(g);
        check("done, round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace tolvek
