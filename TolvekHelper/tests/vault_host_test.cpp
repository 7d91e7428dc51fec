// The vault host over a scripted core (sessions, heartbeat, locking all,
// the core queue, the idle timer, capture and opening, also through the HTTP
// front), and once over the real core through the real proxy.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "TolvekHelper/tests/support/empty_store.hpp"
#include "TolvekHelper/bridge/vault_platform.hpp"
#include "TolvekHelper/host/vault_host.hpp"
#include "TolvekHelper/http/server.hpp"
#include "TolvekHelper/tests/support/gate.hpp"
#include "TolvekHelper/tests/support/net.hpp"
#include "TolvekHelper/tests/support/on_exit.hpp"
#include "TolvekHelper/tests/support/trickle.hpp"
#include "TolvekHelper/tests/support/unused_platform.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The core as the host sees it: answers the operations the host itself
// makes and records them.
class ScriptedCore final : public test::UnusedPlatform {
public:
    std::string newUuid() override {
        std::lock_guard l(mu);
        char id[37];
        std::snprintf(id, sizeof id, "0000abcd-0000-4000-8000-%012x", ++uuids);
        return id;
    }
    void sessionLock(std::uint64_t session) override {
        std::lock_guard l(mu);
        calls.push_back("sessionLock " + std::to_string(session));
        if (auto it = lockFails.find(session); it != lockFails.end()) {
            if (it->second == "other") throw std::runtime_error("not a core error");
            throw PlatformError(it->second, "x");
        }
    }
    void sessionLogout(std::uint64_t session) override {
        std::lock_guard l(mu);
        calls.push_back("sessionLogout " + std::to_string(session));
    }
    SessionState sessionState(std::string_view) override { return SessionState::locked; }
    void wipeLocal(std::string_view userId) override {
        std::lock_guard l(mu);
        calls.push_back("wipeLocal " + std::string(userId));
    }
    void documentCacheBlob(std::uint64_t, std::string_view, std::string_view, const Bytes&) override {
        std::lock_guard l(mu);
        calls.push_back("documentCacheBlob");
    }
    void documentCacheEvict(std::uint64_t, std::string_view doc) override { logDoc("documentCacheEvict", doc); }
    void documentPendingDone(std::uint64_t, std::string_view doc) override { logDoc("documentPendingDone", doc); }
    void documentUpdateDone(std::uint64_t, std::string_view doc) override { logDoc("documentUpdateDone", doc); }
    void logDoc(const char* what, std::string_view doc) {
        std::lock_guard l(mu);
        calls.push_back(what + (" " + std::string(doc)));
    }
    SessionOpened sessionInfo(std::uint64_t session) override {
        infoGate.pass();
        std::lock_guard l(mu);
        if (!open.contains(session)) throw PlatformError("E_SESSION", "x");
        return SessionOpened{session, "u", "d", 1, 1};
    }
    OpenedBlob documentOpenBlob(std::uint64_t, const DocumentRowIn&, std::string_view blobId,
                                std::string_view openDir) override {
        {
            std::lock_guard l(mu);
            calls.push_back("documentOpenBlob");
        }
        gate.pass();
        const fs::path file = fs::path(openDir) / "plain.bin";
        if (blobId == "unreadable") {
            fs::create_directory(file);  // exists, but no file can be read there
        } else {
            std::ofstream(file) << plaintext;
        }
        return OpenedBlob{file.string(), mime};
    }

    std::vector<std::string> callLog() {
        std::lock_guard l(mu);
        return calls;
    }

    std::mutex mu;
    unsigned uuids = 0;
    std::vector<std::string> calls;
    std::map<std::uint64_t, std::string> lockFails;  // code, or "other" for a non-core failure
    std::set<std::uint64_t> open;
    test::Gate gate;      // where documentOpenBlob stops while closed
    test::Gate infoGate;  // where sessionInfo stops while closed
    std::string plaintext = "%PDF-1.4 plaintext";
    std::string mime = "application/pdf";
};

// The secure store: only the owner's consent is asked for here, and the
// owner may be told to take their time.
class ConsentStore final : public test::EmptyStore {
public:
    HostStatus authenticate(std::string_view reason) override {
        std::unique_lock l(mu);
        reasons.emplace_back(reason);
        cv.notify_all();
        cv.wait(l, [&] { return !ponder; });
        if (refuse) return host_fail("E_BIOMETRIC_CANCELLED", "autenticación");
        return {};
    }
    void waitAsked(std::size_t n) {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return reasons.size() >= n; });
    }
    void answer() {
        std::lock_guard l(mu);
        ponder = false;
        cv.notify_all();
    }
    std::size_t asked() {
        std::lock_guard l(mu);
        return reasons.size();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> reasons;
    bool refuse = false;
    bool ponder = false;
};

struct FakeIdle final : DesktopIdleSource {
    std::atomic<double> seconds{0};
    std::atomic<int> asked{0};
    double secondsSinceLastUserInput() override {
        ++asked;
        return seconds;
    }
};

// A host over the scripted core, a temporary data root, a hand-driven clock
// and (unless asked for) an idle timer that never fires in a test.
struct Rig {
    explicit Rig(std::chrono::duration<double> tick = 1h, std::shared_ptr<VaultPlatformProtocol> platform = nullptr,
                 std::string backend = "http://127.0.0.1:9") {
        VaultHostParts parts;
        parts.config.supabaseURL = std::move(backend);
        parts.dataRoot = root.path();
        parts.store = store;
        parts.platform = platform ? std::move(platform) : core;
        parts.idleSource = idle;
        parts.clock = [this] { return BootClock::time_point(std::chrono::nanoseconds(nowNs.load())); };
        parts.tick = tick;
        parts.read = [this](const std::string& method, const std::vector<Json>&) -> HostResult<Json> {
            readThread = std::this_thread::get_id();
            return Json(method);
        };
        host = VaultHost::make(std::move(parts));
    }
    std::string unlock(std::uint64_t session) {
        return host->registerSession(SessionOpened{session, "user-1", "device-1", 3, 4})["session"];
    }
    void advance(std::chrono::nanoseconds d) { nowNs += d.count(); }
    std::vector<std::string> locks() {
        std::vector<std::string> out;
        for (auto& c : core->callLog())
            if (c.starts_with("sessionLock")) out.push_back(c);
        return out;
    }

    test::TempDir root;
    std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();
    std::shared_ptr<ConsentStore> store = std::make_shared<ConsentStore>();
    std::shared_ptr<FakeIdle> idle = std::make_shared<FakeIdle>();
    std::atomic<std::int64_t> nowNs{std::chrono::nanoseconds(1000s).count()};
    std::thread::id readThread;
    std::shared_ptr<VaultHost> host;
};

Json heartbeat(VaultHost& host, std::vector<Json> args) {
    auto r = host.call("heartbeat", args);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Json());
}

std::string openRequest(const std::string& token, const std::string& blobId) {
    Json row = {{"blobs", Json::array()}, {"documentId", "d"}, {"personaId", "p"}, {"cpVersion", 1},
                {"dekVersion", 1},        {"headerVersion", 1}, {"dekWrapCt", ""}, {"headerCt", ""}};
    return std::string(Json{{"session", token}, {"row", row}, {"blobId", blobId}}.dump());
}

TEST(VaultHostSessions, TokensStandForTheirHandlesOnly) {
    Rig r;
    Json first = r.host->registerSession(SessionOpened{11, "user-1", "device-1", 3, 4});
    EXPECT_EQ(std::string(first.dump()),
              R"({"session":")" + first["session"].get<std::string>() +
                  R"(","userId":"user-1","deviceId":"device-1","bundleVersion":3,"crVersion":4})");
    // Two unlocks of the same user: two tokens for two handles.
    const std::string a = first["session"], b = r.unlock(12);
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{64}"))) << t;
    EXPECT_EQ(r.host->handle(&first["session"]), 11u);
    Json jb = b;
    EXPECT_EQ(r.host->handle(&jb), 12u);

    // Never issued (of the right form), absent, null, not a string.
    const Json never = std::string(64, 'a'), null, number = 11, prefix = a.substr(0, 63);
    for (const Json* t : {&never, static_cast<const Json*>(nullptr), &null, &number, &prefix})
        EXPECT_EQ(r.host->handle(t), host_fail("E_SESSION", "handle"));

    r.host->forget(&never);
    r.host->forget(&number);
    EXPECT_TRUE(r.host->handle(&jb).has_value());
    r.host->forget(&jb);
    EXPECT_EQ(r.host->handle(&jb), host_fail("E_SESSION", "handle"));
    EXPECT_TRUE(r.host->hasOpenSessions());

    // Only sessions the core still knows keep their tokens.
    r.core->open = {11};
    const std::string c = r.unlock(13);
    r.host->forgetClosed();
    Json jc = c;
    EXPECT_EQ(r.host->handle(&first["session"]), 11u);
    EXPECT_FALSE(r.host->handle(&jc).has_value());
}

// The HTTP front checks a capture's token on its accept thread: a core slow
// to say which sessions are still open keeps no lookup waiting meanwhile,
// and a session opened meanwhile keeps its token.
TEST(VaultHostThreads, ForgettingClosedSessionsKeepsNoTokenLookupWaiting) {
    Rig r;
    const std::string kept = r.unlock(11), closed = r.unlock(12);
    r.core->open = {11};
    r.core->infoGate.close();
    auto forgetting = std::async(std::launch::async, [&] { r.host->forgetClosed(); });
    r.core->infoGate.waitEntered();
    auto lookup = std::async(std::launch::async, [&] { return r.host->captureSession(kept); });
    const bool answered = lookup.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a token lookup waits for the core";
    if (!answered) r.core->infoGate.release();  // or the unlock below would wait for good
    const std::string opened = r.unlock(13);  // not open in the core's script
    r.core->infoGate.release();
    forgetting.get();
    EXPECT_TRUE(lookup.get().has_value());
    for (const auto& [token, known] : {std::pair{kept, true}, {closed, false}, {opened, true}}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(r.host->captureSession(token).has_value(), known);
    }
}

TEST(VaultHostSessions, WipingAsksTheOwnerThroughTheSecureStore) {
    Rig r;
    EXPECT_EQ(r.host->call("wipeLocal", {"user-1"}), Json(nullptr));
    r.store->refuse = true;
    EXPECT_EQ(r.host->call("wipeLocal", {"user-2"}), host_fail("E_BIOMETRIC_CANCELLED", "autenticación"));
    const std::string reason(kWipeLocalReason);
    EXPECT_EQ(r.store->reasons, (std::vector<std::string>{reason, reason}));
    EXPECT_EQ(r.core->callLog(), std::vector<std::string>{"wipeLocal user-1"});
}

TEST(VaultHostHeartbeat, EdgeCases) {
    {  // No session: the idle rules are never consulted.
        Rig r;
        r.idle->seconds = 5000;
        EXPECT_EQ(heartbeat(*r.host, {}).dump(), R"({"active":false})");
        EXPECT_EQ(heartbeat(*r.host, {900, "x"}).dump(), R"({"active":false})");
        EXPECT_EQ(r.idle->asked.load(), 0);
    }
    {  // Without arguments: no beat, but an idle computer still locks everything.
        Rig r;
        const std::string t = r.unlock(1);
        EXPECT_EQ(heartbeat(*r.host, {}).dump(), R"({"active":false})");
        EXPECT_TRUE(r.locks().empty());
        r.idle->seconds = 900;
        EXPECT_EQ(heartbeat(*r.host, {}).dump(), R"({"active":false})");
        EXPECT_EQ(r.locks(), std::vector<std::string>{"sessionLock 1"});
        EXPECT_FALSE(r.host->hasOpenSessions());
    }
    {  // A known token with a browser idle for 900 s: beat, lock, inactive.
        Rig r;
        const std::string t = r.unlock(1);
        EXPECT_EQ(heartbeat(*r.host, {899, t}).dump(), R"({"active":true})");
        EXPECT_EQ(heartbeat(*r.host, {900, t}).dump(), R"({"active":false})");
        EXPECT_EQ(r.locks(), std::vector<std::string>{"sessionLock 1"});
    }
    {  // A known token's beat keeps the window open; an unknown token's does not.
        Rig r;
        const std::string t = r.unlock(1);
        r.advance(80s);
        EXPECT_EQ(heartbeat(*r.host, {0, std::string(64, 'f')}).dump(), R"({"active":false})");
        EXPECT_EQ(heartbeat(*r.host, {Json(), t}).dump(), R"({"active":true})");
        r.advance(80s);
        EXPECT_EQ(heartbeat(*r.host, {true, t}).dump(), R"({"active":true})");  // true counts as 1 s
        EXPECT_TRUE(r.locks().empty());
        r.advance(91s);
        EXPECT_EQ(heartbeat(*r.host, {"900", 7}).dump(), R"({"active":false})");  // no beat: 91 s > 90 s
        EXPECT_EQ(r.locks(), std::vector<std::string>{"sessionLock 1"});
    }
    {  // A lock that fails leaves the token active.
        Rig r;
        const std::string t = r.unlock(1);
        r.core->lockFails[1] = "E_DB";
        EXPECT_EQ(heartbeat(*r.host, {900, t}).dump(), R"({"active":true})");
    }
}

TEST(VaultHostLockAll, OutcomesPerSession) {
    {  // Nothing open: the scratch folders are cleared and it succeeds.
        Rig r;
        fs::create_directories(r.root.path() / "tmp/open");
        EXPECT_EQ(r.host->call("lockAll", {})->dump(), R"({"locked":true})");
        EXPECT_FALSE(fs::exists(r.root.path() / "tmp"));
    }
    {  // One session refused: its token stays, the others go.
        Rig r;
        const std::string a = r.unlock(1), b = r.unlock(2), c = r.unlock(3);
        r.core->lockFails[2] = "E_DB";
        EXPECT_EQ(r.host->call("lockAll", {}), host_fail("E_HELPER_LOCK", "lockAll"));
        EXPECT_EQ(r.locks().size(), 3u);
        Json ja = a, jb = b, jc = c;
        EXPECT_FALSE(r.host->handle(&ja).has_value());
        EXPECT_EQ(r.host->handle(&jb), 2u);
        EXPECT_FALSE(r.host->handle(&jc).has_value());
        // A later lock tries the kept one again.
        r.core->lockFails.clear();
        EXPECT_TRUE(r.host->call("lockAll", {}).has_value());
        EXPECT_FALSE(r.host->hasOpenSessions());
    }
    {  // A session the core no longer knows is forgotten; a failure that is
       // not the core's keeps the token.
        Rig r;
        r.unlock(1);
        r.unlock(2);
        r.core->lockFails = {{1, "E_SESSION"}, {2, "other"}};
        EXPECT_FALSE(r.host->lockAllSessions());
        r.core->lockFails = {{2, "E_SESSION"}};
        EXPECT_TRUE(r.host->lockAllSessions());
    }
}

TEST(VaultHostThreads, LockAllWaitsForTheBusyQueueWhileReadingsDoNot) {
    Rig r;
    const std::string t = r.unlock(7);
    r.core->gate.close();
    auto opening = std::async(std::launch::async, [&] {
        return r.host->openBlob(*Dict::make(Json::parse(openRequest(t, "b"))));
    });
    r.core->gate.waitEntered();
    auto locking = std::async(std::launch::async, [&] { return r.host->call("lockAll", {}); });
    EXPECT_EQ(locking.wait_for(100ms), std::future_status::timeout);
    // The reading procedures run on the caller's thread, past the busy queue.
    EXPECT_EQ(r.host->call("documentRecognize", {}), Json("documentRecognize"));
    EXPECT_EQ(r.readThread, std::this_thread::get_id());
    EXPECT_TRUE(r.locks().empty());
    r.core->gate.release();
    ASSERT_TRUE(opening.get().has_value());
    EXPECT_EQ(locking.get()->dump(), R"({"locked":true})");
    EXPECT_EQ(r.core->callLog(), (std::vector<std::string>{"documentOpenBlob", "sessionLock 7"}));
}

const std::string kFamily = "0b0e6f4c-2d1a-4c3e-9f5b-7a8d9e0f1a2b";
const std::string kDoc = "5f1d2c3b-4a59-4687-a8b9-c0d1e2f3a4b5";
const std::string kBlob = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// The source (`prefix` "object/authenticated") or target ("object") argument
// of a blob transfer of (doc, blob) on `storage`.
Json storageObject(const test::TrickleStorage& storage, const std::string& prefix, const std::string& doc,
                   const std::string& blob) {
    return Json{{"url", storage.base() + "/storage/v1/" + prefix + "/vault/family/" + kFamily + "/" + doc + "/" +
                            blob},
                {"authorization", "Bearer t"},
                {"apikey", "k"}};
}

std::future<PResult<Json>> fetchAsync(Rig& r, const test::TrickleStorage& storage, const std::string& token,
                                      const std::string& doc) {
    return std::async(std::launch::async, [&r, &storage, token, doc] {
        return r.host->call("documentFetchBlob", {Json(token), Json(doc), Json(kBlob),
                                                  storageObject(storage, "object/authenticated", doc, kBlob)});
    });
}

// Blob transfers against a backend that trickles a byte every 100 ms: each
// way of locking answers at once, ends the transfers of the sessions it
// locks (and only those), and nothing of theirs reaches the cache.
TEST(VaultHostThreads, LockingNeverWaitsForATransfer) {
    struct Case {
        std::string how;
        bool all;  // every session, the upload with them
    } cases[] = {{"lockAll", true}, {"heartbeat", true}, {"sessionLock", false}, {"sessionLogout", false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.how);
        test::TrickleStorage slow;
        Rig r(1h, nullptr, slow.base());
        const std::string a = r.unlock(5), b = r.unlock(6);
        const fs::path outbox = r.root.path() / "tk/outbox" / kDoc / (kBlob + ".bin");
        fs::create_directories(outbox.parent_path());
        std::ofstream(outbox) << "sealed";
        auto fetchA = fetchAsync(r, slow, a, kDoc), fetchB = fetchAsync(r, slow, b, kDoc);
        auto upload = std::async(std::launch::async, [&] {
            return r.host->call("documentUploadBlob",
                                {Json(outbox.string()), storageObject(slow, "object", kDoc, kBlob)});
        });
        ASSERT_TRUE(slow.waitForRequests(3, 5s));
        // Core calls go on while the transfers wait on the network.
        EXPECT_EQ(r.host->call("noSuchMethod", {}), host_fail("E_UNSUPPORTED", "método"));

        const auto start = std::chrono::steady_clock::now();
        if (k.how == "lockAll") {
            EXPECT_EQ(r.host->call("lockAll", {})->dump(), R"({"locked":true})");
        } else if (k.how == "heartbeat") {
            EXPECT_EQ(heartbeat(*r.host, {900, a}).dump(), R"({"active":false})");
        } else {
            EXPECT_EQ(r.host->call(k.how, {Json(a)}), Json(nullptr));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        ASSERT_EQ(fetchA.wait_for(2500ms), std::future_status::ready);
        EXPECT_EQ(fetchA.get(), host_fail("E_NET", "descarga"));
        Json ja = a;
        EXPECT_EQ(r.host->handle(&ja), host_fail("E_SESSION", "handle"));
        if (k.all) {
            ASSERT_EQ(fetchB.wait_for(2500ms), std::future_status::ready);
            ASSERT_EQ(upload.wait_for(2500ms), std::future_status::ready);
            EXPECT_EQ(upload.get(), host_fail("E_NETWORK", "subida"));
        } else {
            // The other session's transfer and the upload go on until
            // everything is locked.
            EXPECT_EQ(fetchB.wait_for(300ms), std::future_status::timeout);
            EXPECT_EQ(upload.wait_for(0ms), std::future_status::timeout);
            EXPECT_TRUE(r.host->lockAllSessions());
            ASSERT_EQ(fetchB.wait_for(2500ms), std::future_status::ready);
            ASSERT_EQ(upload.wait_for(2500ms), std::future_status::ready);
        }
        EXPECT_EQ(fetchB.get(), host_fail("E_NET", "descarga"));
        for (const auto& c : r.core->callLog()) EXPECT_NE(c, "documentCacheBlob");
        // The backend saw every transfer go away.
        for (int i = 0; i < 200 && slow.dropped() < 3; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(slow.dropped(), 3);
    }
}

// Evicting a document, or the done of a creation or change of it, cancels
// the downloads into that document's cache (its id in either case) and
// those only: the cancelled one writes nothing, the other goes on.
TEST(VaultHostThreads, ReplacingADocumentsCacheStopsItsDownloadsOnly) {
    const std::string other = "7c6d5e4f-3a2b-4c1d-8e0f-a1b2c3d4e5f6";
    std::string upper = kDoc;
    std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    for (const char* how : {"documentCacheEvict", "documentPendingDone", "documentUpdateDone"}) {
        SCOPED_TRACE(how);
        test::TrickleStorage slow;
        Rig r(1h, nullptr, slow.base());
        const std::string a = r.unlock(5);
        auto fetchDoc = fetchAsync(r, slow, a, kDoc), fetchOther = fetchAsync(r, slow, a, other);
        ASSERT_TRUE(slow.waitForRequests(2, 5s));

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(r.host->call(how, {Json(a), Json(upper)}), Json(nullptr));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        ASSERT_EQ(fetchDoc.wait_for(2500ms), std::future_status::ready);
        EXPECT_EQ(fetchDoc.get(), host_fail("E_NET", "descarga"));
        EXPECT_EQ(fetchOther.wait_for(300ms), std::future_status::timeout);
        EXPECT_TRUE(r.host->lockAllSessions());
        ASSERT_EQ(fetchOther.wait_for(2500ms), std::future_status::ready);
        EXPECT_EQ(r.core->callLog(), (std::vector<std::string>{std::string(how) + " " + upper, "sessionLock 5"}));
    }
}

TEST(VaultHostQueue, UnknownNamesReachTheTableOnTheQueue) {
    Rig r;
    EXPECT_EQ(r.host->call("noSuchMethod", {1, 2}), host_fail("E_UNSUPPORTED", "método"));
}

TEST(VaultHostQueueDeathTest, WaitingFromTheQueueItselfStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SerialQueue queue("test.queue");
    EXPECT_DEATH(queue.sync([&] { queue.sync([] {}); }), "own queue test.queue");
    EXPECT_DEATH(queue.released([] {}), "not on: test.queue");
}

// Work runs one piece at a time in arrival order; a piece that steps out
// lets the others through and comes back after them.
TEST(VaultHostThreads, QueueRunsWorkInTurnAndLetsAWaitStepOut) {
    SerialQueue queue("test.queue");
    std::mutex mu;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        std::lock_guard l(mu);
        order.push_back(what);
    };
    std::atomic<bool> stepped{false}, othersDone{false};
    auto first = std::async(std::launch::async, [&] {
        return queue.sync([&] {
            note("first in");
            queue.released([&] {
                stepped = true;
                while (!othersDone) std::this_thread::sleep_for(1ms);
            });
            EXPECT_TRUE(queue.onQueue());
            note("first back");
            return 1;
        });
    });
    while (!stepped) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(queue.onQueue());
    for (int i = 0; i < 3; ++i) queue.sync([&] { note("other " + std::to_string(i)); });
    othersDone = true;
    EXPECT_EQ(first.get(), 1);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(queue.sync([] { return 2; }), 2);  // a throwing piece handed its turn on
    EXPECT_EQ(order, (std::vector<std::string>{"first in", "other 0", "other 1", "other 2", "first back"}));
}

TEST(VaultHostThreads, IdleTimerLocksIdleSessionsOnItsTick) {
    Rig r(5ms);
    r.idle->seconds = 900;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.idle->asked.load(), 0);  // no session, no question
    r.unlock(4);
    for (int i = 0; i < 400 && r.host->hasOpenSessions(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(r.host->hasOpenSessions());
    EXPECT_EQ(r.locks(), std::vector<std::string>{"sessionLock 4"});
    // Letting go of the host while its timer runs ends both, also when a
    // tick held the last reference.
    std::weak_ptr<VaultHost> gone = r.host;
    r.host.reset();
    for (int i = 0; i < 200 && !gone.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(gone.expired());
}

TEST(VaultHostCapture, NeedsAKnownSessionAndStoresThePdf) {
    Rig r;
    const std::string body = "%PDF-1.4\n%%EOF\n";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    EXPECT_EQ(r.host->capture(bytes, std::nullopt), host_fail("E_SESSION", "handle"));
    EXPECT_EQ(r.host->capture(bytes, std::string(64, '0')), host_fail("E_SESSION", "handle"));
    EXPECT_FALSE(fs::exists(r.root.path() / "tmp/capture"));

    const std::string t = r.unlock(1);
    auto stored = r.host->capture(bytes, t);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    const std::string path = (*stored)["capturePath"];
    EXPECT_EQ(fs::path(path).parent_path(), r.root.path() / "tmp/capture");
    EXPECT_EQ((*stored)["contentType"], "application/pdf");
    EXPECT_EQ((*stored)["size"], body.size());
    EXPECT_EQ(fs::file_size(path), body.size());
    const std::string text = "not a document";
    EXPECT_EQ(r.host->capture(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), t),
              host_fail("E_BLOB_TYPE", "documento"));
}

// The host behind the real HTTP front, as the browser reaches it.
struct Front {
    explicit Front(std::shared_ptr<VaultHost> host, HttpLimits limits = {}) {
        HelperConfig config;
        config.port = 0;
        config.originList = {"http://localhost:8084"};
        config.origins = {"http://localhost:8084"};
        server = std::make_unique<LocalServer>(config, std::move(host), limits);
        EXPECT_TRUE(server->start());
    }
    std::string request(const std::string& path, const std::string& body) const {
        const std::string port = std::to_string(server->port());
        return test::httpRequest(
            "POST", path,
            {{"Host", "127.0.0.1:" + port}, {"Origin", "http://localhost:8084"}, {"x-tolvek-helper", "1"}}, body);
    }
    // As a browser: the connection stays open until the answer has come.
    test::HttpAnswer post(const std::string& path, const std::string& body) {
        return test::exchange(server->port(), request(path, body), 10s, test::AfterRequest::keepOpen);
    }
    std::string rpc(const std::string& method, Json args) {
        return post("/v1/rpc", std::string(Json{{"method", method}, {"args", std::move(args)}}.dump())).body;
    }
    std::unique_ptr<LocalServer> server;
};

TEST(VaultHostOpen, ThroughTheFront) {
    Rig r;
    Front front(r.host);
    const std::string t = r.unlock(1);
    const fs::path plain = r.root.path() / "tmp/open/plain.bin";

    auto opened = front.post("/v1/open", openRequest(t, "b"));
    EXPECT_EQ(opened.body, "%PDF-1.4 plaintext");
    EXPECT_EQ(opened.headers["content-type"], "application/pdf");
    EXPECT_FALSE(fs::exists(plain));

    // A decrypted file that cannot be read is deleted all the same.
    EXPECT_EQ(front.post("/v1/open", openRequest(t, "unreadable")).body, R"({"error":{"code":"E_INTERNAL"}})");
    EXPECT_FALSE(fs::exists(plain));

    // An unknown session reaches no core operation.
    EXPECT_EQ(front.post("/v1/open", openRequest(std::string(64, 'e'), "b")).body, R"({"error":{"code":"E_SESSION"}})");
    EXPECT_EQ(r.core->callLog().size(), 2u);
}

TEST(VaultHostOpen, OnlyAPlainMimeTypeIsSent) {
    Rig r;
    Front front(r.host);
    const std::string t = r.unlock(1);
    struct Case {
        std::string mime, sent;
    } cases[] = {
        {"image/jpeg", "image/jpeg"},
        {"application/vnd.apple.pkpass", "application/vnd.apple.pkpass"},
        {"application/x-foo+bar!#$%&'*^_`|~", "application/x-foo+bar!#$%&'*^_`|~"},
        {"text/html; charset=utf-8", "application/octet-stream"},
        {"text/html\r\nSet-Cookie: a=b", "application/octet-stream"},
        {"text/html\nX: y", "application/octet-stream"},
        {"text", "application/octet-stream"},
        {"/pdf", "application/octet-stream"},
        {"application/", "application/octet-stream"},
        {"a/b/c", "application/octet-stream"},
        {"text/ html", "application/octet-stream"},
        {"text/h\xc3\xa9", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        r.core->mime = c.mime;
        auto a = front.post("/v1/open", openRequest(t, "b"));
        EXPECT_EQ(a.headers["content-type"], c.sent) << c.mime;
        EXPECT_FALSE(a.headers.contains("set-cookie")) << c.mime;
        EXPECT_FALSE(a.headers.contains("x")) << c.mime;
    }
}

// Any local process can ask to wipe (it needs no session) and leave the
// owner's prompt open, or send calls that wait behind a busy core queue:
// neither leaves a heartbeat, a lock or a reading without a worker.
TEST(VaultHostThreads, PromptsAndABusyQueueLeaveHeartbeatsLocksAndReadingsServed) {
    Rig r;
    Front front(r.host);
    auto rpc = [&](const std::string& method, Json args) { return front.rpc(method, std::move(args)); };
    auto many = [&](int n) {
        std::vector<std::future<std::string>> calls;
        for (int i = 0; i < n; ++i)
            calls.push_back(std::async(std::launch::async, [&] { return rpc("sessionState", {"user-1"}); }));
        return calls;
    };
    auto quickly = [](const std::function<std::string()>& call) {
        const auto start = std::chrono::steady_clock::now();
        std::string body = call();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << body;
        return body;
    };
    const std::string locked = R"({"ok":{"locked":true}})";

    {  // The owner takes their time over a wipe: the queue serves the others meanwhile.
        const std::string t = r.unlock(1);
        r.store->ponder = true;
        auto wiping = std::async(std::launch::async, [&] { return rpc("wipeLocal", {"user-1"}); });
        std::vector<std::future<std::string>> calls;
        const test::OnExit answered([&] { r.store->answer(); });  // before the calls and the wipe are waited for
        r.store->waitAsked(1);
        calls = many(40);
        for (auto& c : calls) {
            ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(c.get(), R"({"ok":"Locked"})");
        }
        EXPECT_EQ(quickly([&] { return rpc("heartbeat", {0, t}); }), R"({"ok":{"active":true}})");
        EXPECT_EQ(quickly([&] { return rpc("lockAll", Json::array()); }), locked);
        r.store->answer();
        EXPECT_EQ(wiping.get(), R"({"ok":null})");
    }
    {  // A core call holds the queue: forty calls wait for it, fewer workers than that.
        const std::string t = r.unlock(2);
        r.core->gate.close();
        auto opening = std::async(std::launch::async, [&] { return front.post("/v1/open", openRequest(t, "b")); });
        r.core->gate.waitEntered();
        auto calls = many(40);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(quickly([&] { return rpc("heartbeat", {0, t}); }), R"({"ok":{"active":true}})");
        EXPECT_EQ(quickly([&] { return rpc("documentRecognize", Json::array()); }), R"({"ok":"documentRecognize"})");
        // A lock waits for the call that holds the queue, and only for it
        // and the calls that took their turns before it.
        auto locking = std::async(std::launch::async, [&] { return rpc("lockAll", Json::array()); });
        EXPECT_EQ(locking.wait_for(300ms), std::future_status::timeout);
        r.core->gate.release();
        EXPECT_EQ(opening.get().body, "%PDF-1.4 plaintext");
        EXPECT_EQ(locking.get(), locked);
        for (auto& c : calls) EXPECT_EQ(c.get(), R"({"ok":"Locked"})");
    }
}

// Requests to wipe, which any local process may send, while the owner's
// prompt stays open: one prompt at a time, the others parked without a
// worker (up to the limit, then refused at once), and none of them takes a
// place of the calls on the core queue. A parked one whose client has gone,
// or that was parked past a request's deadline, never runs: the owner is
// asked only for callers still waiting.
TEST(VaultHostThreads, WipesWaitingForTheOwnerHoldNoPlaceOfOtherCalls) {
    struct Case {
        const char* name;
        bool callersLeave;                     // five parked callers close their connections
        std::chrono::milliseconds deadline;    // how long a request may take, and stay parked
        std::chrono::milliseconds ownerTakes;  // once the other calls were served
        int wiped;                             // the first caller's and the parked ones run
    } cases[] = {
        {"callers that leave", true, 60s, 0ms, 1 + 19 + 40},
        {"parked past the deadline", false, 2s, 2500ms, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig r;
        Front front(r.host, HttpLimits{.requestDeadline = k.deadline});
        r.store->ponder = true;
        const test::OnExit answered([&] { r.store->answer(); });  // never left waiting on a failure
        const std::string wipe = front.request("/v1/rpc", R"({"method":"wipeLocal","args":["user-1"]})");
        int calls = 0;
        auto call = [&] {
            // In bursts the listen backlog holds: past it a client's
            // handshake is retried only a second later.
            if (++calls % 16 == 0) std::this_thread::sleep_for(20ms);
            const int fd = test::connectLoopback(front.server->port());
            EXPECT_GE(fd, 0);
            test::sendAll(fd, wipe);
            return fd;
        };
        // Twenty that stay, one of them at the prompt; five that will leave;
        // seventy more, of which the last thirty find the parking full.
        std::vector<int> staying, leaving;
        for (int i = 0; i < 20; ++i) staying.push_back(call());
        r.store->waitAsked(1);
        std::this_thread::sleep_for(200ms);  // parked in the order sent
        for (int i = 0; i < 5; ++i) leaving.push_back(call());
        std::this_thread::sleep_for(200ms);
        for (int i = 0; i < 70; ++i) staying.push_back(call());
        std::map<int, std::string> refused;  // answered already
        auto collect = [&] {
            for (int fd : staying) {
                pollfd p{fd, POLLIN, 0};
                if (!refused.contains(fd) && ::poll(&p, 1, 0) > 0) refused[fd] = test::readUntilClosed(fd, 1s);
            }
        };
        for (int i = 0; i < 100 && refused.size() < 30; ++i) {
            std::this_thread::sleep_for(20ms);
            collect();
        }
        std::this_thread::sleep_for(200ms);
        collect();
        EXPECT_EQ(refused.size(), 30u);
        for (const auto& [fd, a] : refused) EXPECT_TRUE(a.ends_with(R"({"error":{"code":"E_INTERNAL"}})")) << a;
        for (const char* method : {"newUuid", "helperInfo", "sessionState"}) {
            const auto start = std::chrono::steady_clock::now();
            const std::string body = front.rpc(method, {"user-1"});
            EXPECT_TRUE(body.starts_with(R"({"ok":)")) << method << ": " << body;
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << method;
        }
        if (k.callersLeave)
            for (int fd : leaving) ::close(fd);
        std::this_thread::sleep_for(k.ownerTakes);
        r.store->answer();
        int wiped = 0;
        for (int fd : staying) {
            const std::string a = refused.contains(fd) ? refused[fd] : test::readUntilClosed(fd, 10s);
            if (a.ends_with(R"({"ok":null})")) {
                ++wiped;
            } else {
                EXPECT_TRUE(a.ends_with(R"({"error":{"code":"E_INTERNAL"}})")) << a;
            }
            ::close(fd);
        }
        if (!k.callersLeave)
            for (int fd : leaving) ::close(fd);
        EXPECT_EQ(wiped, k.wiped);
        // The owner was asked for these only, and nobody is asked later.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(r.store->asked(), static_cast<std::size_t>(k.wiped));
        EXPECT_EQ(std::ranges::count(r.core->callLog(), std::string("wipeLocal user-1")), k.wiped);
    }
}

// The host over the real core through the real proxy: what it asks of the
// core on its own behalf.
TEST(VaultHostRealCore, TokensAndLockingOverTheCore) {
    test::TempDir core;
    auto platform = std::make_shared<VaultPlatform>(std::make_shared<ConsentStore>(), core.path().string());
    Rig r(1h, platform);
    Front front(r.host);
    auto id = front.post("/v1/rpc", R"({"method":"newUuid","args":[]})");
    EXPECT_TRUE(std::regex_match(id.body, std::regex(R"(\{"ok":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})")))
        << id.body;
    // Tokens from the core's ids; a handle the core never opened is closed
    // for it, so forgetting closed sessions and locking all both drop it.
    const std::string a = r.unlock(41), b = r.unlock(42);
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}")));
    r.host->forgetClosed();
    EXPECT_FALSE(r.host->hasOpenSessions());
    r.unlock(43);
    EXPECT_EQ(r.host->call("lockAll", {})->dump(), R"({"locked":true})");
    EXPECT_FALSE(r.host->hasOpenSessions());
}

}  // namespace
}  // namespace tolvek
