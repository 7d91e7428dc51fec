#include "TolvekHelper/http/json_args.hpp"

#include <sodium.h>

#include <cmath>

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

// ---- Dict -----------------------------------------------------------------

PResult<Dict> Dict::make(const Json* value) {
    if (!value || !value->is_object()) return argFail("map");
    return Dict(*value);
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
    auto decoded = fromB64(v->get_ref<const std::string&>());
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

}  // namespace tolvek
