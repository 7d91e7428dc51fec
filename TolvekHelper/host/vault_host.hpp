#pragma once
// The one object through which the agent reaches the core. It owns the
// secure store, the core object, the serial core queue on which every core
// operation runs, the session tokens handed to the web application, the
// running blob transfers, and the idle lock with its periodic check. The
// HTTP front hands it every call, capture and opening; the status menu asks
// it about sessions and locks them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/bridge/callbacks.hpp"
#include "TolvekHelper/bridge/vault_platform_protocol.hpp"
#include "TolvekHelper/host/idle_lock.hpp"
#include "TolvekHelper/host/reading.hpp"
#include "TolvekHelper/host/rpc_table.hpp"
#include "TolvekHelper/host/serial_queue.hpp"
#include "TolvekHelper/http/handler.hpp"
#include "TolvekHelper/shell/config.hpp"
#include "TolvekHelper/shell/services.hpp"

namespace tolvek {

// Seconds between idle checks.
inline constexpr std::chrono::duration<double> defaultIdleTick{10.0};
std::shared_ptr<DesktopIdleSource> defaultIdleSource();
// The heartbeat gap, read at every check.
std::function<double()> defaultHeartbeatLoss();

// Everything a vault host is made of; `VaultHost::open` assembles the real
// ones, tests their own.
struct VaultHostParts {
    HelperConfig config;
    std::filesystem::path dataRoot;            // "tmp/open", "tmp/capture" and "tk" lie below it
    std::shared_ptr<PlatformStore> store;      // the secure store (the owner's consent)
    std::shared_ptr<VaultPlatformProtocol> platform;
    std::shared_ptr<DesktopIdleSource> idleSource;
    std::function<double()> heartbeatLoss = defaultHeartbeatLoss();
    IdleLock::Clock clock = &BootClock::now;
    std::chrono::duration<double> tick = defaultIdleTick;
    ReadProcedure read;
};

class VaultHost final : public RequestHandler, public SessionControl, public RpcHost {
public:
    // The agent's host, in this order: the secure store, the core's folder
    // "tk", the core object over both (the boundary's contract check runs
    // here), then the idle timer. Any failure is returned and nothing made so
    // far survives.
    static HostResult<std::shared_ptr<VaultHost>> open(const HelperConfig& config, ReadProcedure read,
                                                       std::shared_ptr<DesktopIdleSource> idleSource = defaultIdleSource(),
                                                       std::chrono::duration<double> tick = defaultIdleTick);
    // A host over given parts; its idle timer starts here.
    static std::shared_ptr<VaultHost> make(VaultHostParts parts);

    // Stops the idle timer.
    ~VaultHost() override;
    VaultHost(const VaultHost&) = delete;
    VaultHost& operator=(const VaultHost&) = delete;

    // RequestHandler: the routes of the HTTP front, on connection threads.
    PResult<Json> call(const std::string& method, const std::vector<Json>& args) override;
    // A token the host knows, looked up under the token table's lock only.
    PStatus captureSession(const std::optional<std::string>& session) override;
    PResult<Json> capture(std::span<const std::uint8_t> body, const std::optional<std::string>& session) override;
    PResult<OpenedDocument> openBlob(const Dict& request) override;
    // Captures, openings and the procedure table wait for the core queue;
    // "lockAll", and "heartbeat" while a session is open (it may lock), for
    // the call that holds it; the reading procedures for their reading;
    // "wipeLocal" for the owner's confirmation.
    RouteWait waits(std::string_view path, std::string_view method) override;

    // SessionControl: the status menu.
    bool hasOpenSessions() override;
    void lockAll() override { lockAllSessions(); }

    // Locks every known session on the core queue and clears the scratch
    // folders; true when no token is left and the folders were cleared. Never
    // called from the core queue. Every running transfer is cancelled first,
    // and none holds the queue, so this waits for core calls only.
    bool lockAllSessions();

    // RpcHost: the procedure table, on the core queue.
    VaultPlatformProtocol& platform() override { return *platform_; }
    const HelperConfig& config() const override { return config_; }
    const std::filesystem::path& dataRoot() const override { return dataRoot_; }
    Json registerSession(const SessionOpened& opened) override;
    HostResult<std::uint64_t> handle(const Json* token) override;
    void forget(const Json* token) override;
    void forgetClosed() override;
    HostStatus authenticate(std::string_view reason) override;
    std::shared_ptr<NativeRecoveryScreen> recoveryScreen() override;
    bool transfer(std::optional<std::uint64_t> session, std::optional<std::string_view> document,
                  const std::function<void(const TransferCancel&)>& wait) override;
    void cacheReplaced(std::string_view documentId) override;

private:
    struct Timer;
    explicit VaultHost(VaultHostParts parts);

    Json heartbeat(const std::vector<Json>& args);
    // The entry of `sessions_` whose token equals `token`; the caller holds
    // `stateLock_`.
    std::map<std::string, std::uint64_t>::iterator findToken(std::string_view token);
    bool knows(const std::optional<std::string>& token);
    void idleTick();
    struct Transfer;
    // Cancels the running transfers `which` picks.
    void cancelTransfers(const std::function<bool(const Transfer&)>& which);
    // Cancels the running transfers of these sessions.
    void cancelTransfersOf(const std::vector<std::uint64_t>& sessions);

    std::shared_ptr<PlatformStore> store_;
    std::shared_ptr<VaultPlatformProtocol> platform_;
    HelperConfig config_;
    std::filesystem::path dataRoot_;
    ReadProcedure read_;
    SerialQueue queue_{"app.tolvek.desktop.vault"};
    std::mutex stateLock_;  // guards sessions_
    std::map<std::string, std::uint64_t> sessions_;
    std::mutex consentLock_;    // one owner's confirmation asked for at a time
    std::mutex transfersLock_;  // guards transfers_
    std::vector<Transfer*> transfers_;
    IdleLock idle_;
    std::chrono::duration<double> tick_;
    std::shared_ptr<Timer> timer_;
};

}  // namespace tolvek
