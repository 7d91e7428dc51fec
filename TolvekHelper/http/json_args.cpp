#include "TolvekHelper/http/json_args.hpp"

#include <sodium.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace tolvek {

PlatformError argError(std::string_view detail) { return PlatformError("E_ARG", std::string(detail)); }

namespace {

std::unexpected<PlatformError> argFail(std::string_view detail) { return std::unexpected(argError(detail)); }

}  // namespace

std::string b64(std::span<const std::uint8_t> bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::optional<Bytes> fromB64(std::string_view text) {
    if (text.empty()) return Bytes{};
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters to ignore: white space anywhere refuses the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

Json u64Json(std::uint64_t value) {
    double d = static_cast<double>(value);
    // The largest u64 rounds up to 2^64, which no u64 holds.
    if (d >= 18446744073709551616.0) return Json(d);
    return Json(static_cast<std::uint64_t>(d));
}

// ---- request bodies -------------------------------------------------------

namespace {

// Whether a body stays within the nesting and size bounds, judged from its
// brackets and separators outside strings before any value is built. For
// text that is JSON the bracket nesting is its depth, every value and member
// name but the first follows a "[", "{", "," or ":", so their count is at
// most one more than those marks (an empty "[]" or "{}" counts one too many,
// never too few), and an object has as many members as ":" directly inside
// it. For text that is not, the parser stops at the first fault, and up to
// there the same holds, so nothing deeper or larger than counted is ever
// built.
bool withinBounds(std::span<const std::uint8_t> bytes) {
    const std::size_t maxItems = jsonFreeItems + bytes.size() / jsonBytesPerItem;
    // Members so far of each open object (an array's entry is unused).
    std::array<std::size_t, jsonMaxDepth + 1> members{};
    std::array<bool, jsonMaxDepth + 1> isObject{};
    std::size_t depth = 0, items = 1;
    bool inString = false, escaped = false;
    for (std::uint8_t c : bytes) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > jsonMaxDepth || ++items > maxItems) return false;
            members[depth] = 0;
            isObject[depth] = c == '{';
        } else if (c == ',') {
            if (++items > maxItems) return false;
        } else if (c == ':') {
            if (++items > maxItems || (isObject[depth] && ++members[depth] > jsonMaxMembers)) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

Json parseRequestJson(std::span<const std::uint8_t> bytes) {
    if (!withinBounds(bytes)) throw std::runtime_error("JSON too deep or too large once read");
    return Json::parse(bytes.begin(), bytes.end());
}

// ---- Dict -----------------------------------------------------------------

PResult<Dict> Dict::make(const Json* value) {
    if (!value || !value->is_object()) return argFail("map");
    return Dict(*value);
}

PResult<Dict> Dict::make(Json&& value) {
    if (!value.is_object()) return argFail("map");
    return Dict(std::move(value));
}

const Json* Dict::find(std::string_view key) const {
    auto it = raw_.find(key);
    return it == raw_.end() ? nullptr : &*it;
}

PResult<Dict> Dict::dict(std::string_view key) const { return make(find(key)); }

PResult<std::string> Dict::string(std::string_view key) const {
    const Json* v = find(key);
    if (!v || !v->is_string()) return argFail(key);
    return v->get<std::string>();
}

PResult<Bytes> Dict::bytes(std::string_view key) const {
    const Json* v = find(key);
    if (!v || !v->is_string()) return argFail(key);
    auto decoded = fromB64(v->get_ref<const Json::string_t&>());
    if (!decoded) return argFail(key);
    return std::move(*decoded);
}

PResult<std::vector<Json>> Dict::list(std::string_view key) const {
    const Json* v = find(key);
    if (!v || !v->is_array()) return argFail(key);
    return v->get<std::vector<Json>>();
}

PResult<bool> Dict::boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v || !v->is_boolean()) return argFail(key);
    return v->get<bool>();
}

PResult<double> Dict::num(std::string_view key) const {
    const Json* v = find(key);
    if (!v || !v->is_number()) return argFail(key);
    return v->get<double>();
}

// Every integer is read as a 64-bit float first, as the web application
// wrote it: beyond 2^53 it arrives rounded.
PResult<std::uint64_t> Dict::integer(std::string_view key, double limit) const {
    auto d = num(key);
    if (!d) return std::unexpected(d.error());
    double x = *d;
    if (!std::isfinite(x) || x < 0 || std::trunc(x) != x || x >= limit) return argFail(key);
    return static_cast<std::uint64_t>(x);
}

PResult<std::uint8_t> Dict::u8(std::string_view key) const {
    auto v = integer(key, 256.0);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint8_t>(*v);
}

PResult<std::uint32_t> Dict::u32(std::string_view key) const {
    auto v = integer(key, 4294967296.0);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
}

PResult<std::uint64_t> Dict::u64(std::string_view key) const { return integer(key, 18446744073709551616.0); }

// ---- enum names -----------------------------------------------------------

PResult<RoleOut> roleOf(std::string_view name) {
    if (name == "Owner") return RoleOut::owner;
    if (name == "Manager") return RoleOut::manager;
    if (name == "Viewer") return RoleOut::viewer;
    return argFail("role");
}

std::string roleName(RoleOut role) {
    switch (role) {
    case RoleOut::owner: return "Owner";
    case RoleOut::manager: return "Manager";
    case RoleOut::viewer: return "Viewer";
    }
    return "Viewer";  // unreachable: every case is named above
}

std::string kindName(ProfileKindOut kind) {
    switch (kind) {
    case ProfileKindOut::selfProfile: return "SelfProfile";
    case ProfileKindOut::dependent: return "Dependent";
    case ProfileKindOut::managedAdult: return "ManagedAdult";
    case ProfileKindOut::connected: return "Connected";
    }
    return "Connected";  // unreachable: every case is named above
}

// ---- JSON to record -------------------------------------------------------

PResult<DocumentRowIn> docRow(const Dict& d) {
    DocumentRowIn r;
    // "blobs" first: a row without it fails before any other key is read.
    const Json* blobs = d.find("blobs");
    if (!blobs || !blobs->is_array()) return argFail("blobs");
    for (const Json& item : *blobs) {
        auto b = Dict::make(item);
        if (!b) return std::unexpected(b.error());
        DocBlob blob;
        TOLVEK_TRY_SET(blob.blobId, b->string("blobId"));
        TOLVEK_TRY_SET(blob.size, b->u64("size"));
        r.blobs.push_back(std::move(blob));
    }
    TOLVEK_TRY_SET(r.documentId, d.string("documentId"));
    TOLVEK_TRY_SET(r.personaId, d.string("personaId"));
    TOLVEK_TRY_SET(r.cpVersion, d.u32("cpVersion"));
    TOLVEK_TRY_SET(r.dekVersion, d.u32("dekVersion"));
    TOLVEK_TRY_SET(r.headerVersion, d.u32("headerVersion"));
    TOLVEK_TRY_SET(r.dekWrap, d.bytes("dekWrapCt"));
    TOLVEK_TRY_SET(r.headerCt, d.bytes("headerCt"));
    return r;
}

PResult<TripPartRowIn> tripRow(const Dict& d) {
    TripPartRowIn r;
    TOLVEK_TRY_SET(r.tripPartId, d.string("tripPartId"));
    TOLVEK_TRY_SET(r.personaId, d.string("personaId"));
    TOLVEK_TRY_SET(r.cpVersion, d.u32("cpVersion"));
    TOLVEK_TRY_SET(r.dekVersion, d.u32("dekVersion"));
    TOLVEK_TRY_SET(r.partVersion, d.u32("partVersion"));
    TOLVEK_TRY_SET(r.dekWrap, d.bytes("dekWrapCt"));
    TOLVEK_TRY_SET(r.partCt, d.bytes("partCt"));
    return r;
}

PResult<PublicKeysRow> keysRow(const Dict& d) {
    PublicKeysRow r;
    TOLVEK_TRY_SET(r.userId, d.string("userId"));
    TOLVEK_TRY_SET(r.bundleVersion, d.u32("bundleVersion"));
    TOLVEK_TRY_SET(r.ikPub, d.bytes("ikPub"));
    TOLVEK_TRY_SET(r.skPub, d.bytes("skPub"));
    TOLVEK_TRY_SET(r.keysCreatedAt, d.u64("keysCreatedAt"));
    TOLVEK_TRY_SET(r.keysSig, d.bytes("keysSig"));
    TOLVEK_TRY_SET(r.formatVersion, d.u8("formatVersion"));
    TOLVEK_TRY_SET(r.paramsVersion, d.u8("paramsVersion"));
    return r;
}

PResult<std::vector<RotationRow>> rotationList(const std::vector<Json>& items) {
    std::vector<RotationRow> out;
    out.reserve(items.size());
    for (const Json& item : items) {
        auto d = Dict::make(item);
        if (!d) return std::unexpected(d.error());
        RotationRow r;
        auto reason = d->string("reason");
        if (!reason) return std::unexpected(reason.error());
        if (*reason == "Routine") {
            r.reason = RotationReasonOut::routine;
        } else if (*reason == "Compromise") {
            r.reason = RotationReasonOut::compromise;
        } else {
            return argFail("reason");
        }
        TOLVEK_TRY_SET(r.userId, d->string("userId"));
        TOLVEK_TRY_SET(r.oldBundleVersion, d->u32("oldBundleVersion"));
        TOLVEK_TRY_SET(r.newBundleVersion, d->u32("newBundleVersion"));
        TOLVEK_TRY_SET(r.oldIkPub, d->bytes("oldIkPub"));
        TOLVEK_TRY_SET(r.oldSkPub, d->bytes("oldSkPub"));
        TOLVEK_TRY_SET(r.newIkPub, d->bytes("newIkPub"));
        TOLVEK_TRY_SET(r.newSkPub, d->bytes("newSkPub"));
        TOLVEK_TRY_SET(r.rotatedAt, d->u64("rotatedAt"));
        TOLVEK_TRY_SET(r.sigOld, d->bytes("oldSig"));
        TOLVEK_TRY_SET(r.sigNew, d->bytes("newSig"));
        out.push_back(std::move(r));
    }
    return out;
}

PResult<GrantRow> grantRow(const Dict& d) {
    GrantRow r;
    auto role = d.string("role");
    if (!role) return std::unexpected(role.error());
    TOLVEK_TRY_SET(r.role, roleOf(*role));
    TOLVEK_TRY_SET(r.familyId, d.string("familyId"));
    TOLVEK_TRY_SET(r.personaId, d.string("personaId"));
    TOLVEK_TRY_SET(r.granterUserId, d.string("granterUserId"));
    TOLVEK_TRY_SET(r.granteeUserId, d.string("granteeUserId"));
    TOLVEK_TRY_SET(r.granteeIkPub, d.bytes("granteeIkPub"));
    TOLVEK_TRY_SET(r.granteeSkPub, d.bytes("granteeSkPub"));
    TOLVEK_TRY_SET(r.cpVersion, d.u32("cpVersion"));
    TOLVEK_TRY_SET(r.grantedAt, d.u64("grantedAt"));
    TOLVEK_TRY_SET(r.cpGrant, d.bytes("cpGrantEnvelope"));
    TOLVEK_TRY_SET(r.sig, d.bytes("grantSig"));
    return r;
}

namespace {

// The items of an array under `key`, each an object (else "map").
PResult<std::vector<Dict>> objectList(const Dict& d, std::string_view key) {
    auto items = d.list(key);
    if (!items) return std::unexpected(items.error());
    std::vector<Dict> out;
    out.reserve(items->size());
    for (const Json& item : *items) {
        auto o = Dict::make(item);
        if (!o) return std::unexpected(o.error());
        out.push_back(std::move(*o));
    }
    return out;
}

PResult<RoleOut> roleAt(const Dict& d) {
    auto name = d.string("role");
    if (!name) return std::unexpected(name.error());
    return roleOf(*name);
}

// "rotations" is optional: absent or not an array reads as no rotations.
PResult<std::vector<RotationRow>> optionalRotations(const Dict& d) {
    const Json* v = d.find("rotations");
    if (!v || !v->is_array()) return std::vector<RotationRow>{};
    return rotationList(v->get<std::vector<Json>>());
}

PResult<KeepGrantIn> keepGrant(const Dict& d) {
    KeepGrantIn k;
    if (const Json* keys = d.find("keys"); keys && !keys->is_null()) {
        auto kd = Dict::make(keys);
        if (!kd) return std::unexpected(kd.error());
        TOLVEK_TRY_SET(k.keys, keysRow(*kd));
    }
    TOLVEK_TRY_SET(k.granteeUserId, d.string("granteeUserId"));
    TOLVEK_TRY_SET(k.role, roleAt(d));
    TOLVEK_TRY_SET(k.rotations, optionalRotations(d));
    return k;
}

template <typename Item>
PResult<Item> rotatedWrap(const Dict& d, std::string_view idKey) {
    Item r;
    std::string id;
    TOLVEK_TRY_SET(id, d.string(idKey));
    if constexpr (std::is_same_v<Item, RotDocIn>) {
        r.documentId = std::move(id);
    } else {
        r.tripPartId = std::move(id);
    }
    TOLVEK_TRY_SET(r.dekVersion, d.u32("dekVersion"));
    TOLVEK_TRY_SET(r.cpVersion, d.u32("cpVersion"));
    TOLVEK_TRY_SET(r.dekWrap, d.bytes("dekWrapCt"));
    return r;
}

PResult<RotEmergencyIn> emergencyRegrant(const Dict& d) {
    RotEmergencyIn e;
    TOLVEK_TRY_SET(e.contactId, d.string("contactId"));
    TOLVEK_TRY_SET(e.granteeUserId, d.string("granteeUserId"));
    TOLVEK_TRY_SET(e.role, roleAt(d));
    TOLVEK_TRY_SET(e.cpVersion, d.u32("cpVersion"));
    auto keys = d.dict("keys");
    if (!keys) return std::unexpected(keys.error());
    TOLVEK_TRY_SET(e.keys, keysRow(*keys));
    TOLVEK_TRY_SET(e.rotations, optionalRotations(d));
    return e;
}

// Reads every object of the array under `key` with `read`.
template <typename T, typename Read>
PResult<std::vector<T>> readEach(const Dict& d, std::string_view key, Read read) {
    auto items = objectList(d, key);
    if (!items) return std::unexpected(items.error());
    std::vector<T> out;
    out.reserve(items->size());
    for (const Dict& item : *items) {
        auto r = read(item);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

Json strings(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

}  // namespace

PResult<PersonaRotationIn> personaRotationIn(const Dict& d) {
    PersonaRotationIn r;
    TOLVEK_TRY_SET(r.keep, readEach<KeepGrantIn>(d, "keep", keepGrant));
    TOLVEK_TRY_SET(r.documents, readEach<RotDocIn>(d, "documents", [](const Dict& item) {
                       return rotatedWrap<RotDocIn>(item, "documentId");
                   }));
    TOLVEK_TRY_SET(r.tripParts, readEach<RotTripPartIn>(d, "tripParts", [](const Dict& item) {
                       return rotatedWrap<RotTripPartIn>(item, "tripPartId");
                   }));
    TOLVEK_TRY_SET(r.emergencyRegrants, readEach<RotEmergencyIn>(d, "emergencyRegrants", emergencyRegrant));
    auto revoked = d.list("revokedUserIds");
    if (!revoked) return std::unexpected(revoked.error());
    for (const Json& id : *revoked) {
        if (!id.is_string()) return argFail("revokedUserIds");
        r.revokedUserIds.push_back(id.get<std::string>());
    }
    TOLVEK_TRY_SET(r.personaId, d.string("personaId"));
    TOLVEK_TRY_SET(r.cpVersion, d.u32("cpVersion"));
    TOLVEK_TRY_SET(r.profileCt, d.bytes("profileCt"));
    TOLVEK_TRY_SET(r.profileVersion, d.u32("profileVersion"));
    TOLVEK_TRY_SET(r.hasOwner, d.boolean("hasOwner"));
    TOLVEK_TRY_SET(r.mode, d.string("mode"));
    TOLVEK_TRY_SET(r.now, d.u64("now"));
    return r;
}

PResult<std::vector<BlobInput>> blobInputs(const Json* value) {
    if (!value || !value->is_array()) return argFail("blobs");
    std::vector<BlobInput> out;
    out.reserve(value->size());
    for (const Json& item : *value) {
        auto d = Dict::make(item);
        if (!d) return std::unexpected(d.error());
        BlobInput b;
        TOLVEK_TRY_SET(b.blobId, d->string("blobId"));
        TOLVEK_TRY_SET(b.plaintextPath, d->string("plaintextPath"));
        out.push_back(std::move(b));
    }
    return out;
}

// ---- record to JSON -------------------------------------------------------

Json docBlobs(const std::vector<DocBlob>& blobs) {
    Json out = Json::array();
    for (const auto& b : blobs) {
        Json o = Json::object();
        o["blobId"] = b.blobId;
        o["size"] = u64Json(b.size);
        out.push_back(std::move(o));
    }
    return out;
}

Json grantMap(const GrantRow& g) {
    Json o = Json::object();
    o["familyId"] = g.familyId;
    o["personaId"] = g.personaId;
    o["granterUserId"] = g.granterUserId;
    o["granteeUserId"] = g.granteeUserId;
    o["granteeIkPub"] = b64(g.granteeIkPub);
    o["granteeSkPub"] = b64(g.granteeSkPub);
    o["role"] = roleName(g.role);
    o["cpVersion"] = g.cpVersion;
    o["grantedAt"] = u64Json(g.grantedAt);
    o["cpGrantEnvelope"] = b64(g.cpGrant);
    o["grantSig"] = b64(g.sig);
    return o;
}

Json preparedDoc(const DocumentPrepared& p) {
    Json o = Json::object();
    o["documentId"] = p.documentId;
    o["familyId"] = p.familyId;
    o["personaId"] = p.personaId;
    o["cpVersion"] = p.cpVersion;
    o["dekVersion"] = p.dekVersion;
    o["headerVersion"] = p.headerVersion;
    o["dekWrapCt"] = b64(p.dekWrap);
    o["headerCt"] = b64(p.headerCt);
    o["blobs"] = docBlobs(p.blobs);
    o["blobPaths"] = strings(p.blobPaths);
    return o;
}

Json updatedDoc(const DocumentUpdatePrepared& u) {
    Json o = Json::object();
    o["documentId"] = u.documentId;
    o["opId"] = u.opId;
    o["familyId"] = u.familyId;
    o["personaId"] = u.personaId;
    o["dekVersion"] = u.dekVersion;
    o["dekWrapCt"] = b64(u.dekWrap);
    o["headerVersion"] = u.headerVersion;
    o["rowVersion"] = u64Json(u.rowVersion);
    o["headerCt"] = b64(u.headerCt);
    o["blobs"] = docBlobs(u.blobs);
    o["uploadBlobIds"] = strings(u.uploadBlobIds);
    o["uploadPaths"] = strings(u.uploadPaths);
    return o;
}

Json sealedTrip(const SealedTripPart& t) {
    Json o = Json::object();
    o["dekWrapCt"] = b64(t.dekWrap);
    o["partCt"] = b64(t.partCt);
    o["cpVersion"] = t.cpVersion;
    o["dekVersion"] = t.dekVersion;
    o["partVersion"] = t.partVersion;
    return o;
}

Json emergencyGrantMap(const EmergencyGrantOut& g) {
    Json o = Json::object();
    o["personaId"] = g.personaId;
    o["granteeIkPub"] = b64(g.granteeIkPub);
    o["granteeSkPub"] = b64(g.granteeSkPub);
    o["cpVersion"] = g.cpVersion;
    o["grantedAt"] = u64Json(g.grantedAt);
    o["cpGrantEnvelope"] = b64(g.cpGrant);
    o["grantSig"] = b64(g.sig);
    return o;
}

Json personaRotationOut(const PersonaRotationPrepared& r) {
    Json o = Json::object();
    o["prepared"] = std::to_string(r.prepared);
    o["personaId"] = r.personaId;
    o["oldCpVersion"] = r.oldCpVersion;
    o["newCpVersion"] = r.newCpVersion;
    o["mode"] = r.mode;
    o["revokedUserIds"] = strings(r.revokedUserIds);
    Json wraps = Json::array();
    for (const auto& w : r.dekWraps) {
        Json x = Json::object();
        x["documentId"] = w.documentId;
        x["dekVersion"] = w.dekVersion;
        x["cpVersion"] = w.cpVersion;
        x["dekWrapCt"] = b64(w.dekWrap);
        wraps.push_back(std::move(x));
    }
    o["dekWraps"] = std::move(wraps);
    o["profileCt"] = b64(r.profileCt);
    o["profileVersion"] = r.profileVersion;
    Json grants = Json::array();
    for (const auto& g : r.grants) grants.push_back(grantMap(g));
    o["grants"] = std::move(grants);
    o["rotationSig"] = b64(r.rotationSig);
    o["grantSetHash"] = b64(r.grantSetHash);
    o["rotatedAt"] = u64Json(r.rotatedAt);
    o["setRekeyPending"] = r.setRekeyPending;
    Json regrants = Json::array();
    for (const auto& e : r.emergencyRegrants) {
        Json x = Json::object();
        x["contactId"] = e.contactId;
        x["granteeIkPub"] = b64(e.granteeIkPub);
        x["granteeSkPub"] = b64(e.granteeSkPub);
        x["grantedAt"] = u64Json(e.grantedAt);
        x["cpGrantEnvelope"] = b64(e.cpGrant);
        x["grantSig"] = b64(e.sig);
        regrants.push_back(std::move(x));
    }
    o["emergencyRegrants"] = std::move(regrants);
    return o;
}

Json sessionJson(const Json& token, const SessionOpened& s) {
    Json o = Json::object();
    o["session"] = token;
    o["userId"] = s.userId;
    o["deviceId"] = s.deviceId;
    o["bundleVersion"] = s.bundleVersion;
    o["crVersion"] = s.crVersion;
    return o;
}

}  // namespace tolvek
