// The remote procedure table: every procedure's readers walked in order from
// the table itself (each argument spoiled in turn, every earlier one good),
// the result forms, the capture and outbox path rules, the blob transfers
// against a stub storage service on 127.0.0.1, and the host work around
// "wipeLocal", "sessionLock" and "sessionInfo".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <typeindex>

#include "TolvekHelper/host/rpc_table.hpp"
#include "TolvekHelper/host/storage_client.hpp"
#include "TolvekHelper/tests/support/net.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// ---- fakes ----------------------------------------------------------------

// The core as a call log: each operation the table uses logs its name, keeps
// the arguments the tests look at and answers a scripted value (a default
// record otherwise); `fail` makes every one of them throw. Operations the
// table never calls throw a logic error.
class FakeCore final : public VaultPlatformProtocol {
public:
    // Operation names in the order the table invoked them. `log` appends the name before it may
    // throw, so a call that fails under `fail` is still listed; several tests compare this against
    // a one-element vector to prove exactly one core call was made.
    std::vector<std::string> calls;
    // When set, every operation that goes through `log` throws a copy of this error right after
    // recording its name, so its scripted answer is never returned. Operations that throw a logic
    // error ignore it.
    std::optional<PlatformError> fail;
    // Scripted answers keyed by the exact return type, so all operations that return the same type
    // share one answer. For example, `sessionInfo`, `sessionUnlock` and `recoveryCommitActivation`
    // all return the stored `SessionOpened`, and `newUuid` and `documentOpenHeader` both read the
    // `std::string` slot.
    std::map<std::type_index, std::any> answers;

    // Session handles passed to `sessionLock`, in call order. With the token "tok-a" this holds 7,
    // taken from the host's token map.
    std::vector<std::uint64_t> sessions;
    // User ids passed to `wipeLocal`.
    std::vector<std::string> users;
    // The handle `preparedCommit` last received, so the handle parsing can be checked value by
    // value.
    std::uint64_t prepared = 0;
    // Shared by `personaOpenProfile` (profile version) and `personaPrepareCreate` (now). The last
    // call wins, so each check uses a fresh host and makes one call before reading it.
    std::uint64_t number = 0;
    // The granter keys `grantPrepareAccept` received; empty when the argument was null.
    std::optional<PublicKeysRow> granterKeys;
    // Starts with one default row, so an empty list after a call proves the operation was given an
    // empty list rather than never written. Both `grantCreate` and `grantPrepareAccept` overwrite
    // it.
    std::vector<RotationRow> rotations{RotationRow{}};
    // The remote persona `personaPendingReconcile` received; empty when the argument was absent or
    // null.
    std::optional<RemotePersonaIn> remote;
    // The remote grant `personaPendingReconcile` received, kept alongside `remote`.
    std::optional<GrantRow> remoteGrantSeen;
    // The exact bytes handed to `documentCacheBlob`, compared byte for byte with what the storage
    // stub served.
    Bytes cachedBlob;
    // The blob list `documentPrepareCreate` received. After an empty list argument it stays empty.
    std::vector<BlobInput> blobInputs;

    // A default enum value is no case of it.
    FakeCore() {
        // `answer<T>()` falls back to `T{}`. Without these two entries, `sessionState` and
        // `personaPendingReconcile` would return a value that names no case, and the result form
        // could not be produced.
        answerWith(SessionState::noIdentity);
        answerWith(PendingPersonaAction::insertPersona);
    }

    // Stores under `typeid(T)` exactly, so callers must name the return type itself.
    // `answerWith(std::optional<std::string>("dev-9"))` changes what `trustedDevice` returns,
    // while a plain string would change the `std::string` slot that `newUuid` and the opened texts
    // use.
    template <typename T>
    void answerWith(T value) {
        answers[typeid(T)] = std::move(value);
    }

    void preparedAbort(std::uint64_t, std::uint64_t) override { log("preparedAbort"); }
    // Keeps the parsed handle, so the prepared-handle checks can compare it with the expected
    // number, e.g. 7 for "007".
    void preparedCommit(std::uint64_t, std::uint64_t prepared_) override {
        log("preparedCommit");
        prepared = prepared_;
    }
    SessionOpened sessionInfo(std::uint64_t) override {
        log("sessionInfo");
        return answer<SessionOpened>();
    }
    // Records the handle the table resolved from the token, not the token text.
    void sessionLock(std::uint64_t session) override {
        log("sessionLock");
        sessions.push_back(session);
    }
    void sessionLogout(std::uint64_t) override { log("sessionLogout"); }
    SessionState sessionState(std::string_view) override {
        log("sessionState");
        return answer<SessionState>();
    }
    SessionOpened sessionUnlock(const UnlockRequest&, std::string_view) override {
        log("sessionUnlock");
        return answer<SessionOpened>();
    }
    std::optional<std::string> trustedDevice(std::string_view) override {
        log("trustedDevice");
        return answer<std::optional<std::string>>();
    }
    // Keeps the user id. This runs only after the host's owner confirmation has succeeded.
    void wipeLocal(std::string_view userId) override {
        log("wipeLocal");
        users.push_back(std::string(userId));
    }
    DeviceAccepted deviceCommitActivation(std::string_view, std::string_view) override {
        log("deviceCommitActivation");
        return answer<DeviceAccepted>();
    }
    DeviceSessionRebindSigned deviceSessionRebindSign(std::uint64_t, const DeviceSessionRebindRequest&) override {
        log("deviceSessionRebindSign");
        return answer<DeviceSessionRebindSigned>();
    }
    void recoveryAbortActivation(std::uint64_t) override { log("recoveryAbortActivation"); }
    SessionOpened recoveryCommitActivation(std::uint64_t) override {
        log("recoveryCommitActivation");
        return answer<SessionOpened>();
    }
    DeviceRecoveryPrepared recoveryPrepareActivation(const RecoveryActivationRequest&,
                                                     std::shared_ptr<NativeRecoveryScreen>) override {
        log("recoveryPrepareActivation");
        return answer<DeviceRecoveryPrepared>();
    }
    BootstrapBegun bootstrapBegin(std::string_view, std::uint64_t) override {
        throw std::logic_error("bootstrapBegin");
    }
    void bootstrapCancel(std::uint64_t) override { throw std::logic_error("bootstrapCancel"); }
    SessionOpened bootstrapCommit(std::uint64_t) override { throw std::logic_error("bootstrapCommit"); }
    RecoveryConfirmOutcome bootstrapConfirmRecovery(std::uint64_t, std::shared_ptr<NativeRecoveryScreen>) override {
        throw std::logic_error("bootstrapConfirmRecovery");
    }
    BootstrapPayloadOut bootstrapPayload(std::uint64_t) override { throw std::logic_error("bootstrapPayload"); }
    void bootstrapShowRecovery(std::uint64_t, std::shared_ptr<NativeRecoveryScreen>) override {
        throw std::logic_error("bootstrapShowRecovery");
    }
    std::optional<CachedFamilySnapshot> cacheFamily(std::uint64_t, std::string_view) override {
        throw std::logic_error("cacheFamily");
    }
    std::optional<CachedIdentity> cacheIdentity(std::string_view) override { throw std::logic_error("cacheIdentity"); }
    std::optional<std::vector<CachedMembership>> cacheMemberships(std::uint64_t) override {
        throw std::logic_error("cacheMemberships");
    }
    std::optional<CachedPeer> cachePeer(std::uint64_t, std::string_view) override {
        throw std::logic_error("cachePeer");
    }
    void cacheStoreFamily(std::uint64_t, const CachedFamily&) override { throw std::logic_error("cacheStoreFamily"); }
    void cacheStoreIdentity(std::uint64_t, const CachedIdentity&) override {
        throw std::logic_error("cacheStoreIdentity");
    }
    void cacheStoreMemberships(std::uint64_t, const std::vector<CachedMembership>&) override {
        throw std::logic_error("cacheStoreMemberships");
    }
    void cacheStorePeer(std::uint64_t, const CachedPeer&) override { throw std::logic_error("cacheStorePeer"); }
    DeviceAccepted deviceAcceptAuthorization(const DeviceAcceptRequest&) override {
        log("deviceAcceptAuthorization");
        return answer<DeviceAccepted>();
    }
    DeviceAuthorizationOut deviceAuthorize(std::uint64_t, const PendingDeviceRow&, std::string_view, std::uint64_t,
                                           std::uint64_t) override {
        throw std::logic_error("deviceAuthorize");
    }
    void deviceForgetPending(std::string_view, std::string_view) override { log("deviceForgetPending"); }
    DeviceRegistration deviceRegisterBegin(std::string_view) override {
        log("deviceRegisterBegin");
        return answer<DeviceRegistration>();
    }
    DeviceRevealOut deviceRegisterReveal(std::string_view, std::string_view, const Bytes&) override {
        log("deviceRegisterReveal");
        return answer<DeviceRevealOut>();
    }
    // Answers the `bool` slot, `false` unless a test scripts it.
    bool documentBlobCached(std::uint64_t, std::string_view, std::string_view) override {
        log("documentBlobCached");
        return answer<bool>();
    }
    // Copies the fetched envelope, so the test can check it reached the cache unchanged.
    void documentCacheBlob(std::uint64_t, std::string_view, std::string_view, const Bytes& blobCt) override {
        log("documentCacheBlob");
        cachedBlob = blobCt;
    }
    void documentCacheEvict(std::uint64_t, std::string_view) override { log("documentCacheEvict"); }
    CacheTrimmed documentCacheTrim(std::uint64_t, const std::vector<std::string>&, std::uint64_t) override {
        throw std::logic_error("documentCacheTrim");
    }
    void documentCopyField(std::uint64_t, const DocumentRowIn&, std::string_view,
                           std::shared_ptr<NativeClipboard>) override {
        throw std::logic_error("documentCopyField");
    }
    OpenedBlob documentOpenBlob(std::uint64_t, const DocumentRowIn&, std::string_view, std::string_view) override {
        throw std::logic_error("documentOpenBlob");
    }
    // Wraps the shared `std::string` answer, empty by default, so an opened header reads as an
    // empty text.
    WipedString documentOpenHeader(std::uint64_t, const DocumentRowIn&) override {
        log("documentOpenHeader");
        return WipedString(answer<std::string>());
    }
    DocumentSummarySensitive documentOpenSummary(std::uint64_t, const DocumentRowIn&) override {
        log("documentOpenSummary");
        return answer<DocumentSummarySensitive>();
    }
    void documentPendingDiscard(std::uint64_t, std::string_view) override { log("documentPendingDiscard"); }
    void documentPendingDone(std::uint64_t, std::string_view) override { log("documentPendingDone"); }
    std::vector<DocumentPrepared> documentPendingList(std::uint64_t) override {
        log("documentPendingList");
        return answer<std::vector<DocumentPrepared>>();
    }
    // Keeps the blob inputs so the capture-path checks can see what, if anything, was passed on.
    DocumentPrepared documentPrepareCreate(std::uint64_t, std::string_view, std::string_view, std::string_view,
                                           std::string_view, const std::vector<BlobInput>& blobs) override {
        log("documentPrepareCreate");
        blobInputs = blobs;
        return answer<DocumentPrepared>();
    }
    DocumentUpdatePrepared documentPrepareRekey(std::uint64_t, std::string_view, std::string_view, const DocumentRowIn&,
                                                std::uint64_t) override {
        log("documentPrepareRekey");
        return answer<DocumentUpdatePrepared>();
    }
    DocumentUpdatePrepared documentPrepareUpdate(std::uint64_t, std::string_view, std::string_view,
                                                 const DocumentRowIn&, bool, std::uint64_t, std::string_view,
                                                 const std::vector<BlobInput>&) override {
        log("documentPrepareUpdate");
        return answer<DocumentUpdatePrepared>();
    }
    void documentUpdateDiscard(std::uint64_t, std::string_view) override { log("documentUpdateDiscard"); }
    void documentUpdateDone(std::uint64_t, std::string_view) override { log("documentUpdateDone"); }
    std::vector<DocumentUpdatePrepared> documentUpdatePendingList(std::uint64_t) override {
        log("documentUpdatePendingList");
        return answer<std::vector<DocumentUpdatePrepared>>();
    }
    std::string newUuid() override {
        log("newUuid");
        return answer<std::string>();
    }
    std::string notificationId(std::string_view, std::uint32_t) override { throw std::logic_error("notificationId"); }
    std::vector<EmergencyGrantOut> emergencyPrepareGrants(std::uint64_t, const PublicKeysRow&,
                                                          const std::vector<RotationRow>&,
                                                          const std::vector<std::string>&, std::string_view,
                                                          std::uint64_t) override {
        log("emergencyPrepareGrants");
        return answer<std::vector<EmergencyGrantOut>>();
    }
    InvitationCreatedOut invitationCreate(std::uint64_t, std::string_view, const std::optional<std::string>&,
                                          const RoleOut&, std::string_view, std::uint64_t,
                                          std::shared_ptr<NativeInviteShare>) override {
        throw std::logic_error("invitationCreate");
    }
    void invitationDone(std::uint64_t, std::string_view) override { throw std::logic_error("invitationDone"); }
    void invitationForgetLink(std::string_view) override { throw std::logic_error("invitationForgetLink"); }
    InvitationLinkOpened invitationHandleLink(std::string_view) override {
        throw std::logic_error("invitationHandleLink");
    }
    Bytes invitationProve(std::uint64_t, std::string_view, std::string_view,
                          const std::optional<std::string>&) override {
        throw std::logic_error("invitationProve");
    }
    std::string invitationVerify(std::uint64_t, const AcceptedInvitationIn&, const PublicKeysRow&,
                                 const std::vector<RotationRow>&, std::uint64_t) override {
        throw std::logic_error("invitationVerify");
    }
    std::string peerFingerprint(const PublicKeysRow&) override { throw std::logic_error("peerFingerprint"); }
    void peerObserve(std::uint64_t, const PublicKeysRow&, const std::vector<RotationRow>&, std::uint64_t) override {
        throw std::logic_error("peerObserve");
    }
    void personaPendingClear(std::uint64_t, std::string_view) override { log("personaPendingClear"); }
    std::vector<PendingPersonaOut> personaPendingList(std::uint64_t) override {
        log("personaPendingList");
        return answer<std::vector<PendingPersonaOut>>();
    }
    // Keeps both optional records so the test can tell an absent or null argument (empty) from a
    // given one, and read the `deleting` flag of the persona.
    PendingPersonaAction personaPendingReconcile(std::uint64_t, std::string_view,
                                                 const std::optional<RemotePersonaIn>& remotePersona,
                                                 const std::optional<GrantRow>& remoteGrant) override {
        log("personaPendingReconcile");
        remote = remotePersona;
        remoteGrantSeen = remoteGrant;
        return answer<PendingPersonaAction>();
    }
    // Overwrites `rotations` with the grantee's list. A rotation argument that is no array should
    // arrive here as an empty list.
    GrantRow grantCreate(std::uint64_t, std::string_view, const PublicKeysRow&,
                         const std::vector<RotationRow>& granteeRotations, const RoleOut&, std::uint64_t) override {
        log("grantCreate");
        rotations = granteeRotations;
        return answer<GrantRow>();
    }
    // Keeps both the granter keys and the granter's rotations for the optional-record checks.
    GrantAcceptPrepared grantPrepareAccept(std::uint64_t, const GrantRow&, const PersonaRowIn&,
                                           const std::optional<PublicKeysRow>& granter,
                                           const std::vector<RotationRow>& granterRotations, std::uint64_t) override {
        log("grantPrepareAccept");
        granterKeys = granter;
        rotations = granterRotations;
        return answer<GrantAcceptPrepared>();
    }
    std::string ownFingerprint(std::uint64_t) override { throw std::logic_error("ownFingerprint"); }
    void peerVerifyOob(std::uint64_t, const PublicKeysRow&, std::string_view, std::uint64_t) override {
        throw std::logic_error("peerVerifyOob");
    }
    // Keeps the 32-bit profile version in `number`, for the narrow number checks at argument index
    // 4.
    WipedString personaOpenProfile(std::uint64_t, std::string_view, const Bytes&, std::uint32_t,
                                   std::uint32_t profileVersion) override {
        log("personaOpenProfile");
        number = profileVersion;
        return WipedString(answer<std::string>());
    }
    // Keeps `now` in `number`, for the wide number checks at argument index 3.
    PersonaPrepared personaPrepareCreate(std::uint64_t, std::string_view, std::string_view,
                                         std::uint64_t now) override {
        log("personaPrepareCreate");
        number = now;
        return answer<PersonaPrepared>();
    }
    ProfileUpdatePrepared personaPrepareProfileUpdate(std::uint64_t, std::string_view, const Bytes&, std::uint32_t,
                                                      std::uint32_t, std::string_view, std::uint32_t) override {
        log("personaPrepareProfileUpdate");
        return answer<ProfileUpdatePrepared>();
    }
    RecoveryRegeneratePrepared recoveryPrepareRegenerate(std::uint64_t,
                                                         std::shared_ptr<NativeRecoveryScreen>) override {
        throw std::logic_error("recoveryPrepareRegenerate");
    }
    SessionOpened recoveryUnlock(const RecoveryUnlockRequest&, std::shared_ptr<NativeRecoveryScreen>) override {
        throw std::logic_error("recoveryUnlock");
    }
    CompromisePrepared identityPrepareCompromise(std::uint64_t, const std::vector<SelfGrantIn>&,
                                                 const std::vector<std::string>&, const std::vector<ThirdPartyGrantIn>&,
                                                 std::uint64_t, std::shared_ptr<NativeRecoveryScreen>) override {
        throw std::logic_error("identityPrepareCompromise");
    }
    PersonaRotationPrepared personaPrepareRotation(std::uint64_t, const PersonaRotationIn&) override {
        log("personaPrepareRotation");
        return answer<PersonaRotationPrepared>();
    }
    WipedString tripPartOpen(std::uint64_t, const TripPartRowIn&) override {
        log("tripPartOpen");
        return WipedString(answer<std::string>());
    }
    SealedTripPart tripPartReencrypt(std::uint64_t, const TripPartRowIn&) override {
        log("tripPartReencrypt");
        return answer<SealedTripPart>();
    }
    SealedTripPart tripPartSeal(std::uint64_t, std::string_view, std::string_view, std::string_view) override {
        log("tripPartSeal");
        return answer<SealedTripPart>();
    }
    SealedTripPart tripPartUpdate(std::uint64_t, const TripPartRowIn&, std::string_view) override {
        log("tripPartUpdate");
        return answer<SealedTripPart>();
    }

private:
    // Records first, then throws. The order matters: a test with a failing core still sees the
    // operation in `calls`, which is how the evict and done checks prove the core was reached.
    void log(const char* name) {
        calls.emplace_back(name);
        if (fail) throw *fail;
    }
    // Returns the scripted value for `T`, or a value-initialised `T` when none was set. The key is
    // the type itself, so `any_cast` to `T` always matches what `answerWith<T>` stored.
    template <typename T>
    T answer() {
        auto it = answers.find(typeid(T));
        return it == answers.end() ? T{} : std::any_cast<T>(it->second);
    }
};

// A recovery screen whose every call returns at once with default values; it is only handed to
// core operations and never drives a prompt here.
class NoScreen final : public NativeRecoveryScreen {
public:
    HostStatus show(std::string_view) override { return {}; }
    HostResult<SecureText> askSymbols(std::vector<std::uint32_t>) override { return SecureText{}; }
    HostResult<SecureText> read() override { return SecureText{}; }
    void dismiss() override {}
};

// The vault host's side: a token map and a log of the host work the table
// asks for (registration, forgetting, authentication, screens).
class FakeHost final : public RpcHost {
public:
    // Each test that reaches the storage service replaces this URL with the stub's base before the
    // call.
    explicit FakeHost(fs::path root) : root_(std::move(root)) { config_.supabaseURL = "http://127.0.0.1:9"; }

    // Returned by `platform()`, so tests read its logs and script its answers through this field.
    FakeCore core;
    // The only known token, "tok-a", which resolves to session 7. Every good token argument uses
    // it; any other string fails with `kNoSession`.
    std::map<std::string, std::uint64_t> tokens{{"tok-a", 7}};
    // Host work in order, e.g. "authenticate:<reason>", "forgetClosed", "transfer 7 doc-1" or
    // "cacheReplaced doc-1". A spoiled argument must leave this empty.
    std::vector<std::string> events;
    // Returned by `authenticate`; the default lets confirmation pass, and a test sets an error to
    // model the owner refusing.
    HostStatus authAnswer;

    VaultPlatformProtocol& platform() override { return core; }
    const HelperConfig& config() const override { return config_; }
    // Non-const access so a test can point `supabaseURL` at its stub storage.
    HelperConfig& config() { return config_; }
    const fs::path& dataRoot() const override { return root_; }
    // Answers a fixed token "tok-new" with the opened user id, so a procedure that opens a session
    // visibly returns the host's object instead of the core's record.
    Json registerSession(const SessionOpened& opened) override {
        events.push_back("register");
        Json o = Json::object();
        o["session"] = "tok-new";
        o["userId"] = opened.userId;
        return o;
    }
    // A null pointer (absent argument), a non-string value or an unknown string all fail with the
    // same `E_SESSION`/"handle" error that `kNoSession` names.
    HostResult<std::uint64_t> handle(const Json* token) override {
        if (token && token->is_string()) {
            auto it = tokens.find(token->get<std::string>());
            if (it != tokens.end()) return it->second;
        }
        return std::unexpected(PlatformError("E_SESSION", "handle"));
    }
    // Logs "forget" even for an unknown or non-string token, and erases only a string token that
    // is present.
    void forget(const Json* token) override {
        events.push_back("forget");
        if (token && token->is_string()) tokens.erase(token->get<std::string>());
    }
    void forgetClosed() override { events.push_back("forgetClosed"); }
    HostStatus authenticate(std::string_view reason) override {
        events.push_back("authenticate:" + std::string(reason));
        return authAnswer;
    }
    std::shared_ptr<NativeRecoveryScreen> recoveryScreen() override {
        events.push_back("recoveryScreen");
        return std::make_shared<NoScreen>();
    }
    // Logs the session and document it was given, then runs `wait` with a fresh cancel flag. With
    // `lockDuringTransfer` set, the flag is raised only after `wait` returns, as a lock arriving
    // once the bytes are in; the result tells the caller whether the transfer may still be used.
    bool transfer(std::optional<std::uint64_t> session, std::optional<std::string_view> document,
                  const std::function<void(const TransferCancel&)>& wait) override {
        std::string e = "transfer";
        if (session) e += " " + std::to_string(*session);
        if (document) e += " " + std::string(*document);
        events.push_back(e);
        TransferCancel cancel;
        wait(cancel);
        if (lockDuringTransfer) cancel.cancel();
        return !cancel.cancelled();
    }
    // Logs the document whose cache is being replaced, so the test can check this came before the
    // core call even when that call fails.
    void cacheReplaced(std::string_view documentId) override {
        events.push_back("cacheReplaced " + std::string(documentId));
    }
    // Makes `transfer` report cancellation, as if the session were locked while the download ran.
    bool lockDuringTransfer = false;

private:
    // The data root the table checks capture and outbox paths against; here, the fixture's scratch
    // folder.
    fs::path root_;
    HelperConfig config_;
};

// ---- sample arguments -----------------------------------------------------

Json keysJson() {
    // A keys row the keys reader accepts. It is also nested as "ownKeys" in the unlock, accept and
    // recovery samples.
    return Json::parse(R"({"userId": "u", "bundleVersion": 3, "ikPub": "AA==", "skPub": "AQ==",
        "keysCreatedAt": 5, "keysSig": "Ag==", "formatVersion": 1, "paramsVersion": 1})");
}
Json rotationJson() {
    // One rotation row. In a one-element array it forms the good value of every rotation-list
    // argument.
    return Json::parse(R"({"reason": "Routine", "userId": "u", "oldBundleVersion": 1, "newBundleVersion": 2,
        "oldIkPub": "AA==", "oldSkPub": "AA==", "newIkPub": "AA==", "newSkPub": "AA==", "rotatedAt": 9,
        "oldSig": "AA==", "newSig": "AA=="})");
}
Json grantJson() {
    // A grant row whose role "Viewer" reads as a role; it serves both as a record argument and as
    // the remote grant.
    return Json::parse(R"({"role": "Viewer", "familyId": "f", "personaId": "p", "granterUserId": "a",
        "granteeUserId": "b", "granteeIkPub": "AA==", "granteeSkPub": "AA==", "cpVersion": 1,
        "grantedAt": 2, "cpGrantEnvelope": "AA==", "grantSig": "AA=="})");
}
Json docJson() {
    // A document row with one blob entry; it is both the document-row sample and the input to the
    // summary result check.
    return Json::parse(R"({"blobs": [{"blobId": "b", "size": 3}], "documentId": "d", "personaId": "p",
        "cpVersion": 1, "dekVersion": 1, "headerVersion": 1, "dekWrapCt": "AA==", "headerCt": "AA=="})");
}

// A value of the record's JSON form, and one of the right JSON kind that the
// record's own reading refuses, with the detail it reports.
struct RecordSample {
    // Accepted by the record's reader.
    Json good;
    // The right JSON kind (object, string or array) but refused by the record's own reading, so
    // the failure names a field rather than "map".
    Json spoiled;
    // The detail of the `E_ARG` error that `spoiled` must produce, e.g. "userId" for an empty keys
    // object.
    std::string detail;
};

// For each record kind, gives a minimal good value, a spoiled one and the field it fails on. Most
// spoiled values are an empty object, failing on the first field read. A role is spoiled by
// "owner" against the good "Owner", so the role name is matched case for case. The `none` entry is
// never used for spoiling, because `spoils` only asks for records other than `none`.
RecordSample recordSample(RpcRecord r) {
    switch (r) {
        case RpcRecord::none:
            return {Json::object(), nullptr, ""};
        case RpcRecord::role:
            return {"Owner", "owner", "role"};
        case RpcRecord::keysRow:
            return {keysJson(), Json::object(), "userId"};
        case RpcRecord::grantRow:
            return {grantJson(), Json::object(), "role"};
        case RpcRecord::rotationList:
            return {Json::array({rotationJson()}), Json::array({Json::object()}), "reason"};
        case RpcRecord::docRow:
            return {docJson(), Json::object(), "blobs"};
        case RpcRecord::tripRow:
            return {Json::parse(R"({"tripPartId": "t", "personaId": "p", "cpVersion": 1, "dekVersion": 1,
                    "partVersion": 1, "dekWrapCt": "AA==", "partCt": "AA=="})"),
                    Json::object(), "tripPartId"};
        case RpcRecord::personaRotationIn:
            return {Json{{"keep", Json::array()},
                         {"documents", Json::array()},
                         {"tripParts", Json::array()},
                         {"emergencyRegrants", Json::array()},
                         {"revokedUserIds", Json::array()},
                         {"personaId", "p"},
                         {"cpVersion", 1},
                         {"profileCt", "AA=="},
                         {"profileVersion", 1},
                         {"hasOwner", false},
                         {"mode", "m"},
                         {"now", 1}},
                    Json::object(), "keep"};
        case RpcRecord::unlockRequest:
            return {Json{{"userId", "u"},
                         {"deviceId", "d"},
                         {"privateBundleCt", "AA=="},
                         {"bundleVersion", 1},
                         {"crVersion", 1},
                         {"ownKeys", keysJson()},
                         {"ownRotations", Json::array()},
                         {"now", 1}},
                    Json::object(), "userId"};
        case RpcRecord::deviceAcceptRequest:
            return {Json{{"activeDeviceIds", Json::array({"d1"})},
                         {"userId", "u"},
                         {"deviceId", "d"},
                         {"naNonce", "AA=="},
                         {"authorizingDeviceId", "a"},
                         {"issuedAt", 1},
                         {"expiresAt", 2},
                         {"ccDeviceWrapEnvelope", "AA=="},
                         {"authorizationSig", "AA=="},
                         {"ownKeys", keysJson()},
                         {"privateBundleCt", "AA=="},
                         {"bundleVersion", 1},
                         {"now", 1}},
                    Json::object(), "activeDeviceIds"};
        case RpcRecord::recoveryActivationRequest:
            return {Json{{"userId", "u"},
                         {"deviceId", "d"},
                         {"wrapCrCt", "AA=="},
                         {"crVersion", 1},
                         {"privateBundleCt", "AA=="},
                         {"bundleVersion", 1},
                         {"ownKeys", keysJson()},
                         {"devicePub", "AA=="},
                         {"authSessionId", "s"},
                         {"challengeNonce", "AA=="},
                         {"expiresAt", 2},
                         {"now", 1}},
                    Json::object(), "userId"};
        case RpcRecord::rebindRequest:
            return {Json{{"deviceId", "d"},
                         {"devicePub", "AA=="},
                         {"oldAuthSessionId", "o"},
                         {"newAuthSessionId", "n"},
                         {"challengeNonce", "AA=="},
                         {"expiresAt", 2},
                         {"now", 1}},
                    Json::object(), "deviceId"};
        case RpcRecord::personaRow:
            return {Json{{"personaId", "p"},
                         {"familyId", "f"},
                         {"cpVersion", 1},
                         {"profileVersion", 1},
                         {"profileCt", "AA=="}},
                    Json::object(), "personaId"};
        case RpcRecord::remotePersona:
            return {Json{{"personaId", "p"},
                         {"familyId", "f"},
                         {"createdBy", "c"},
                         {"cpVersion", 1},
                         {"profileVersion", 1},
                         {"formatVersion", 1},
                         {"profileCt", "AA=="}},
                    Json::object(), "personaId"};
    }
    // Reached only when `r` holds a value that is none of the enumerators above.
    throw std::logic_error("record without a sample");
}

// Every argument failure in this table is `E_ARG` with a detail: either "arg<index>" or a field or
// check name.
PlatformError argErr(std::string detail) { return PlatformError("E_ARG", detail); }
// Equal to what `FakeHost::handle` returns for an unknown or missing token.
const PlatformError kNoSession("E_SESSION", "handle");

// One spoiled argument: a value (nothing: the argument is absent) and the
// failure it must cause.
struct Spoil {
    // Empty means the argument is left out entirely, which can only be done by shortening the
    // argument list.
    std::optional<Json> value;
    PlatformError error;
};

// Walks the procedure table itself and builds good and spoiled arguments from each reader's kind
// and record, so a new row is checked without a hand-written case.
class RpcTableTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test; the variables stay unset in this process for every
    // later test.
    static void SetUpTestSuite() {
        // A proxy from the environment would take the loopback traffic away.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(v);
    }

    void SetUp() override {
        fs::create_directories(root() / "tmp/capture");
        fs::create_directories(root() / "tk/outbox/doc-1");
        capture_ = (root() / "tmp/capture/photo.jpg").string();
        outbox_ = (root() / "tk/outbox/doc-1/blob-1.bin").string();
        writeFile(capture_, "plain");
        writeFile(outbox_, "sealed");
    }

    const fs::path& root() const { return dir_.path(); }
    static void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    // The last reader before `k` that reads the same index.
    static const RpcArg* earlierAt(const RpcProcedure& p, std::size_t k) {
        for (std::size_t j = k; j-- > 0;)
            if (p.args[j].index == p.args[k].index) return &p.args[j];
        return nullptr;
    }

    // A blob list with one entry named "b1" whose plaintext lies at `path`.
    Json blobList(const std::string& path) const {
        return Json::array({Json{{"blobId", "b1"}, {"plaintextPath", path}}});
    }

    // A value reader k accepts. Strings that hold a role get "Owner", others get "s<index>", e.g.
    // "s2". Handles are decimal strings and base64 is a valid four-character text. A capture check
    // on an index that a blob-list reader read earlier is applied to each entry's path, so it gets
    // the same list rather than a bare path.
    Json good(const RpcProcedure& p, std::size_t k) const {
        const RpcArg& a = p.args[k];
        switch (a.reader) {
            case RpcReader::token:
                return "tok-a";
            case RpcReader::string:
                return a.record == RpcRecord::role ? Json("Owner") : Json("s" + std::to_string(a.index));
            case RpcReader::number:
            case RpcReader::number32:
                return 5;
            case RpcReader::prepared:
                return "42";
            case RpcReader::base64:
                return "AAEC";
            case RpcReader::object:
            case RpcReader::optionalObject:
            case RpcReader::keys:
                return recordSample(a.record).good;
            case RpcReader::list:
                // Only rotation lists have a sample; other lists are given empty, which every list
                // reader accepts.
                return a.record == RpcRecord::rotationList ? recordSample(a.record).good : Json::array();
            case RpcReader::boolean:
                return true;
            case RpcReader::stringList:
                return Json::array({"p1"});
            case RpcReader::blobInputs:
                return blobList(capture_);
            case RpcReader::captureFolder: {
                const RpcArg* before = earlierAt(p, k);
                return before && before->reader == RpcReader::blobInputs ? blobList(capture_) : Json(capture_);
            }
            case RpcReader::outboxBlob:
                return outbox_;
        }
        // Reached only when the reader holds a value that is none of the enumerators above.
        throw std::logic_error("reader without a good value");
    }

    // Builds a positional argument list as long as the highest index read. Indexes no reader reads
    // stay JSON null. When two readers share an index the later one writes last, and for a blob
    // list followed by its capture check both write the same list.
    std::vector<Json> goodArgs(const RpcProcedure& p) const {
        std::vector<Json> args;
        for (std::size_t k = 0; k < p.args.size(); ++k) {
            const auto i = static_cast<std::size_t>(p.args[k].index);
            if (args.size() <= i) args.resize(i + 1);
            args[i] = good(p, k);
        }
        return args;
    }

    // The spoiled values of reader k, each with the failure it must cause. A record's own spoil
    // comes first, then values by reader kind: a bad type or absence reports the index ("arg3"), a
    // readable but malformed value reports the reader's detail, and object-shaped readers report
    // "map" for values that are no object.
    std::vector<Spoil> spoils(const RpcProcedure& p, std::size_t k) const {
        const RpcArg& a = p.args[k];
        const PlatformError atIndex = argErr("arg" + std::to_string(a.index));
        const PlatformError detail = argErr(std::string(a.detail));
        const PlatformError map = argErr("map");
        const PlatformError outside = argErr("capture");
        std::vector<Spoil> out;
        // Only readers that decode a record have a record-level spoil.
        if (a.record != RpcRecord::none) {
            auto s = recordSample(a.record);
            out.push_back({s.spoiled, argErr(s.detail)});
        }
        switch (a.reader) {
            case RpcReader::token:
                // An unknown string, a number and an absent token all fail the session lookup, not
                // the argument check.
                for (auto v : {std::optional<Json>("stranger"), std::optional<Json>(7), std::optional<Json>()})
                    out.push_back({v, kNoSession});
                break;
            case RpcReader::string:
                for (auto v : {std::optional<Json>(5), std::optional<Json>(nullptr), std::optional<Json>()})
                    out.push_back({v, atIndex});
                break;
            case RpcReader::number:
                // The third value is 2^64 as a double, one above the largest 64-bit value, so it
                // must be refused rather than wrapped.
                for (auto v : {std::optional<Json>(-1), std::optional<Json>("5"),
                               std::optional<Json>(18446744073709551616.0), std::optional<Json>()})
                    out.push_back({v, atIndex});
                break;
            case RpcReader::number32:
                // 4294967296 is 2^32, one above the largest 32-bit value.
                for (auto v : {std::optional<Json>(-1), std::optional<Json>(4294967296ull), std::optional<Json>()})
                    out.push_back({v, atIndex});
                break;
            case RpcReader::prepared:
                // A handle must be a decimal string: the JSON number 42 is refused just as "x" is.
                for (auto v : {std::optional<Json>(42), std::optional<Json>("x"), std::optional<Json>()})
                    out.push_back({v, argErr("prepared")});
                break;
            case RpcReader::base64:
                out.push_back({Json(5), atIndex});
                out.push_back({std::nullopt, atIndex});
                // "AAE" has three characters, not a whole base64 group, so it is readable as a
                // string but refused with the field's own name.
                out.push_back({Json("AAE"), detail});
                break;
            case RpcReader::object:
                // A required object may not be absent; an optional one, below, accepts absence
                // (and null, as the reconcile checks show) but still refuses a string or an array.
                out.push_back({std::nullopt, map});
                [[fallthrough]];
            case RpcReader::optionalObject:
                out.push_back({Json("x"), map});
                out.push_back({Json::array(), map});
                break;
            case RpcReader::list:
                // An array holding something other than an object fails as "map". A non-array
                // rotation argument is not a spoil, because it is read as an empty list.
                if (a.record == RpcRecord::rotationList) out.push_back({Json::array({1}), map});
                break;
            case RpcReader::keys:
                // A keys reader has only its record spoil, added above.
                break;
            case RpcReader::boolean:
                for (auto v : {std::optional<Json>("true"), std::optional<Json>(1), std::optional<Json>()})
                    out.push_back({v, detail});
                break;
            case RpcReader::stringList:
                for (auto v :
                     {std::optional<Json>(Json::array({"a", 1})), std::optional<Json>("a"), std::optional<Json>()})
                    out.push_back({v, detail});
                break;
            case RpcReader::blobInputs:
                // The blob list must be an array ("blobs"), its entries objects ("map"), each with
                // a "blobId".
                out.push_back({Json::object(), argErr("blobs")});
                out.push_back({std::nullopt, argErr("blobs")});
                out.push_back({Json::array({1}), map});
                out.push_back({Json::array({Json{{"plaintextPath", capture_}}}), argErr("blobId")});
                break;
            case RpcReader::captureFolder: {
                const std::string elsewhere = (root() / "tmp/open/photo.jpg").string();
                const RpcArg* before = earlierAt(p, k);
                // The capture check of a blob list fails when one entry of two lies outside; the
                // good first entry shows that a single bad path refuses the whole list.
                if (before && before->reader == RpcReader::blobInputs) {
                    Json two = blobList(capture_);
                    two.push_back(Json{{"blobId", "b2"}, {"plaintextPath", elsewhere}});
                    out.push_back({two, outside});
                } else {
                    out.push_back({Json(elsewhere), outside});
                }
                break;
            }
            case RpcReader::outboxBlob:
                // A blob file directly in the outbox, not inside a document's folder, is refused.
                out.push_back({Json((root() / "tk/outbox/blob-1.bin").string()), argErr("outbox")});
                break;
        }
        return out;
    }

    // Goes through the same entry point the HTTP front uses, with the method name as a string.
    HostResult<Json> run(FakeHost& host, std::string_view method, const std::vector<Json>& args) {
        return dispatchRpc(host, std::string(method), args);
    }

    // A fixture member, so each test's folder is new and is removed when the test ends.
    test::TempDir dir_;
    std::string capture_;
    std::string outbox_;
};

// ---- the table, walked ----------------------------------------------------

TEST_F(RpcTableTest, FiftyProceduresUnderUniqueNames) {
    std::set<std::string_view> names;
    // A set drops duplicates, so 50 entries with 50 distinct names means no name repeats.
    for (const auto& p : rpcProcedures()) names.insert(p.method);
    EXPECT_EQ(rpcProcedures().size(), 50u);
    EXPECT_EQ(names.size(), 50u);
}

// For every reader of every procedure: with each earlier argument good and
// every argument read later spoiled as well, a spoiled argument fails with
// exactly its own failure, and neither the core nor the host's session work
// is touched.
TEST_F(RpcTableTest, FirstFailingArgumentIsReportedBeforeAnyCall) {
    // Counts the spoiled cases actually run. The final lower bound keeps the walk from passing
    // while checking almost nothing.
    int checked = 0;
    for (const auto& p : rpcProcedures()) {
        // Good values for every argument; each case starts from a copy of these.
        const std::vector<Json> base = goodArgs(p);
        for (std::size_t k = 0; k < p.args.size(); ++k) {
            const auto i = static_cast<std::size_t>(p.args[k].index);
            // Indexes read by readers 0 to k. These keep their good values (except i, which is
            // spoiled), so only reader k can be the first to fail.
            std::set<int> readSoFar;
            for (std::size_t j = 0; j <= k; ++j) readSoFar.insert(p.args[j].index);
            // Dropping argument i drops every later one: only sound when no
            // earlier reader reads one of those.
            const bool canDrop = std::all_of(p.args.begin(), p.args.begin() + static_cast<std::ptrdiff_t>(k),
                                             [&](const RpcArg& a) { return static_cast<std::size_t>(a.index) < i; });
            for (const Spoil& s : spoils(p, k)) {
                std::vector<Json> args = base;
                // Arguments that only later readers read are spoiled too, the
                // first such reader of each index deciding how.
                std::set<int> spoiledLater;
                // If the procedure read a later argument first, that argument's failure would come
                // back instead of reader k's, so this proves the order of reading follows the
                // table.
                for (std::size_t j = k + 1; j < p.args.size(); ++j) {
                    const int at = p.args[j].index;
                    if (readSoFar.contains(at) || spoiledLater.contains(at)) continue;
                    for (const Spoil& later : spoils(p, j)) {
                        // An absence cannot be placed in the middle of a list, so the first spoil
                        // that has a value is used.
                        if (!later.value) continue;
                        args[static_cast<std::size_t>(at)] = *later.value;
                        spoiledLater.insert(at);
                        break;
                    }
                }
                if (!s.value) {
                    if (!canDrop) continue;
                    // Truncating at i leaves argument i and every later one absent.
                    args.resize(i);
                } else {
                    args[i] = *s.value;
                }
                SCOPED_TRACE(std::string(p.method) + " reader " + std::to_string(k) + " with " +
                             (s.value ? std::string(s.value->dump()) : "absent"));
                // A fresh host per case, so the core log and host events start empty and the token
                // map holds only "tok-a".
                FakeHost host(root());
                auto r = run(host, p.method, args);
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), s.error);
                EXPECT_TRUE(host.core.calls.empty());
                EXPECT_TRUE(host.events.empty());
                // Also proves that no spoiled call removed the capture on its way to failing.
                EXPECT_TRUE(fs::exists(capture_));
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 300);
}

// The orders the web application's own checks rely on, spelled out.
TEST_F(RpcTableTest, ReadingOrderExamples) {
    // A plaintext path outside the data root, refused by the capture check.
    const Json badCapture = Json::array({Json{{"blobId", "b"}, {"plaintextPath", "/etc/passwd"}}});
    // Cases where a malformed argument is reported ahead of an unknown token. For
    // `deviceSessionRebindSign`, a missing object fails as "map", while an empty object gets past
    // that to the token lookup, which fails before the request's own fields are read.
    const struct {
        // For `deviceRegisterReveal`, an absent base64 argument reports its index ("arg2") and a
        // malformed one reports its name ("naNonce").
        const char* method;
        // For `documentPrepareUpdate`, with no blob list the error is "blobs"; once an empty list
        // is there, the boolean is the next check to fail, still ahead of the token.
        std::vector<Json> args;
        // For `grantCreate` with a known token, an empty keys object fails on "userId" before the
        // rotation argument "x" matters. An outbox path outside a document folder fails with no
        // token at all.
        PlatformError error;
    } cases[] = {
        {"deviceRegisterReveal", {Json(1), Json(2), Json("not base64")}, argErr("naNonce")},
        {"deviceRegisterReveal", {Json(1), Json(2)}, argErr("arg2")},
        {"deviceSessionRebindSign", {Json("stranger")}, argErr("map")},
        {"deviceSessionRebindSign", {Json("stranger"), Json::object()}, kNoSession},
        {"emergencyPrepareGrants", {Json("stranger")}, argErr("personaIds")},
        {"personaOpenProfile", {Json("stranger"), Json(1), Json("AA=")}, argErr("profileCt")},
        {"personaPendingReconcile", {Json("stranger"), Json(1), Json("x")}, argErr("map")},
        {"personaPendingReconcile", {Json("stranger"), Json(1), nullptr, nullptr}, kNoSession},
        {"grantPrepareAccept", {Json("stranger"), Json(1), Json::object(), Json("x")}, argErr("map")},
        {"grantPrepareAccept", {Json("tok-a"), Json::object(), Json::object()}, argErr("role")},
        {"documentPrepareCreate",
         {Json("stranger"), Json(1), Json(2), Json(3), Json(4), badCapture},
         argErr("capture")},
        {"documentPrepareUpdate",
         {Json("stranger"), Json(1), Json(2), Json(3), Json(4), Json(5), Json(6)},
         argErr("blobs")},
        {"documentPrepareUpdate",
         {Json("stranger"), Json(1), Json(2), Json(3), Json(4), Json(5), Json(6), Json::array()},
         argErr("dekRotateRequired")},
        {"grantCreate",
         {Json("tok-a"), Json("p"), Json::object(), Json("x"), Json("Admin"), Json(1)},
         argErr("userId")},
        {"documentUploadBlob", {Json("/tmp/x.bin")}, argErr("outbox")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(Json(c.args).dump()));
        FakeHost host(root());
        auto r = run(host, c.method, c.args);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        // None of these orders reaches the core.
        EXPECT_TRUE(host.core.calls.empty());
    }
}

// With every argument good, each procedure makes exactly its own core call.
TEST_F(RpcTableTest, GoodArgumentsMakeTheRowsOneCoreCall) {
    // Each row names the core operation it wraps; an empty name means the row only does host work,
    // and its log must stay empty.
    for (const auto& p : rpcProcedures()) {
        // These two need a storage service; they are covered by the stub tests further down.
        if (p.method == "documentFetchBlob" || p.method == "documentUploadBlob") continue;  // below, with a stub
        SCOPED_TRACE(std::string(p.method));
        // Rewritten each round because `documentDiscardCapture` removes it, and later rows read it
        // as a capture.
        writeFile(capture_, "plain");
        FakeHost host(root());
        auto r = run(host, p.method, goodArgs(p));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(host.core.calls,
                  p.core.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(p.core)});
    }
}

TEST_F(RpcTableTest, UnknownAndForeignNamesAreUnsupported) {
    // Procedures served by other layers (the heartbeat, locking everything, reading) are not in
    // this table, and names are matched exactly, so a case change or a trailing space is unknown
    // too.
    for (const char* name :
         {"SessionState", "heartbeat", "lockAll", "documentRecognize", "documentUnderstand", "", "sessionState "}) {
        FakeHost host(root());
        auto r = run(host, name, {Json("u")});
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), PlatformError("E_UNSUPPORTED", "método"));
        EXPECT_TRUE(host.core.calls.empty());
    }
}

// ---- readers --------------------------------------------------------------

TEST_F(RpcTableTest, PreparedHandles) {
    // A handle is the decimal text of a 64-bit value. A leading "+" or "-" is allowed only where
    // the value stays 0 or more ("-0" is 0, "-1" is refused), leading zeros are allowed, and
    // spaces, exponents, hex, values past 2^64-1 and non-strings are refused.
    const std::vector<std::pair<Json, std::optional<std::uint64_t>>> cases = {
        {"42", 42},
        {"+42", 42},
        {"-0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"4e2", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"0x10", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {42, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        FakeHost host(root());
        // The handle is argument 1 after the token.
        auto r = run(host, "preparedCommit", {Json("tok-a"), value});
        if (expected) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(host.core.prepared, *expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), argErr("prepared"));
            EXPECT_TRUE(host.core.calls.empty());
        }
    }
}

// Wide numbers: fractions are cut toward zero (1.9 becomes 1), booleans count as 1 and 0, and an
// integer above 2^53, such as 9007199254740993 which a double would round, is kept exactly.
// Negatives, strings, 2^64 and 1e300 fail as "arg3".
TEST_F(RpcTableTest, Numbers) {
    // "now" of "personaPrepareCreate" (u64) and the profile version of
    // "personaOpenProfile" (u32), both argument index 3 or 4.
    const std::vector<std::pair<Json, std::optional<std::uint64_t>>> wide = {
        {1.9, 1},
        {true, 1},
        {false, 0},
        {-0.0, 0},
        {9007199254740993ull, 9007199254740993ull},  // an integer is taken exactly
        {18446744073709551615ull, 18446744073709551615ull},
        {-1, std::nullopt},
        {-0.5, std::nullopt},
        {"1", std::nullopt},
        {18446744073709551616.0, std::nullopt},
        {1e300, std::nullopt},
    };
    for (const auto& [value, expected] : wide) {
        SCOPED_TRACE(value.dump());
        FakeHost host(root());
        // Argument 3 is `now`; the first three are valid, so any failure is the number's own.
        auto r = run(host, "personaPrepareCreate", {Json("tok-a"), Json("f"), Json("{}"), value});
        if (expected) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(host.core.number, *expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), argErr("arg3"));
        }
    }
    // Narrow numbers: 4294967295.9 is cut to 4294967295 and accepted; 2^32 and above fail as
    // "arg4".
    const std::vector<std::pair<Json, std::optional<std::uint64_t>>> narrow = {
        {4294967295ull, 4294967295ull},
        {4294967295.9, 4294967295ull},
        {4294967296ull, std::nullopt},
        {18446744073709551615ull, std::nullopt},
    };
    for (const auto& [value, expected] : narrow) {
        SCOPED_TRACE(value.dump());
        FakeHost host(root());
        // Argument 4 is the profile version; "AA==" is a valid base64 profile text.
        auto r = run(host, "personaOpenProfile", {Json("tok-a"), Json("p"), Json("AA=="), Json(1), value});
        if (expected) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(host.core.number, *expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), argErr("arg4"));
        }
    }
}

// ---- paths the web application sends back --------------------------------

TEST_F(RpcTableTest, CapturePathsOutsideTheCaptureFolderAreRefused) {
    // A file just outside the capture folder that must survive every refused request.
    const fs::path outsideFile = root() / "tmp/keep.txt";
    writeFile(outsideFile, "keep");
    fs::create_directories(root() / "tmp/capture/sub");
    writeFile(root() / "tmp/capture/sub/deep.jpg", "deep");
    fs::create_directories(root() / "tmp/open");
    writeFile(root() / "tmp/open/opened.pdf", "opened");
    // The link's name lies inside the capture folder but its target does not; it is refused like
    // the other paths.
    fs::create_symlink(outsideFile, root() / "tmp/capture/link.jpg");
    // Refused paths: a ".." step out of the folder, the link, a file in a subfolder, a file in the
    // opened-files folder, the capture folder itself and an empty path. Only a file directly in
    // the capture folder passes.
    const std::vector<std::string> refused = {
        (root() / "tmp/capture/../keep.txt").string(),
        (root() / "tmp/capture/link.jpg").string(),
        (root() / "tmp/capture/sub/deep.jpg").string(),
        (root() / "tmp/open/opened.pdf").string(),
        (root() / "tmp/capture").string(),
        "",
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        FakeHost host(root());
        // Removing a capture takes only its path and needs no session.
        auto r = run(host, "documentDiscardCapture", {Json(path)});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), argErr("capture"));
        // The same path as the second entry of a blob list, after a good entry with a known token:
        // one bad entry refuses the whole list, and the core is not reached.
        auto create = run(host, "documentPrepareCreate",
                          {Json("tok-a"), Json("f"), Json("p"), Json("d"), Json("{}"),
                           Json::array({Json{{"blobId", "ok"}, {"plaintextPath", capture_}},
                                        Json{{"blobId", "bad"}, {"plaintextPath", path}}})});
        ASSERT_FALSE(create.has_value());
        EXPECT_EQ(create.error(), argErr("capture"));
        EXPECT_TRUE(host.core.calls.empty());
    }
    // Nothing outside the capture folder was removed, the link's target included.
    EXPECT_TRUE(fs::exists(outsideFile));
    EXPECT_TRUE(fs::exists(root() / "tmp/capture/sub/deep.jpg"));
    EXPECT_TRUE(fs::exists(root() / "tmp/open/opened.pdf"));

    // An empty blob list passes the check; a capture is removed, and removing
    // it again still answers null.
    FakeHost host(root());
    auto create =
        run(host, "documentPrepareCreate", {Json("tok-a"), Json("f"), Json("p"), Json("d"), Json("{}"), Json::array()});
    ASSERT_TRUE(create.has_value()) << create.error();
    EXPECT_TRUE(host.core.blobInputs.empty());
    // The second round removes a capture that is already gone and still answers null, so a
    // repeated discard is not an error.
    for (int round = 0; round < 2; ++round) {
        auto r = run(host, "documentDiscardCapture", {Json(capture_)});
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, Json(nullptr));
        EXPECT_FALSE(fs::exists(capture_));
    }
}

// An upload source must be a ".bin" file directly in a document's folder under "tk/outbox". Each
// path below breaks one part of that: no document folder, a subfolder, another extension, ".."
// leaving the tree, a file elsewhere, or a link out.
TEST_F(RpcTableTest, UploadPathsOutsideADocumentsOutboxFolderAreRefused) {
    fs::create_directories(root() / "tk/outbox/doc-1/sub");
    fs::create_directories(root() / "elsewhere/doc-1");
    writeFile(root() / "elsewhere/doc-1/blob-1.bin", "x");
    fs::create_symlink(root() / "elsewhere/doc-1/blob-1.bin", root() / "tk/outbox/doc-1/link.bin");
    // The target is well formed, so any failure comes from the path.
    const Json target = Json{{"url", "http://127.0.0.1:9/x"}, {"authorization", "a"}, {"apikey", "k"}};
    for (const fs::path& p :
         {root() / "tk/outbox/blob-1.bin", root() / "tk/outbox/doc-1/sub/blob-1.bin",
          root() / "tk/outbox/doc-1/blob-1.txt", root() / "tk/outbox/doc-1/../../elsewhere/doc-1/blob-1.bin",
          root() / "elsewhere/doc-1/blob-1.bin", root() / "tk/outbox/doc-1/link.bin"}) {
        SCOPED_TRACE(p.string());
        FakeHost host(root());
        auto r = run(host, "documentUploadBlob", {Json(p.string()), target});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), argErr("outbox"));
    }
}

// ---- blob transfers against a stub storage service --------------------

// Answers exactly one request on 127.0.0.1 with a fixed status and body and
// keeps what it was sent.
class OneShotStorage {
public:
    // Binds to port 0 on loopback so the kernel chooses a free port, reads that port back with
    // `getsockname`, and starts one thread that serves a single connection. Any failed step throws
    // before the thread exists.
    OneShotStorage(int status, std::string body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("stub listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, status, body = std::move(body)] { serve(status, body); });
    }
    // Joins before closing, so the listening socket stays valid while `serve` polls it. `serve`
    // returns within about 10 s even when no client came.
    ~OneShotStorage() {
        thread_.join();
        ::close(fd_);
    }
    // The thread holds `this`, so a copy or move would leave it pointing at the wrong object.
    OneShotStorage(const OneShotStorage&) = delete;
    OneShotStorage& operator=(const OneShotStorage&) = delete;

    // The base URL, which tests put both in the host's configuration and in the transfer's URL.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request as received (the whole of it once the thread ended).
    const std::string& request() const { return request_; }

private:
    // Waits up to 10 s for a client, reads the request, answers with the fixed status and body,
    // then closes. `MSG_NOSIGNAL` keeps a client that already hung up from raising SIGPIPE in the
    // test process.
    void serve(int status, const std::string& body) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Reads the head and a body of its Content-Length, bounded in time.
        std::size_t want = std::string::npos;
        char buf[65536];
        while (want == std::string::npos || request_.size() < want) {
            pollfd q{c, POLLIN, 0};
            // Five seconds without data ends the read, so a client that never sends its body
            // cannot hang the stub.
            if (::poll(&q, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request_.append(buf, static_cast<std::size_t>(n));
            const std::size_t end = request_.find("\r\n\r\n");
            // The total is fixed once, from the first complete head. For a head ending at offset
            // 100 with "Content-Length: 6", the read goes on until 106 bytes are in.
            if (want == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                const std::size_t at = request_.find("Content-Length: ");
                // Matches the header only with this exact spelling and case, and only inside the
                // head. 16 is the length of "Content-Length: ", and `stoul` stops at the "\r"
                // after the digits.
                if (at != std::string::npos && at < end) length = std::stoul(request_.substr(at + 16));
                want = end + 4 + length;
            }
        }
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " Stub\r\nConnection: close\r\n" +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    // The listening socket, closed by the destructor after the thread has ended.
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Written only by the serving thread; reading it is consistent once the destructor has joined
    // that thread.
    std::string request_;
};

// The family id used in the storage object paths of the transfer tests.
constexpr std::string_view kFamily = "0b0e6f4c-2d1a-4c3e-9f5b-7a8d9e0f1a2b";

TEST_F(RpcTableTest, FetchedBlobGoesToTheCacheUnchangedAndAFailedDownloadMakesNoCoreCall) {
    // Built with an explicit length of 9 so the leading NUL byte is kept; with the 0xff byte, this
    // checks that the envelope reaches the cache as raw bytes.
    const std::string envelope("\x00\x01sealed\xff", 9);
    // One success and two refusals. Any non-success status must fail with detail "storage" before
    // the core is asked to cache anything.
    for (int status : {200, 404, 401}) {
        SCOPED_TRACE(status);
        OneShotStorage storage(status, envelope);
        FakeHost host(root());
        // Points the configured storage base at this stub. The source URL below is built on the
        // same base.
        host.config().supabaseURL = storage.base();
        const Json source = Json{{"url", storage.base() + "/storage/v1/object/authenticated/vault/family/" +
                                             std::string(kFamily) + "/doc-1/blob-1"},
                                 {"authorization", "Bearer t"},
                                 {"apikey", "k"}};
        auto r = run(host, "documentFetchBlob", {Json("tok-a"), Json("doc-1"), Json("blob-1"), source});
        if (status == 200) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, Json(nullptr));
            // The only core call is the cache write; no lookup of an existing cache entry comes
            // first.
            EXPECT_EQ(host.core.calls, std::vector<std::string>{"documentCacheBlob"});
            EXPECT_EQ(host.core.cachedBlob, Bytes(envelope.begin(), envelope.end()));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().detail, "storage");
            EXPECT_TRUE(host.core.calls.empty());
        }
    }
}

// The bytes arrived, but the session was locked before they could be
// cached: the locked session's cache is not written.
TEST_F(RpcTableTest, FetchForASessionLockedMeanwhileCachesNothing) {
    // The stub serves the blob successfully; only the host's cancel flag makes the fetch fail.
    OneShotStorage storage(200, "sealed");
    FakeHost host(root());
    host.config().supabaseURL = storage.base();
    host.lockDuringTransfer = true;
    const Json source = Json{{"url", storage.base() + "/storage/v1/object/authenticated/vault/family/" +
                                         std::string(kFamily) + "/doc-1/blob-1"},
                             {"authorization", "Bearer t"},
                             {"apikey", "k"}};
    auto r = run(host, "documentFetchBlob", {Json("tok-a"), Json("doc-1"), Json("blob-1"), source});
    // A transfer cancelled by a lock comes back as a network failure of the download.
    EXPECT_EQ(r, std::unexpected(PlatformError("E_NET", "descarga")));
    EXPECT_TRUE(host.core.calls.empty());
    // The transfer was tagged with session 7 and document "doc-1", which is what lets a lock of
    // that session or a cache replacement of that document cancel it.
    EXPECT_EQ(host.events, std::vector<std::string>{"transfer 7 doc-1"});
}

// Evict and the two kinds of done name their document to the host before
// the core runs, so the downloads into its cache stop even when the core
// then fails; the discards leave the cache alone.
TEST_F(RpcTableTest, EvictAndDoneReplaceTheDocumentsCacheFirst) {
    // Which document procedures must announce a cache replacement before the core runs.
    const struct {
        const char* method;
        bool replaces;
    } cases[] = {{"documentCacheEvict", true},
                 {"documentPendingDone", true},
                 {"documentUpdateDone", true},
                 {"documentPendingDiscard", false},
                 {"documentUpdateDiscard", false}};
    for (const auto& k : cases) {
        for (const bool coreFails : {false, true}) {
            SCOPED_TRACE(std::string(k.method) + (coreFails ? " failing" : ""));
            FakeHost host(root());
            // Makes the core call fail after it is logged, to check the replacement was announced
            // regardless.
            if (coreFails) host.core.fail = PlatformError("E_FS_WRITE", "documento");
            auto r = run(host, k.method, {Json("tok-a"), Json("doc-1")});
            // A core failure comes back as the procedure's error; otherwise the call succeeds.
            EXPECT_EQ(r.has_value(), !coreFails);
            EXPECT_EQ(host.core.calls, std::vector<std::string>{k.method});
            EXPECT_EQ(host.events,
                      k.replaces ? std::vector<std::string>{"cacheReplaced doc-1"} : std::vector<std::string>{});
        }
    }
}

// An upload carries no token: the path and the target alone decide it.
TEST_F(RpcTableTest, UploadNeedsNoSession) {
    OneShotStorage storage(200, "{}");
    FakeHost host(root());
    // With no known tokens, any session lookup would fail, so success shows none is made.
    host.tokens.clear();
    host.config().supabaseURL = storage.base();
    const Json target =
        Json{{"url", storage.base() + "/storage/v1/object/vault/family/" + std::string(kFamily) + "/doc-1/blob-1"},
             {"authorization", "Bearer t"},
             {"apikey", "k"}};
    auto r = run(host, "documentUploadBlob", {Json(outbox_), target});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    // An upload sends an outbox file as it stands and involves no core operation.
    EXPECT_TRUE(host.core.calls.empty());
}

// ---- host work around the core call ------------------------------------

TEST_F(RpcTableTest, WipeLocalNeedsTheOwnersConfirmation) {
    // The confirmation must be asked with this exact reason.
    const std::string asked = "authenticate:" + std::string(kWipeLocalReason);
    {
        // Refused: nothing is wiped and no token is forgotten.
        FakeHost host(root());
        // The owner declines: the refusal comes back unchanged, the core is never reached and
        // "tok-a" is still known.
        host.authAnswer = std::unexpected(PlatformError("E_AUTH", "cancelado"));
        auto r = run(host, "wipeLocal", {Json("user-1")});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PlatformError("E_AUTH", "cancelado"));
        EXPECT_TRUE(host.core.calls.empty());
        EXPECT_EQ(host.events, std::vector<std::string>{asked});
        EXPECT_EQ(host.tokens.size(), 1u);
    }
    {
        // Confirmed, but the core fails: its error comes back unchanged and
        // the closed sessions are not looked for.
        FakeHost host(root());
        // The owner confirms but the wipe fails.
        host.core.fail = PlatformError("E_STORE", "x");
        auto r = run(host, "wipeLocal", {Json("user-1")});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PlatformError("E_STORE", "x"));
        EXPECT_EQ(host.events, std::vector<std::string>{asked});
    }
    // Success: confirmation, the wipe for "user-1", then the host forgets sessions that are no
    // longer open, in that order, and the answer is null.
    FakeHost host(root());
    auto r = run(host, "wipeLocal", {Json("user-1")});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(host.core.users, std::vector<std::string>{"user-1"});
    EXPECT_EQ(host.events, (std::vector<std::string>{asked, "forgetClosed"}));
}

// The token is forgotten after these calls whether the core succeeds or fails, and the core's
// error is returned as it was.
TEST_F(RpcTableTest, LockAndLogoutForgetTheTokenEvenWhenTheCoreFails) {
    for (const char* method : {"sessionLock", "sessionLogout"}) {
        SCOPED_TRACE(method);
        FakeHost host(root());
        host.core.fail = PlatformError("E_SESSION", "vault");
        auto r = run(host, method, {Json("tok-a")});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), PlatformError("E_SESSION", "vault"));
        EXPECT_EQ(host.core.calls, std::vector<std::string>{method});
        EXPECT_TRUE(host.tokens.empty());
    }
    FakeHost host(root());
    ASSERT_TRUE(run(host, "sessionLock", {Json("tok-a")}).has_value());
    // The core receives the handle 7 that "tok-a" stands for.
    EXPECT_EQ(host.core.sessions, std::vector<std::uint64_t>{7});
}

// ---- result forms -----------------------------------------------------------

TEST_F(RpcTableTest, ResultForms) {
    // Scripts an opened session; the same answer serves `sessionInfo` and `sessionUnlock`.
    FakeHost host(root());
    host.core.answerWith(
        SessionOpened{.session = 7, .userId = "u", .deviceId = "d", .bundleVersion = 2, .crVersion = 3});
    auto info = run(host, "sessionInfo", {Json("tok-a")});
    ASSERT_TRUE(info.has_value());
    // The "session" field holds the token the client sent, not the core's numeric handle 7; the
    // other fields keep their order and values.
    EXPECT_EQ(info->dump(), R"({"session":"tok-a","userId":"u","deviceId":"d","bundleVersion":2,"crVersion":3})");

    // Unlocking answers the host's session object.
    auto unlocked = run(host, "sessionUnlock", {recordSample(RpcRecord::unlockRequest).good, Json("why")});
    ASSERT_TRUE(unlocked.has_value());
    EXPECT_EQ((*unlocked)["session"], "tok-new");

    // An empty optional is null; a value is its string.
    EXPECT_EQ(*run(host, "trustedDevice", {Json("u")}), Json(nullptr));
    host.core.answerWith(std::optional<std::string>("dev-9"));
    EXPECT_EQ(*run(host, "trustedDevice", {Json("u")}), Json("dev-9"));

    // Enum results are written as their case names, e.g. "Locked" and "Conflict".
    host.core.answerWith(SessionState::locked);
    EXPECT_EQ(*run(host, "sessionState", {Json("u")}), Json("Locked"));
    host.core.answerWith(PendingPersonaAction::conflict);
    EXPECT_EQ(*run(host, "personaPendingReconcile", {Json("tok-a"), Json("p")}), Json("Conflict"));

    // An absent expiry date is written as null rather than left out.
    host.core.answerWith(DocumentSummarySensitive{.docType = "passport", .title = "T", .expiresOn = std::nullopt});
    EXPECT_EQ(run(host, "documentOpenSummary", {Json("tok-a"), docJson()})->dump(),
              R"({"docType":"passport","title":"T","expiresOn":null})");

    // Handles as decimal strings; u64 values of the table's own objects exact.
    host.core.answerWith(DeviceRecoveryPrepared{.prepared = 18446744073709551615ull,
                                                .record = {1},
                                                .sig = {2},
                                                .issuedAt = (1ull << 53) + 1,
                                                .bundleVersion = 4,
                                                .crVersion = 5});
    EXPECT_EQ(run(host, "recoveryPrepareActivation", {recordSample(RpcRecord::recoveryActivationRequest).good})->dump(),
              R"({"prepared":"18446744073709551615","recoveryRecord":"AQ==","recoverySig":"Ag==",)"
              R"("issuedAt":9007199254740993,"bundleVersion":4,"crVersion":5})");
    // A recovery activation asks the host for a screen before calling the core.
    EXPECT_EQ(host.events.back(), "recoveryScreen");

    // Takes no arguments and answers facts about the helper itself.
    auto info2 = run(host, "helperInfo", {});
    ASSERT_TRUE(info2.has_value());
    EXPECT_EQ((*info2)["platform"], "macos");
    EXPECT_FALSE((*info2)["host"].get<std::string>().empty());
}

TEST_F(RpcTableTest, OptionalRecordsAndEmptyRotations) {
    // One host serves every call, so each check reads what the last call left in the core.
    FakeHost host(root());
    // Arguments 2 and 3 absent or null: no remote persona, no remote grant.
    for (const auto& args :
         {std::vector<Json>{Json("tok-a"), Json("p")}, std::vector<Json>{Json("tok-a"), Json("p"), nullptr, nullptr}}) {
        ASSERT_TRUE(run(host, "personaPendingReconcile", args).has_value());
        EXPECT_FALSE(host.core.remote);
        EXPECT_FALSE(host.core.remoteGrantSeen);
    }
    Json remote = recordSample(RpcRecord::remotePersona).good;
    ASSERT_TRUE(run(host, "personaPendingReconcile", {Json("tok-a"), Json("p"), remote, grantJson()}).has_value());
    ASSERT_TRUE(host.core.remote);
    // A remote persona without a "deleting" key reads as not deleting.
    EXPECT_FALSE(host.core.remote->deleting);
    EXPECT_TRUE(host.core.remoteGrantSeen);
    remote["deleting"] = true;
    ASSERT_TRUE(run(host, "personaPendingReconcile", {Json("tok-a"), Json("p"), remote}).has_value());
    EXPECT_TRUE(host.core.remote->deleting);

    // A null granter passes none; a rotation argument that is no array
    // passes an empty list.
    const Json persona = recordSample(RpcRecord::personaRow).good;
    // Null granter keys, a null rotation argument and `now` = 1: the core gets no keys and an
    // empty rotation list.
    ASSERT_TRUE(
        run(host, "grantPrepareAccept", {Json("tok-a"), grantJson(), persona, nullptr, nullptr, Json(1)}).has_value());
    EXPECT_FALSE(host.core.granterKeys);
    EXPECT_TRUE(host.core.rotations.empty());
    // Refills the list, so the empty result below can only come from `grantCreate` itself.
    host.core.rotations = {RotationRow{}};
    ASSERT_TRUE(run(host, "grantCreate", {Json("tok-a"), Json("p"), keysJson(), Json("x"), Json("Viewer"), Json(1)})
                    .has_value());
    EXPECT_TRUE(host.core.rotations.empty());
}

}  // namespace
}  // namespace tolvek
