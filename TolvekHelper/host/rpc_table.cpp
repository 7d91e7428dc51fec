#include "TolvekHelper/host/rpc_table.hpp"

#include <unistd.h>

#include <any>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "TolvekHelper/host/storage_client.hpp"
#include "TolvekHelper/shell/files.hpp"

namespace tolvek {

namespace fs = std::filesystem;

// The values read for one call, by argument index. A reader stores its value
// under its index; a later reader of the same index (a record built from an
// object's keys) replaces it.
class RpcCall {
public:
    RpcCall(RpcHost& host, const std::vector<Json>& args) : host_(host), args_(args) {}

    RpcHost& host() { return host_; }
    VaultPlatformProtocol& core() { return host_.platform(); }
    // The raw argument, nullptr when absent.
    const Json* arg(int i) const {
        return static_cast<std::size_t>(i) < args_.size() ? &args_[static_cast<std::size_t>(i)] : nullptr;
    }
    template <typename T>
    T& at(int i) {
        return std::any_cast<T&>(values_.at(static_cast<std::size_t>(i)));
    }
    std::any& slot(int i) { return values_.at(static_cast<std::size_t>(i)); }
    // Every token of the table is argument 0.
    std::uint64_t session() { return at<std::uint64_t>(0); }
    std::string_view str(int i) { return at<std::string_view>(i); }

private:
    RpcHost& host_;
    const std::vector<Json>& args_;
    std::array<std::any, 8> values_;
};

namespace {

std::unexpected<PlatformError> argFail(std::string_view detail) { return std::unexpected(argError(detail)); }
std::unexpected<PlatformError> indexFail(int i) { return argFail("arg" + std::to_string(i)); }

// ---- records read inside the table -------------------------------------------

PResult<PublicKeysRow> keysAt(const Dict& d, std::string_view key) {
    auto o = d.dict(key);
    if (!o) return std::unexpected(o.error());
    return keysRow(*o);
}

PResult<std::vector<RotationRow>> rotationsAt(const Dict& d, std::string_view key) {
    auto items = d.list(key);
    if (!items) return std::unexpected(items.error());
    return rotationList(*items);
}

PResult<UnlockRequest> unlockRequest(const Dict& d) {
    UnlockRequest r;
    TOLVEK_TRY_SET(r.userId, d.string("userId"));
    TOLVEK_TRY_SET(r.deviceId, d.string("deviceId"));
    TOLVEK_TRY_SET(r.privateBundle, d.bytes("privateBundleCt"));
    TOLVEK_TRY_SET(r.bundleVersion, d.u32("bundleVersion"));
    TOLVEK_TRY_SET(r.crVersion, d.u32("crVersion"));
    TOLVEK_TRY_SET(r.ownKeys, keysAt(d, "ownKeys"));
    TOLVEK_TRY_SET(r.ownRotations, rotationsAt(d, "ownRotations"));
    TOLVEK_TRY_SET(r.now, d.u64("now"));
    return r;
}

PResult<DeviceAcceptRequest> deviceAcceptRequest(const Dict& d) {
    DeviceAcceptRequest r;
    auto ids = d.list("activeDeviceIds");
    if (!ids) return std::unexpected(ids.error());
    for (const Json& id : *ids) {
        if (!id.is_string()) return argFail("activeDeviceIds");
        r.activeDeviceIds.push_back(id.get<std::string>());
    }
    TOLVEK_TRY_SET(r.userId, d.string("userId"));
    TOLVEK_TRY_SET(r.deviceId, d.string("deviceId"));
    TOLVEK_TRY_SET(r.nA, d.bytes("naNonce"));
    TOLVEK_TRY_SET(r.authorizingDeviceId, d.string("authorizingDeviceId"));
    TOLVEK_TRY_SET(r.issuedAt, d.u64("issuedAt"));
    TOLVEK_TRY_SET(r.expiresAt, d.u64("expiresAt"));
    TOLVEK_TRY_SET(r.ccDeviceWrap, d.bytes("ccDeviceWrapEnvelope"));
    TOLVEK_TRY_SET(r.sig, d.bytes("authorizationSig"));
    TOLVEK_TRY_SET(r.ownKeys, keysAt(d, "ownKeys"));
    TOLVEK_TRY_SET(r.privateBundle, d.bytes("privateBundleCt"));
    TOLVEK_TRY_SET(r.bundleVersion, d.u32("bundleVersion"));
    TOLVEK_TRY_SET(r.now, d.u64("now"));
    return r;
}

PResult<RecoveryActivationRequest> recoveryActivationRequest(const Dict& d) {
    RecoveryActivationRequest r;
    TOLVEK_TRY_SET(r.userId, d.string("userId"));
    TOLVEK_TRY_SET(r.deviceId, d.string("deviceId"));
    TOLVEK_TRY_SET(r.wrapCr, d.bytes("wrapCrCt"));
    TOLVEK_TRY_SET(r.crVersion, d.u32("crVersion"));
    TOLVEK_TRY_SET(r.privateBundle, d.bytes("privateBundleCt"));
    TOLVEK_TRY_SET(r.bundleVersion, d.u32("bundleVersion"));
    TOLVEK_TRY_SET(r.ownKeys, keysAt(d, "ownKeys"));
    TOLVEK_TRY_SET(r.devicePk, d.bytes("devicePub"));
    TOLVEK_TRY_SET(r.authSessionId, d.string("authSessionId"));
    TOLVEK_TRY_SET(r.activationChallenge, d.bytes("challengeNonce"));
    TOLVEK_TRY_SET(r.expiresAt, d.u64("expiresAt"));
    TOLVEK_TRY_SET(r.now, d.u64("now"));
    return r;
}

PResult<DeviceSessionRebindRequest> rebindRequest(const Dict& d) {
    DeviceSessionRebindRequest r;
    TOLVEK_TRY_SET(r.deviceId, d.string("deviceId"));
    TOLVEK_TRY_SET(r.devicePk, d.bytes("devicePub"));
    TOLVEK_TRY_SET(r.oldAuthSessionId, d.string("oldAuthSessionId"));
    TOLVEK_TRY_SET(r.newAuthSessionId, d.string("newAuthSessionId"));
    TOLVEK_TRY_SET(r.rebindChallenge, d.bytes("challengeNonce"));
    TOLVEK_TRY_SET(r.expiresAt, d.u64("expiresAt"));
    TOLVEK_TRY_SET(r.now, d.u64("now"));
    return r;
}

PResult<PersonaRowIn> personaRow(const Dict& d) {
    PersonaRowIn r;
    TOLVEK_TRY_SET(r.personaId, d.string("personaId"));
    TOLVEK_TRY_SET(r.familyId, d.string("familyId"));
    TOLVEK_TRY_SET(r.cpVersion, d.u32("cpVersion"));
    TOLVEK_TRY_SET(r.profileVersion, d.u32("profileVersion"));
    TOLVEK_TRY_SET(r.profileCt, d.bytes("profileCt"));
    return r;
}

PResult<RemotePersonaIn> remotePersona(const Dict& d) {
    RemotePersonaIn r;
    TOLVEK_TRY_SET(r.personaId, d.string("personaId"));
    TOLVEK_TRY_SET(r.familyId, d.string("familyId"));
    TOLVEK_TRY_SET(r.createdBy, d.string("createdBy"));
    TOLVEK_TRY_SET(r.cpVersion, d.u32("cpVersion"));
    TOLVEK_TRY_SET(r.profileVersion, d.u32("profileVersion"));
    TOLVEK_TRY_SET(r.formatVersion, d.u32("formatVersion"));
    TOLVEK_TRY_SET(r.profileCt, d.bytes("profileCt"));
    const Json* deleting = d.find("deleting");
    r.deleting = deleting && deleting->is_boolean() && deleting->get<bool>();
    return r;
}

// ---- readers --------------------------------------------------------------

template <typename T>
HostResult<std::any> stored(PResult<T> value, bool optional) {
    if (!value) return std::unexpected(value.error());
    if (optional) return std::any(std::optional<T>(std::move(*value)));
    return std::any(std::move(*value));
}

// The record of an object argument, or (optional) that record in an optional.
HostResult<std::any> buildRecord(RpcRecord record, const Dict& d, bool optional) {
    switch (record) {
        case RpcRecord::keysRow:
            return stored(keysRow(d), optional);
        case RpcRecord::grantRow:
            return stored(grantRow(d), optional);
        case RpcRecord::docRow:
            return stored(docRow(d), optional);
        case RpcRecord::tripRow:
            return stored(tripRow(d), optional);
        case RpcRecord::personaRotationIn:
            return stored(personaRotationIn(d), optional);
        case RpcRecord::unlockRequest:
            return stored(unlockRequest(d), optional);
        case RpcRecord::deviceAcceptRequest:
            return stored(deviceAcceptRequest(d), optional);
        case RpcRecord::recoveryActivationRequest:
            return stored(recoveryActivationRequest(d), optional);
        case RpcRecord::rebindRequest:
            return stored(rebindRequest(d), optional);
        case RpcRecord::personaRow:
            return stored(personaRow(d), optional);
        case RpcRecord::remotePersona:
            return stored(remotePersona(d), optional);
        case RpcRecord::none:
            return optional ? std::any(std::optional<Dict>(d)) : std::any(d);
        case RpcRecord::role:
        case RpcRecord::rotationList:
            break;
    }
    throw std::logic_error("record not read from an object");
}

// An absent optional object, typed like a present one.
std::any noRecord(RpcRecord record) {
    switch (record) {
        case RpcRecord::keysRow:
            return std::optional<PublicKeysRow>();
        case RpcRecord::grantRow:
            return std::optional<GrantRow>();
        case RpcRecord::remotePersona:
            return std::optional<RemotePersonaIn>();
        case RpcRecord::none:
            return std::optional<Dict>();
        default:
            break;
    }
    throw std::logic_error("record not read from an optional object");
}

// A JSON number (a boolean reads as 1 or 0) at least 0 and below 2^64,
// without its fraction. Integers are taken exactly, not through a float.
HostResult<std::uint64_t> readNumber(const Json* v, int i) {
    if (!v) return indexFail(i);
    if (v->is_boolean()) return v->get<bool>() ? 1u : 0u;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto x = v->get<std::int64_t>();
        if (x < 0) return indexFail(i);
        return static_cast<std::uint64_t>(x);
    }
    if (v->is_number_float()) {
        const double x = v->get<double>();
        // NaN fails the first test.
        if (!(x >= 0) || x >= 18446744073709551616.0) return indexFail(i);
        return static_cast<std::uint64_t>(std::trunc(x));
    }
    return indexFail(i);
}

// "+42" and "-0" read; "-1", "", "4e2", " 42" and anything beyond u64 do not.
HostResult<std::uint64_t> readPrepared(const Json* v) {
    if (!v || !v->is_string()) return argFail("prepared");
    const std::string_view s = v->get_ref<const Json::string_t&>();
    std::size_t pos = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        pos = 1;
    }
    if (pos == s.size()) return argFail("prepared");
    std::uint64_t value = 0;
    for (; pos < s.size(); ++pos) {
        const char c = s[pos];
        if (c < '0' || c > '9') return argFail("prepared");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return argFail("prepared");
        value = value * 10 + digit;
    }
    if (negative && value != 0) return argFail("prepared");
    return value;
}

fs::path captureFolder(RpcHost& host) {
    auto folder = HelperFiles::dirUnder(host.dataRoot(), "tmp/capture");
    if (!folder) throw fs::filesystem_error("capture folder", host.dataRoot() / "tmp/capture", folder.error());
    return *folder;
}

HostStatus readArg(RpcCall& c, const RpcArg& a) {
    const Json* v = c.arg(a.index);
    std::any& slot = c.slot(a.index);
    switch (a.reader) {
        case RpcReader::token: {
            auto h = c.host().handle(v);
            if (!h) return std::unexpected(h.error());
            slot = *h;
            return {};
        }
        case RpcReader::string: {
            if (!v || !v->is_string()) return indexFail(a.index);
            if (a.record == RpcRecord::role) {
                auto role = roleOf(v->get_ref<const Json::string_t&>());
                if (!role) return std::unexpected(role.error());
                slot = *role;
            } else {
                // Borrowed from the call's arguments, which outlive it: texts
                // to seal arrive here in the clear and stay in wiped memory.
                slot = std::string_view(v->get_ref<const Json::string_t&>());
            }
            return {};
        }
        case RpcReader::number:
        case RpcReader::number32: {
            auto n = readNumber(v, a.index);
            if (!n) return std::unexpected(n.error());
            if (a.reader == RpcReader::number) {
                slot = *n;
            } else {
                if (*n > std::numeric_limits<std::uint32_t>::max()) return indexFail(a.index);
                slot = static_cast<std::uint32_t>(*n);
            }
            return {};
        }
        case RpcReader::prepared: {
            auto p = readPrepared(v);
            if (!p) return std::unexpected(p.error());
            slot = *p;
            return {};
        }
        case RpcReader::base64: {
            if (!v || !v->is_string()) return indexFail(a.index);
            auto bytes = fromB64(v->get_ref<const Json::string_t&>());
            if (!bytes) return argFail(a.detail);
            slot = std::move(*bytes);
            return {};
        }
        case RpcReader::object:
        case RpcReader::optionalObject: {
            const bool optional = a.reader == RpcReader::optionalObject;
            if (optional && (!v || v->is_null())) {
                slot = noRecord(a.record);
                return {};
            }
            auto d = Dict::make(v);
            if (!d) return std::unexpected(d.error());
            auto r = buildRecord(a.record, *d, optional);
            if (!r) return std::unexpected(r.error());
            slot = std::move(*r);
            return {};
        }
        case RpcReader::list: {
            std::vector<Json> items;
            if (v && v->is_array()) items = v->get<std::vector<Json>>();
            if (a.record == RpcRecord::rotationList) {
                auto rows = rotationList(items);
                if (!rows) return std::unexpected(rows.error());
                slot = std::move(*rows);
            } else {
                slot = std::move(items);
            }
            return {};
        }
        case RpcReader::keys: {
            // The object itself was read (and checked) earlier at this index.
            auto r = buildRecord(a.record, c.at<Dict>(a.index), false);
            if (!r) return std::unexpected(r.error());
            slot = std::move(*r);
            return {};
        }
        case RpcReader::boolean:
            if (!v || !v->is_boolean()) return argFail(a.detail);
            slot = v->get<bool>();
            return {};
        case RpcReader::stringList: {
            if (!v || !v->is_array()) return argFail(a.detail);
            std::vector<std::string> items;
            for (const Json& item : *v) {
                if (!item.is_string()) return argFail(a.detail);
                items.push_back(item.get<std::string>());
            }
            slot = std::move(items);
            return {};
        }
        case RpcReader::blobInputs: {
            auto blobs = blobInputs(v);
            if (!blobs) return std::unexpected(blobs.error());
            slot = std::move(*blobs);
            return {};
        }
        case RpcReader::captureFolder: {
            // Only a file the agent itself stored from an upload may be sealed
            // (and deleted) on the web application's word.
            const fs::path folder = captureFolder(c.host());
            if (auto* blobs = std::any_cast<std::vector<BlobInput>>(&slot)) {
                for (const auto& b : *blobs)
                    if (!HelperFiles::isDirectChild(b.plaintextPath, folder)) return argFail("capture");
            } else if (!HelperFiles::isDirectChild(std::any_cast<std::string_view>(slot), folder)) {
                return argFail("capture");
            }
            return {};
        }
        case RpcReader::outboxBlob:
            if (!HelperFiles::isOutboxBlobUnder(std::any_cast<std::string_view>(slot), c.host().dataRoot()))
                return argFail("outbox");
            return {};
    }
    throw std::logic_error("unknown reader");
}

// ---- results built by the table -----------------------------------------------

Json nothing() { return Json(nullptr); }
Json preparedText(std::uint64_t handle) { return Json(std::to_string(handle)); }

// A core operation on the document of argument 1 that empties or replaces
// its cache. Downloads of it on their way are stopped first, in the same
// turn: once the operation has answered, none of them writes into it.
HostResult<Json> replacingCache(RpcCall& c,
                                void (VaultPlatformProtocol::*operation)(std::uint64_t, std::string_view)) {
    c.host().cacheReplaced(c.str(1));
    (c.core().*operation)(c.session(), c.str(1));
    return nothing();
}

std::string sessionStateName(SessionState s) {
    switch (s) {
        case SessionState::noIdentity:
            return "NoIdentity";
        case SessionState::locked:
            return "Locked";
        case SessionState::unlocked:
            return "Unlocked";
    }
    throw std::logic_error("unknown session state");
}

std::string actionName(PendingPersonaAction a) {
    switch (a) {
        case PendingPersonaAction::insertPersona:
            return "InsertPersona";
        case PendingPersonaAction::insertGrant:
            return "InsertGrant";
        case PendingPersonaAction::accept:
            return "Accept";
        case PendingPersonaAction::conflict:
            return "Conflict";
        case PendingPersonaAction::wait:
            return "Wait";
    }
    throw std::logic_error("unknown persona action");
}

// The computer's name, "Mac" when it has none.
std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Mac";
    return name;
}

Json deviceAccepted(const DeviceAccepted& a) {
    Json o = Json::object();
    o["userId"] = a.userId;
    o["deviceId"] = a.deviceId;
    o["bundleVersion"] = a.bundleVersion;
    return o;
}

Json deviceRegistration(const DeviceRegistration& r) {
    Json o = Json::object();
    o["userId"] = r.userId;
    o["deviceId"] = r.deviceId;
    o["devicePub"] = b64(r.devicePk);
    o["commitHash"] = b64(r.commit);
    return o;
}

Json deviceReveal(const DeviceRevealOut& r) {
    Json o = Json::object();
    o["nnNonce"] = b64(r.nN);
    o["code"] = r.code;
    return o;
}

Json recoveryPrepared(const DeviceRecoveryPrepared& r) {
    Json o = Json::object();
    o["prepared"] = preparedText(r.prepared);
    o["recoveryRecord"] = b64(r.record);
    o["recoverySig"] = b64(r.sig);
    o["issuedAt"] = r.issuedAt;
    o["bundleVersion"] = r.bundleVersion;
    o["crVersion"] = r.crVersion;
    return o;
}

Json rebindSigned(const DeviceSessionRebindSigned& r) {
    Json o = Json::object();
    o["rebindRecord"] = b64(r.record);
    o["rebindSig"] = b64(r.sig);
    o["issuedAt"] = r.issuedAt;
    o["bundleVersion"] = r.bundleVersion;
    return o;
}

Json personaPrepared(const PersonaPrepared& p) {
    Json o = Json::object();
    o["prepared"] = preparedText(p.prepared);
    o["personaId"] = p.personaId;
    o["familyId"] = p.familyId;
    o["kind"] = kindName(p.kind);
    o["profileCt"] = b64(p.profileCt);
    o["grantRecord"] = b64(p.grantEnvelope);
    o["grant"] = grantMap(p.grant);
    o["cpVersion"] = p.cpVersion;
    o["profileVersion"] = p.profileVersion;
    return o;
}

Json profileUpdatePrepared(const ProfileUpdatePrepared& p) {
    Json o = Json::object();
    o["prepared"] = preparedText(p.prepared);
    o["personaId"] = p.personaId;
    o["profileCt"] = b64(p.profileCt);
    o["newProfileVersion"] = p.newProfileVersion;
    return o;
}

Json grantAcceptPrepared(const GrantAcceptPrepared& p) {
    Json o = Json::object();
    o["prepared"] = preparedText(p.prepared);
    o["personaId"] = p.personaId;
    o["role"] = roleName(p.role);
    o["cpVersion"] = p.cpVersion;
    return o;
}

Json pendingPersona(const PendingPersonaOut& p) {
    Json o = Json::object();
    o["personaId"] = p.personaId;
    o["familyId"] = p.familyId;
    o["createdBy"] = p.createdBy;
    o["cpVersion"] = p.cpVersion;
    o["profileVersion"] = p.profileVersion;
    o["formatVersion"] = p.formatVersion;
    o["profileCt"] = b64(p.profileCt);
    o["grant"] = grantMap(p.grant);
    return o;
}

Json summary(const DocumentSummarySensitive& s) {
    Json o = Json::object();
    o["docType"] = s.docType;
    o["title"] = s.title;
    o["expiresOn"] = s.expiresOn ? Json(*s.expiresOn) : Json(nullptr);
    return o;
}

template <typename T, typename F>
Json listOf(const std::vector<T>& items, F each) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(each(item));
    return out;
}

// ---- the table ----------------------------------------------------------------

using R = RpcReader;
using Rec = RpcRecord;

RpcArg Tok(int i) { return {R::token, i}; }
RpcArg Str(int i, Rec r = Rec::none) { return {R::string, i, r}; }
RpcArg Num(int i) { return {R::number, i}; }
RpcArg Num32(int i) { return {R::number32, i}; }
RpcArg Prep(int i) { return {R::prepared, i}; }
RpcArg B64(int i, std::string_view detail) { return {R::base64, i, Rec::none, detail}; }
RpcArg Obj(int i, Rec r = Rec::none) { return {R::object, i, r}; }
RpcArg OptObj(int i, Rec r) { return {R::optionalObject, i, r}; }
RpcArg List(int i, Rec r = Rec::none) { return {R::list, i, r}; }
RpcArg Keys(int i, Rec r) { return {R::keys, i, r}; }
RpcArg Bool(int i, std::string_view detail) { return {R::boolean, i, Rec::none, detail}; }
RpcArg Strings(int i, std::string_view detail) { return {R::stringList, i, Rec::none, detail}; }
RpcArg Blobs(int i) { return {R::blobInputs, i}; }
RpcArg Capture(int i) { return {R::captureFolder, i}; }
RpcArg Outbox(int i) { return {R::outboxBlob, i}; }

using Out = HostResult<Json>;

// One row per procedure, laid out as a table.
// clang-format off
std::vector<RpcProcedure> makeTable() {
    return {
        {"helperInfo", {}, "",
         [](RpcCall&) -> Out {
             // The web application relies on "macos" to know it talks to the agent.
             Json o = Json::object();
             o["platform"] = "macos";
             o["host"] = hostName();
             return o;
         }},
        {"sessionState", {Str(0)}, "sessionState",
         [](RpcCall& c) -> Out { return sessionStateName(c.core().sessionState(c.str(0))); }},
        {"sessionUnlock", {Obj(0, Rec::unlockRequest), Str(1)}, "sessionUnlock",
         [](RpcCall& c) -> Out {
             return c.host().registerSession(c.core().sessionUnlock(c.at<UnlockRequest>(0), c.str(1)));
         }},
        {"sessionLock", {Tok(0)}, "sessionLock",
         [](RpcCall& c) -> Out {
             // Forgotten first: the token is gone even when the core fails.
             c.host().forget(c.arg(0));
             c.core().sessionLock(c.session());
             return nothing();
         }},
        {"sessionLogout", {Tok(0)}, "sessionLogout",
         [](RpcCall& c) -> Out {
             c.host().forget(c.arg(0));
             c.core().sessionLogout(c.session());
             return nothing();
         }},
        {"wipeLocal", {Str(0)}, "wipeLocal",
         [](RpcCall& c) -> Out {
             // Wiping needs no session, so any allowed page could erase the
             // user's keys and outbox: the owner confirms it first (the
             // queue serves other calls while they answer).
             auto confirmed = c.host().authenticate(kWipeLocalReason);
             if (!confirmed) return std::unexpected(confirmed.error());
             c.core().wipeLocal(c.str(0));
             c.host().forgetClosed();
             return nothing();
         }},
        {"trustedDevice", {Str(0)}, "trustedDevice",
         [](RpcCall& c) -> Out {
             auto id = c.core().trustedDevice(c.str(0));
             return id ? Json(*id) : nothing();
         }},
        {"sessionInfo", {Tok(0)}, "sessionInfo",
         [](RpcCall& c) -> Out { return sessionJson(*c.arg(0), c.core().sessionInfo(c.session())); }},
        {"deviceRegisterBegin", {Str(0)}, "deviceRegisterBegin",
         [](RpcCall& c) -> Out { return deviceRegistration(c.core().deviceRegisterBegin(c.str(0))); }},
        {"deviceRegisterReveal", {B64(2, "naNonce"), Str(0), Str(1)}, "deviceRegisterReveal",
         [](RpcCall& c) -> Out {
             return deviceReveal(c.core().deviceRegisterReveal(c.str(0), c.str(1), c.at<Bytes>(2)));
         }},
        {"deviceAcceptAuthorization", {Obj(0, Rec::deviceAcceptRequest)}, "deviceAcceptAuthorization",
         [](RpcCall& c) -> Out {
             return deviceAccepted(c.core().deviceAcceptAuthorization(c.at<DeviceAcceptRequest>(0)));
         }},
        {"deviceCommitActivation", {Str(0), Str(1)}, "deviceCommitActivation",
         [](RpcCall& c) -> Out { return deviceAccepted(c.core().deviceCommitActivation(c.str(0), c.str(1))); }},
        {"deviceForgetPending", {Str(0), Str(1)}, "deviceForgetPending",
         [](RpcCall& c) -> Out {
             c.core().deviceForgetPending(c.str(0), c.str(1));
             return nothing();
         }},
        {"recoveryPrepareActivation", {Obj(0, Rec::recoveryActivationRequest)}, "recoveryPrepareActivation",
         [](RpcCall& c) -> Out {
             auto screen = c.host().recoveryScreen();
             return recoveryPrepared(
                 c.core().recoveryPrepareActivation(c.at<RecoveryActivationRequest>(0), std::move(screen)));
         }},
        {"deviceSessionRebindSign", {Obj(1), Tok(0), Keys(1, Rec::rebindRequest)}, "deviceSessionRebindSign",
         [](RpcCall& c) -> Out {
             return rebindSigned(c.core().deviceSessionRebindSign(c.session(), c.at<DeviceSessionRebindRequest>(1)));
         }},
        {"recoveryCommitActivation", {Prep(0)}, "recoveryCommitActivation",
         [](RpcCall& c) -> Out {
             return c.host().registerSession(c.core().recoveryCommitActivation(c.at<std::uint64_t>(0)));
         }},
        {"recoveryAbortActivation", {Prep(0)}, "recoveryAbortActivation",
         [](RpcCall& c) -> Out {
             c.core().recoveryAbortActivation(c.at<std::uint64_t>(0));
             return nothing();
         }},
        {"personaPendingList", {Tok(0)}, "personaPendingList",
         [](RpcCall& c) -> Out { return listOf(c.core().personaPendingList(c.session()), pendingPersona); }},
        {"personaPendingReconcile", {OptObj(2, Rec::remotePersona), OptObj(3, Rec::grantRow), Tok(0), Str(1)},
         "personaPendingReconcile",
         [](RpcCall& c) -> Out {
             return actionName(c.core().personaPendingReconcile(c.session(), c.str(1),
                                                                c.at<std::optional<RemotePersonaIn>>(2),
                                                                c.at<std::optional<GrantRow>>(3)));
         }},
        {"personaPrepareCreate", {Tok(0), Str(1), Str(2), Num(3)}, "personaPrepareCreate",
         [](RpcCall& c) -> Out {
             return personaPrepared(
                 c.core().personaPrepareCreate(c.session(), c.str(1), c.str(2), c.at<std::uint64_t>(3)));
         }},
        {"personaPendingClear", {Tok(0), Str(1)}, "personaPendingClear",
         [](RpcCall& c) -> Out {
             c.core().personaPendingClear(c.session(), c.str(1));
             return nothing();
         }},
        {"personaOpenProfile", {B64(2, "profileCt"), Tok(0), Str(1), Num32(3), Num32(4)}, "personaOpenProfile",
         [](RpcCall& c) -> Out {
             return c.core().personaOpenProfile(c.session(), c.str(1), c.at<Bytes>(2), c.at<std::uint32_t>(3),
                                                c.at<std::uint32_t>(4));
         }},
        {"personaPrepareProfileUpdate",
         {B64(2, "currentProfileCt"), Tok(0), Str(1), Num32(3), Num32(4), Str(5), Num32(6)},
         "personaPrepareProfileUpdate",
         [](RpcCall& c) -> Out {
             return profileUpdatePrepared(c.core().personaPrepareProfileUpdate(
                 c.session(), c.str(1), c.at<Bytes>(2), c.at<std::uint32_t>(3), c.at<std::uint32_t>(4), c.str(5),
                 c.at<std::uint32_t>(6)));
         }},
        {"grantPrepareAccept",
         {Obj(2), OptObj(3, Rec::keysRow), Tok(0), Obj(1, Rec::grantRow), Keys(2, Rec::personaRow),
          List(4, Rec::rotationList), Num(5)},
         "grantPrepareAccept",
         [](RpcCall& c) -> Out {
             return grantAcceptPrepared(c.core().grantPrepareAccept(
                 c.session(), c.at<GrantRow>(1), c.at<PersonaRowIn>(2), c.at<std::optional<PublicKeysRow>>(3),
                 c.at<std::vector<RotationRow>>(4), c.at<std::uint64_t>(5)));
         }},
        {"grantCreate", {Tok(0), Str(1), Obj(2, Rec::keysRow), List(3, Rec::rotationList), Str(4, Rec::role), Num(5)},
         "grantCreate",
         [](RpcCall& c) -> Out {
             return grantMap(c.core().grantCreate(c.session(), c.str(1), c.at<PublicKeysRow>(2),
                                                  c.at<std::vector<RotationRow>>(3), c.at<RoleOut>(4),
                                                  c.at<std::uint64_t>(5)));
         }},
        {"emergencyPrepareGrants",
         {Strings(3, "personaIds"), Tok(0), Obj(1, Rec::keysRow), List(2, Rec::rotationList), Str(4), Num(5)},
         "emergencyPrepareGrants",
         [](RpcCall& c) -> Out {
             return listOf(c.core().emergencyPrepareGrants(c.session(), c.at<PublicKeysRow>(1),
                                                           c.at<std::vector<RotationRow>>(2),
                                                           c.at<std::vector<std::string>>(3), c.str(4),
                                                           c.at<std::uint64_t>(5)),
                           emergencyGrantMap);
         }},
        {"preparedCommit", {Tok(0), Prep(1)}, "preparedCommit",
         [](RpcCall& c) -> Out {
             c.core().preparedCommit(c.session(), c.at<std::uint64_t>(1));
             return nothing();
         }},
        {"preparedAbort", {Tok(0), Prep(1)}, "preparedAbort",
         [](RpcCall& c) -> Out {
             c.core().preparedAbort(c.session(), c.at<std::uint64_t>(1));
             return nothing();
         }},
        {"newUuid", {}, "newUuid", [](RpcCall& c) -> Out { return c.core().newUuid(); }},
        {"documentDiscardCapture", {Str(0), Capture(0)}, "",
         [](RpcCall& c) -> Out {
             // Already gone is as good as removed.
             std::error_code ignored;
             fs::remove(fs::path(c.str(0)), ignored);
             return nothing();
         }},
        {"documentPrepareCreate",
         {Blobs(5), Capture(5), Tok(0), Str(1), Str(2), Str(3), Str(4)},
         "documentPrepareCreate",
         [](RpcCall& c) -> Out {
             return preparedDoc(c.core().documentPrepareCreate(c.session(), c.str(1), c.str(2), c.str(3), c.str(4),
                                                               c.at<std::vector<BlobInput>>(5)));
         }},
        {"documentPendingList", {Tok(0)}, "documentPendingList",
         [](RpcCall& c) -> Out { return listOf(c.core().documentPendingList(c.session()), preparedDoc); }},
        {"documentPendingDone", {Tok(0), Str(1)}, "documentPendingDone",
         [](RpcCall& c) -> Out { return replacingCache(c, &VaultPlatformProtocol::documentPendingDone); }},
        {"documentPendingDiscard", {Tok(0), Str(1)}, "documentPendingDiscard",
         [](RpcCall& c) -> Out {
             c.core().documentPendingDiscard(c.session(), c.str(1));
             return nothing();
         }},
        {"documentPrepareUpdate",
         {Blobs(7), Capture(7), Bool(4, "dekRotateRequired"), Tok(0), Str(1), Str(2), Obj(3, Rec::docRow), Num(5),
          Str(6)},
         "documentPrepareUpdate",
         [](RpcCall& c) -> Out {
             return updatedDoc(c.core().documentPrepareUpdate(c.session(), c.str(1), c.str(2),
                                                              c.at<DocumentRowIn>(3), c.at<bool>(4),
                                                              c.at<std::uint64_t>(5), c.str(6),
                                                              c.at<std::vector<BlobInput>>(7)));
         }},
        {"documentPrepareRekey", {Tok(0), Str(1), Str(2), Obj(3, Rec::docRow), Num(4)}, "documentPrepareRekey",
         [](RpcCall& c) -> Out {
             return updatedDoc(c.core().documentPrepareRekey(c.session(), c.str(1), c.str(2), c.at<DocumentRowIn>(3),
                                                             c.at<std::uint64_t>(4)));
         }},
        {"personaPrepareRotation", {Tok(0), Obj(1, Rec::personaRotationIn)}, "personaPrepareRotation",
         [](RpcCall& c) -> Out {
             return personaRotationOut(c.core().personaPrepareRotation(c.session(), c.at<PersonaRotationIn>(1)));
         }},
        {"documentUpdatePendingList", {Tok(0)}, "documentUpdatePendingList",
         [](RpcCall& c) -> Out { return listOf(c.core().documentUpdatePendingList(c.session()), updatedDoc); }},
        {"documentUpdateDone", {Tok(0), Str(1)}, "documentUpdateDone",
         [](RpcCall& c) -> Out { return replacingCache(c, &VaultPlatformProtocol::documentUpdateDone); }},
        {"documentUpdateDiscard", {Tok(0), Str(1)}, "documentUpdateDiscard",
         [](RpcCall& c) -> Out {
             c.core().documentUpdateDiscard(c.session(), c.str(1));
             return nothing();
         }},
        {"documentCacheEvict", {Tok(0), Str(1)}, "documentCacheEvict",
         [](RpcCall& c) -> Out { return replacingCache(c, &VaultPlatformProtocol::documentCacheEvict); }},
        {"documentOpenHeader", {Tok(0), Obj(1, Rec::docRow)}, "documentOpenHeader",
         [](RpcCall& c) -> Out { return c.core().documentOpenHeader(c.session(), c.at<DocumentRowIn>(1)); }},
        {"documentOpenSummary", {Tok(0), Obj(1, Rec::docRow)}, "documentOpenSummary",
         [](RpcCall& c) -> Out {
             return summary(c.core().documentOpenSummary(c.session(), c.at<DocumentRowIn>(1)));
         }},
        {"documentBlobCached", {Tok(0), Str(1), Str(2)}, "documentBlobCached",
         [](RpcCall& c) -> Out { return c.core().documentBlobCached(c.session(), c.str(1), c.str(2)); }},
        {"documentFetchBlob", {Tok(0), Str(1), Str(2), Obj(3)}, "documentCacheBlob",
         [](RpcCall& c) -> Out {
             const StorageClient client(c.host().config().supabaseURL, c.host().dataRoot());
             auto request = client.prepareDownload(c.at<Dict>(3), c.str(1), c.str(2));
             if (!request) return std::unexpected(request.error());
             PResult<Bytes> blob = std::unexpected(PlatformError("E_NET", "descarga"));
             const bool live = c.host().transfer(c.session(), c.str(1), [&](const TransferCancel& cancel) {
                 blob = client.download(*request, &cancel);
             });
             if (!blob) return std::unexpected(blob.error());
             // Its session was locked, or the document's cache evicted or
             // replaced, meanwhile: nothing reaches the cache.
             if (!live) return std::unexpected(PlatformError("E_NET", "descarga"));
             c.core().documentCacheBlob(c.session(), c.str(1), c.str(2), *blob);
             return nothing();
         }},
        {"documentUploadBlob", {Str(0), Outbox(0), Obj(1)}, "",
         [](RpcCall& c) -> Out {
             const StorageClient client(c.host().config().supabaseURL, c.host().dataRoot());
             // The outbox file is read here, in the core queue's order.
             auto request = client.prepareUpload(c.str(0), c.at<Dict>(1));
             if (!request) return std::unexpected(request.error());
             PStatus sent = std::unexpected(PlatformError("E_NETWORK", "subida"));
             c.host().transfer(std::nullopt, std::nullopt,
                               [&](const TransferCancel& cancel) { sent = client.upload(*request, &cancel); });
             if (!sent) return std::unexpected(sent.error());
             return nothing();
         }},
        {"tripPartSeal", {Tok(0), Str(1), Str(2), Str(3)}, "tripPartSeal",
         [](RpcCall& c) -> Out {
             return sealedTrip(c.core().tripPartSeal(c.session(), c.str(1), c.str(2), c.str(3)));
         }},
        {"tripPartOpen", {Tok(0), Obj(1, Rec::tripRow)}, "tripPartOpen",
         [](RpcCall& c) -> Out { return c.core().tripPartOpen(c.session(), c.at<TripPartRowIn>(1)); }},
        {"tripPartUpdate", {Tok(0), Obj(1, Rec::tripRow), Str(2)}, "tripPartUpdate",
         [](RpcCall& c) -> Out {
             return sealedTrip(c.core().tripPartUpdate(c.session(), c.at<TripPartRowIn>(1), c.str(2)));
         }},
        {"tripPartReencrypt", {Tok(0), Obj(1, Rec::tripRow)}, "tripPartReencrypt",
         [](RpcCall& c) -> Out { return sealedTrip(c.core().tripPartReencrypt(c.session(), c.at<TripPartRowIn>(1))); }},
    };
}

// clang-format on

}  // namespace

const std::vector<RpcProcedure>& rpcProcedures() {
    static const std::vector<RpcProcedure> table = makeTable();
    return table;
}

HostResult<Json> dispatchRpc(RpcHost& host, const std::string& method, const std::vector<Json>& args) {
    const RpcProcedure* proc = nullptr;
    for (const auto& p : rpcProcedures()) {
        if (p.method == method) {
            proc = &p;
            break;
        }
    }
    if (!proc) return std::unexpected(PlatformError("E_UNSUPPORTED", "método"));
    RpcCall call(host, args);
    try {
        for (const RpcArg& a : proc->args) {
            if (auto read = readArg(call, a); !read) return std::unexpected(read.error());
        }
        return proc->run(call);
    } catch (const PlatformError& e) {
        return std::unexpected(e);
    }
}

}  // namespace tolvek
