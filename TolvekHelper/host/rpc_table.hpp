#pragma once
// The table of remote procedures the web application calls through "/v1/rpc"
// and that the vault host does not answer itself: a method name and its
// positional JSON arguments become one core operation (or, for a few names,
// work of the host), and its result becomes JSON. The table keeps no state
// between calls; what it needs of the vault host is `RpcHost`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/bridge/callbacks.hpp"
#include "TolvekHelper/bridge/platform_error.hpp"
#include "TolvekHelper/bridge/vault_platform_protocol.hpp"
#include "TolvekHelper/http/json_args.hpp"
#include "TolvekHelper/secure_store/authenticator.hpp"
#include "TolvekHelper/shell/config.hpp"

namespace tolvek {

class TransferCancel;

// What the procedure table uses of the vault host. Every method is called on
// the core queue.
class RpcHost {
public:
    virtual ~RpcHost() = default;
    // The core object.
    virtual VaultPlatformProtocol& platform() = 0;
    // The start-up configuration (the storage procedures read its backend).
    virtual const HelperConfig& config() const = 0;
    // The data root the agent's folders live under ("tmp/capture",
    // "tk/outbox").
    virtual const std::filesystem::path& dataRoot() const = 0;
    // Registers a newly opened session under a new token and returns the
    // session object sent to the web application.
    virtual Json registerSession(const SessionOpened& opened) = 0;
    // The session handle of a token argument (nullptr when absent); fails
    // "E_SESSION" "handle" for anything that is not a known token.
    virtual HostResult<std::uint64_t> handle(const Json* token) = 0;
    // Forgets a token argument (nullptr when absent); anything else is ignored.
    virtual void forget(const Json* token) = 0;
    // Forgets every token whose session the core no longer knows.
    virtual void forgetClosed() = 0;
    // Asks the owner to confirm a destructive step (the secure store's
    // authentication) with the reason shown to them, outside the core
    // queue's order: other calls go on while the owner answers.
    virtual HostStatus authenticate(std::string_view reason) = 0;
    // A new recovery-code screen for one recovery activation.
    virtual std::shared_ptr<NativeRecoveryScreen> recoveryScreen() = 0;
    // Runs the network part of one blob transfer, `wait`, outside the core
    // queue's order, so that no core call (a lock above all) waits behind
    // the network; the queue is held again when it returns. The transfer is
    // cancelled (through the `TransferCancel` it is given) when the session
    // it serves is locked, logged out or wiped; one that names no session
    // (an upload) when every session is locked; a download into the cache of
    // `document` when that cache is replaced (`cacheReplaced`). False when
    // it was cancelled: its result is then not to be used.
    virtual bool transfer(std::optional<std::uint64_t> session, std::optional<std::string_view> document,
                          const std::function<void(const TransferCancel&)>& wait) = 0;
    // The document's cache is emptied or replaced in this turn (evicted, or
    // a creation or change of it done): the downloads into it that are on
    // their way are cancelled, so none of them writes what was removed.
    virtual void cacheReplaced(std::string_view documentId) = 0;
};

// How one positional argument of a procedure is read. Each procedure lists
// its readers in reading order: the first that fails ends the call with its
// failure, before any core operation.
enum class RpcReader {
    token,           // a known session token: "E_SESSION" "handle"
    string,          // a JSON string: "arg<i>"
    number,          // a JSON number >= 0 (a boolean reads as 1 or 0), fraction dropped, below 2^64: "arg<i>"
    number32,        // as number, at most 4294967295: "arg<i>"
    prepared,        // a decimal u64 in a string, optional "+" or "-" (with 0 only): "prepared"
    base64,          // a JSON string ("arg<i>") of standard base64 (the reader's detail)
    object,          // a JSON object: "map"
    optionalObject,  // absent, null or a JSON object: "map"
    list,            // a JSON array; anything else reads as an empty list
    keys,            // the record from the keys of the object read earlier at the same index
    boolean,         // a JSON boolean (the reader's detail)
    stringList,      // a JSON array of strings (the reader's detail)
    blobInputs,      // blobInputs(): "blobs", "map" or the key
    captureFolder,   // the path (or every blob's path) read at the index lies directly in "tmp/capture": "capture"
    outboxBlob,      // the path read at the index is an outbox blob: "outbox"
};

// The record an argument becomes beyond its JSON kind.
enum class RpcRecord {
    none,
    role,  // roleOf() of a string
    keysRow,
    grantRow,
    rotationList,
    docRow,
    tripRow,
    personaRotationIn,
    unlockRequest,
    deviceAcceptRequest,
    recoveryActivationRequest,
    rebindRequest,
    personaRow,
    remotePersona,
};

struct RpcArg {
    RpcReader reader;
    int index;
    RpcRecord record = RpcRecord::none;
    std::string_view detail = {};  // base64, boolean and stringList failures
};

class RpcCall;

struct RpcProcedure {
    std::string_view method;
    std::vector<RpcArg> args;  // in reading order
    std::string_view core;     // the core operation made, empty for none
    HostResult<Json> (*run)(RpcCall&);
};

// Every procedure of the table, in the order names are matched.
const std::vector<RpcProcedure>& rpcProcedures();

// The reason of the owner's confirmation of "wipeLocal"; the secure store
// asks for it with the wiping action of its own.
inline constexpr std::string_view kWipeLocalReason = wipeLocalReason;

// Runs one procedure. A `PlatformError` thrown by the core comes back as the
// error value, unchanged; any other exception passes through.
HostResult<Json> dispatchRpc(RpcHost& host, const std::string& method, const std::vector<Json>& args);

}  // namespace tolvek
