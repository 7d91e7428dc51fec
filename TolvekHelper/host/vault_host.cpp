#include "TolvekHelper/host/vault_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <sodium.h>

#include "TolvekHelper/bridge/vault_platform.hpp"
#include "TolvekHelper/capture/import.hpp"
#include "TolvekHelper/host/storage_client.hpp"
#include "TolvekHelper/secure_store/authenticator.hpp"
#include "TolvekHelper/secure_store/key_agreement.hpp"
#include "TolvekHelper/secure_store/recovery_prompt.hpp"
#include "TolvekHelper/secure_store/secure_enclave_store.hpp"
#include "TolvekHelper/shell/files.hpp"
#include "vault-platform/src/uuid.hpp"

namespace tolvek {

namespace {

PlatformError sessionError() { return PlatformError::Vault("E_SESSION", "handle"); }

// The decrypted file, opened for sending as it lies: the host never copies
// the plaintext into its own memory (the kernel's cache of the file is the
// one copy, as it would be while reading it). Only a regular file.
std::expected<UnlinkedFile, std::error_code> openPlaintext(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    struct stat st {};
    std::error_code failed;
    if (::fstat(fd, &st) != 0) {
        failed = std::error_code(errno, std::generic_category());
    } else if (!S_ISREG(st.st_mode) || st.st_size < 0) {
        failed = std::make_error_code(std::errc::invalid_argument);
    }
    if (failed) {
        ::close(fd);
        return std::unexpected(failed);
    }
    return UnlinkedFile(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace

std::shared_ptr<DesktopIdleSource> defaultIdleSource() { return std::make_shared<SystemIdleSource>(); }

std::function<double()> defaultHeartbeatLoss() {
    return [] { return IdleLock::heartbeatLossSeconds; };
}

// The idle timer's state, shared with its thread so that the host can go
// away while a tick runs.
struct VaultHost::Timer {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
};

VaultHost::VaultHost(VaultHostParts parts)
    : store_(std::move(parts.store)),
      platform_(std::move(parts.platform)),
      config_(std::move(parts.config)),
      dataRoot_(std::move(parts.dataRoot)),
      read_(std::move(parts.read)),
      idle_(std::move(parts.idleSource), std::move(parts.heartbeatLoss), std::move(parts.clock)),
      tick_(parts.tick) {}

std::shared_ptr<VaultHost> VaultHost::make(VaultHostParts parts) {
    std::shared_ptr<VaultHost> host(new VaultHost(std::move(parts)));
    auto timer = std::make_shared<Timer>();
    const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(host->tick_);
    timer->thread = std::thread([timer, weak = std::weak_ptr<VaultHost>(host), tick] {
        auto next = std::chrono::steady_clock::now() + tick;
        for (;;) {
            {
                std::unique_lock lock(timer->mu);
                if (timer->cv.wait_until(lock, next, [&] { return timer->stop; })) return;
            }
            next += tick;
            // The last reference may be this one: the host then ends here.
            if (auto h = weak.lock()) h->idleTick();
        }
    });
    host->timer_ = std::move(timer);
    return host;
}

HostResult<std::shared_ptr<VaultHost>> VaultHost::open(const HelperConfig& config, ReadProcedure read,
                                                      std::shared_ptr<DesktopIdleSource> idleSource,
                                                      std::chrono::duration<double> tick) {
    const std::filesystem::path& root = HelperFiles::root();
    auto store = SecureEnclaveStore::open(root / "cd", root / "tmp",
                                          openKeyAgreement(defaultMachineKeyFile(HelperFiles::defaultFolder())),
                                          makeOwnerAuthenticator());
    if (!store) return std::unexpected(store.error());
    std::shared_ptr<PlatformStore> sharedStore = std::move(*store);
    auto tk = HelperFiles::dir("tk");
    if (!tk) return host_fail("E_FS_WRITE", "tk");
    std::shared_ptr<VaultPlatformProtocol> platform;
    try {
        platform = std::make_shared<VaultPlatform>(sharedStore, tk->string());
    } catch (const PlatformError& e) {
        return std::unexpected(e);
    } catch (const std::exception&) {
        return host_fail("E_INTERNAL", "core");
    }
    VaultHostParts parts;
    parts.config = config;
    parts.dataRoot = root;
    parts.store = std::move(sharedStore);
    parts.platform = std::move(platform);
    parts.idleSource = std::move(idleSource);
    parts.tick = tick;
    parts.read = std::move(read);
    return make(std::move(parts));
}

VaultHost::~VaultHost() {
    if (!timer_) return;
    {
        std::lock_guard lock(timer_->mu);
        timer_->stop = true;
    }
    timer_->cv.notify_all();
    if (timer_->thread.get_id() == std::this_thread::get_id()) {
        timer_->thread.detach();  // this is the timer's last tick; it ends on its own
    } else {
        timer_->thread.join();
    }
}

// ---- sessions -------------------------------------------------------------

std::map<std::string, std::uint64_t>::iterator VaultHost::findToken(std::string_view token) {
    // Every entry is compared in full: how long a lookup takes says nothing
    // about how much of a guessed token was right.
    auto found = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->first.size() == token.size() && sodium_memcmp(it->first.data(), token.data(), token.size()) == 0)
            found = it;
    }
    return found;
}

bool VaultHost::knows(const std::optional<std::string>& token) {
    if (!token) return false;
    std::lock_guard lock(stateLock_);
    return findToken(*token) != sessions_.end();
}

bool VaultHost::hasOpenSessions() {
    std::lock_guard lock(stateLock_);
    return !sessions_.empty();
}

Json VaultHost::registerSession(const SessionOpened& opened) {
    std::string token = platform_->newUuid();
    token += platform_->newUuid();
    std::erase(token, '-');
    {
        std::lock_guard lock(stateLock_);
        sessions_[token] = opened.session;
    }
    idle_.beat();
    return sessionJson(Json(token), opened);
}

HostResult<std::uint64_t> VaultHost::handle(const Json* token) {
    if (!token || !token->is_string()) return std::unexpected(sessionError());
    std::lock_guard lock(stateLock_);
    auto it = findToken(token->get_ref<const Json::string_t&>());
    if (it == sessions_.end()) return std::unexpected(sessionError());
    return it->second;
}

void VaultHost::forget(const Json* token) {
    if (!token || !token->is_string()) return;
    std::vector<std::uint64_t> gone;
    {
        std::lock_guard lock(stateLock_);
        if (auto it = findToken(token->get_ref<const Json::string_t&>()); it != sessions_.end()) {
            gone.push_back(it->second);
            sessions_.erase(it);
        }
    }
    if (!gone.empty()) cancelTransfersOf(gone);
}

void VaultHost::forgetClosed() {
    // The core is asked without the token table's lock: the HTTP front's
    // accept thread looks tokens up under it, and the core may be slow to
    // answer. A handle is never issued twice, so one the core no longer
    // knows names no token registered meanwhile.
    std::vector<std::uint64_t> handles, gone;
    {
        std::lock_guard lock(stateLock_);
        for (const auto& entry : sessions_) handles.push_back(entry.second);
    }
    for (const std::uint64_t h : handles) {
        try {
            platform_->sessionInfo(h);
        } catch (...) {
            gone.push_back(h);
        }
    }
    if (gone.empty()) return;
    {
        std::lock_guard lock(stateLock_);
        std::erase_if(sessions_,
                      [&](const auto& entry) { return std::ranges::find(gone, entry.second) != gone.end(); });
    }
    cancelTransfersOf(gone);
}

// ---- transfers --------------------------------------------------------------

namespace {

// A document id as the core names the document's cache folder, so that both
// cases of one id meet; nothing for a text that is no id (the core writes
// no cache for it).
std::optional<std::string> cacheKey(std::string_view documentId) {
    auto id = vault_platform::uuid::parse(documentId);
    if (!id) return std::nullopt;
    return vault_platform::uuid::format(*id);
}

}  // namespace

// One running transfer, alive for the length of `VaultHost::transfer`.
struct VaultHost::Transfer {
    std::optional<std::uint64_t> session;
    std::optional<std::string> document;  // the cache a download writes into
    TransferCancel cancel;
};

void VaultHost::cancelTransfers(const std::function<bool(const Transfer&)>& which) {
    std::lock_guard lock(transfersLock_);
    for (Transfer* t : transfers_) {
        if (which(*t)) t->cancel.cancel();
    }
}

void VaultHost::cancelTransfersOf(const std::vector<std::uint64_t>& sessions) {
    cancelTransfers([&](const Transfer& t) { return t.session && std::ranges::find(sessions, *t.session) != sessions.end(); });
}

void VaultHost::cacheReplaced(std::string_view documentId) {
    // On the queue, as the download's write is: a download that comes back
    // after this turn finds itself cancelled and writes nothing.
    const auto key = cacheKey(documentId);
    if (!key) return;
    cancelTransfers([&](const Transfer& t) { return t.document == key; });
}

bool VaultHost::transfer(std::optional<std::uint64_t> session, std::optional<std::string_view> document,
                         const std::function<void(const TransferCancel&)>& wait) {
    // Registered while this call still holds the queue: a lock, or a
    // replacement of the document's cache, that comes after it in the
    // queue's order finds it.
    Transfer t{session, document ? cacheKey(*document) : std::nullopt, {}};
    {
        std::lock_guard lock(transfersLock_);
        transfers_.push_back(&t);
    }
    struct Unregister {
        VaultHost& host;
        Transfer* t;
        ~Unregister() {
            std::lock_guard lock(host.transfersLock_);
            std::erase(host.transfers_, t);
        }
    } unregister{*this, &t};
    queue_.released([&] { wait(t.cancel); });
    // Back on the queue: a lock, or a replacement of the document's cache,
    // that ran meanwhile has cancelled it.
    return !t.cancel.cancelled();
}

bool VaultHost::lockAllSessions() {
    read_.cancelAll();  // no recognition outlives the lock: its worker holds the document
    // At once, not in the queue's order: the network waits end now, and none
    // of them holds the queue anyway.
    cancelTransfers([](const Transfer&) { return true; });
    return queue_.sync([this] {
        // Again in the queue's order, for a transfer registered since.
        cancelTransfers([](const Transfer&) { return true; });
        std::map<std::string, std::uint64_t> copy;
        {
            std::lock_guard lock(stateLock_);
            copy = sessions_;
        }
        for (const auto& [token, session] : copy) {
            bool gone = false;
            try {
                platform_->sessionLock(session);
                gone = true;
            } catch (const PlatformError& e) {
                gone = e.code == "E_SESSION";  // the core no longer knows it
            } catch (...) {
                // Kept: the web application can still use it, and the next
                // lock of everything tries again.
            }
            if (gone) {
                std::lock_guard lock(stateLock_);
                sessions_.erase(token);
            }
        }
        const bool cleared = HelperFiles::clearTempUnder(dataRoot_).has_value();
        // Again now that the captures are gone: a recognition needs no turn,
        // so one may have started on a capture while this lock waited for its
        // turn, or left an idle worker holding the page it read.
        read_.cancelAll();
        std::lock_guard lock(stateLock_);
        return cleared && sessions_.empty();
    });
}

void VaultHost::idleTick() {
    if (hasOpenSessions() && idle_.shouldLock(std::nullopt)) lockAllSessions();
}

HostStatus VaultHost::authenticate(std::string_view reason) {
    // The owner may take minutes to answer, and any local process may ask
    // (wiping needs no session): meanwhile the core queue serves the others,
    // a lock of everything above all. One such question at a time.
    return queue_.released([&] {
        std::lock_guard one(consentLock_);
        return store_->authenticate(reason);
    });
}

std::shared_ptr<NativeRecoveryScreen> VaultHost::recoveryScreen() { return tolvek::recoveryScreen(); }

// ---- routes ---------------------------------------------------------------

Json VaultHost::heartbeat(const std::vector<Json>& args) {
    std::optional<std::string> token;
    if (args.size() >= 2 && args[1].is_string()) token = args[1].get<std::string>();
    if (knows(token)) idle_.beat();
    std::optional<double> browserIdle;
    if (!args.empty()) {
        // A boolean counts as the number 1 or 0, as the web application's
        // JSON reader treats it.
        if (args[0].is_number()) {
            browserIdle = args[0].get<double>();
        } else if (args[0].is_boolean()) {
            browserIdle = args[0].get<bool>() ? 1.0 : 0.0;
        }
    }
    if (hasOpenSessions() && idle_.shouldLock(browserIdle)) lockAllSessions();
    Json o = Json::object();
    o["active"] = knows(token);
    return o;
}

RouteWait VaultHost::waits(std::string_view path, std::string_view method) {
    if (path != "/v1/rpc") return RouteWait::coreQueue;
    if (method == "heartbeat") return hasOpenSessions() ? RouteWait::lock : RouteWait::nothing;
    if (method == "lockAll") return RouteWait::lock;
    if (method == "documentRecognize" || method == "documentUnderstand") return RouteWait::reading;
    // Any local process may ask (it needs no session) and the prompt has no
    // time limit: it must not hold a place of the calls on the core queue.
    if (method == "wipeLocal") return RouteWait::consent;
    return RouteWait::coreQueue;
}

PResult<Json> VaultHost::call(const std::string& method, const std::vector<Json>& args) {
    if (method == "heartbeat") return heartbeat(args);
    if (method == "lockAll") {
        if (!lockAllSessions()) return host_fail("E_HELPER_LOCK", "lockAll");
        Json o = Json::object();
        o["locked"] = true;
        return o;
    }
    if (method == "documentRecognize" || method == "documentUnderstand") return read_(method, args);
    return queue_.sync([&] { return dispatchRpc(*this, method, args); });
}

PStatus VaultHost::captureSession(const std::optional<std::string>& session) {
    const Json token = session ? Json(*session) : Json();
    if (auto h = handle(session ? &token : nullptr); !h) return std::unexpected(h.error());
    return {};
}

PResult<Json> VaultHost::capture(std::span<const std::uint8_t> body, const std::optional<std::string>& session) {
    return queue_.sync([&]() -> PResult<Json> {
        // Again on the queue: the session may have ended since the head came.
        if (auto known = captureSession(session); !known) return std::unexpected(known.error());
        auto picked = importCapture(body, [this] { return HelperFiles::dirUnder(dataRoot_, "tmp/capture"); });
        if (!picked) {
            if (const auto* refused = std::get_if<PlatformError>(&picked.error())) return std::unexpected(*refused);
            throw std::system_error(std::get<std::error_code>(picked.error()), "capture");
        }
        Json o = Json::object();
        o["capturePath"] = picked->path;
        o["contentType"] = picked->contentType;
        o["size"] = picked->size;
        return o;
    });
}

PResult<OpenedDocument> VaultHost::openBlob(const Dict& request) {
    return queue_.sync([&]() -> PResult<OpenedDocument> {
        auto dir = HelperFiles::dirUnder(dataRoot_, "tmp/open");
        if (!dir) throw std::system_error(dir.error(), "open");
        auto session = handle(request.find("session"));
        if (!session) return std::unexpected(session.error());
        auto rowDict = request.dict("row");
        if (!rowDict) return std::unexpected(rowDict.error());
        auto row = docRow(*rowDict);
        if (!row) return std::unexpected(row.error());
        auto blobId = request.string("blobId");
        if (!blobId) return std::unexpected(blobId.error());
        OpenedBlob opened;
        try {
            opened = platform_->documentOpenBlob(*session, *row, *blobId, dir->string());
        } catch (const PlatformError& e) {
            return std::unexpected(e);
        }
        auto file = openPlaintext(opened.plaintextPath);
        // The plaintext's name leaves the disk whether or not it could be
        // opened, before any answer is written; the bytes stay reachable
        // only through the descriptor, and go when the answer has been sent.
        std::error_code ignored;
        std::filesystem::remove(opened.plaintextPath, ignored);
        if (!file) throw std::system_error(file.error(), "open");
        return OpenedDocument{{}, std::move(opened.mime), std::move(*file)};
    });
}

}  // namespace tolvek
