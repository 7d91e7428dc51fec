#include "TolvekHelper/http/json_args.hpp"

#include <sodium.h>

#include <cmath>

namespace tolvek {

namespace vp = vault_platform;

PlatformError argError(std::string_view detail) { return PlatformError("E_ARG", detail); }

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

PResult<vp::RoleOut> roleOf(std::string_view name) {
    if (name == "Owner") return vp::RoleOut::Owner;
    if (name == "Manager") return vp::RoleOut::Manager;
    if (name == "Viewer") return vp::RoleOut::Viewer;
    return argFail("role");
}

std::string roleName(vp::RoleOut role) {
    switch (role) {
    case vp::RoleOut::Owner: return "Owner";
    case vp::RoleOut::Manager: return "Manager";
    case vp::RoleOut::Viewer: return "Viewer";
    }
    return "Viewer";  // unreachable: every case is named above
}

std::string kindName(vp::ProfileKindOut kind) {
    switch (kind) {
    case vp::ProfileKindOut::SelfProfile: return "SelfProfile";
    case vp::ProfileKindOut::Dependent: return "Dependent";
    case vp::ProfileKindOut::ManagedAdult: return "ManagedAdult";
    case vp::ProfileKindOut::Connected: return "Connected";
    }
    return "Connected";  // unreachable: every case is named above
}

// ---- JSON to record -------------------------------------------------------

PResult<vp::DocumentRowIn> docRow(const Dict& d) {
    vp::DocumentRowIn r;
    // "blobs" first: a row without it fails before any other key is read.
    const Json* blobs = d.find("blobs");
    if (!blobs || !blobs->is_array()) return argFail("blobs");
    for (const Json& item : *blobs) {
        auto b = Dict::make(item);
        if (!b) return std::unexpected(b.error());
        vp::DocBlob blob;
        VAULT_TRY_SET(blob.blob_id, b->string("blobId"));
        VAULT_TRY_SET(blob.size, b->u64("size"));
        r.blobs.push_back(std::move(blob));
    }
    VAULT_TRY_SET(r.document_id, d.string("documentId"));
    VAULT_TRY_SET(r.persona_id, d.string("personaId"));
    VAULT_TRY_SET(r.cp_version, d.u32("cpVersion"));
    VAULT_TRY_SET(r.dek_version, d.u32("dekVersion"));
    VAULT_TRY_SET(r.header_version, d.u32("headerVersion"));
    VAULT_TRY_SET(r.dek_wrap, d.bytes("dekWrapCt"));
    VAULT_TRY_SET(r.header_ct, d.bytes("headerCt"));
    return r;
}

PResult<vp::PublicKeysRow> keysRow(const Dict& d) {
    vp::PublicKeysRow r;
    VAULT_TRY_SET(r.user_id, d.string("userId"));
    VAULT_TRY_SET(r.bundle_version, d.u32("bundleVersion"));
    VAULT_TRY_SET(r.ik_pub, d.bytes("ikPub"));
    VAULT_TRY_SET(r.sk_pub, d.bytes("skPub"));
    VAULT_TRY_SET(r.keys_created_at, d.u64("keysCreatedAt"));
    VAULT_TRY_SET(r.keys_sig, d.bytes("keysSig"));
    VAULT_TRY_SET(r.format_version, d.u8("formatVersion"));
    VAULT_TRY_SET(r.params_version, d.u8("paramsVersion"));
    return r;
}

PResult<std::vector<vp::RotationRow>> rotationList(const std::vector<Json>& items) {
    std::vector<vp::RotationRow> out;
    out.reserve(items.size());
    for (const Json& item : items) {
        auto d = Dict::make(item);
        if (!d) return std::unexpected(d.error());
        vp::RotationRow r;
        auto reason = d->string("reason");
        if (!reason) return std::unexpected(reason.error());
        if (*reason == "Routine") {
            r.reason = vp::RotationReasonOut::Routine;
        } else if (*reason == "Compromise") {
            r.reason = vp::RotationReasonOut::Compromise;
        } else {
            return argFail("reason");
        }
        VAULT_TRY_SET(r.user_id, d->string("userId"));
        VAULT_TRY_SET(r.old_bundle_version, d->u32("oldBundleVersion"));
        VAULT_TRY_SET(r.new_bundle_version, d->u32("newBundleVersion"));
        VAULT_TRY_SET(r.old_ik_pub, d->bytes("oldIkPub"));
        VAULT_TRY_SET(r.old_sk_pub, d->bytes("oldSkPub"));
        VAULT_TRY_SET(r.new_ik_pub, d->bytes("newIkPub"));
        VAULT_TRY_SET(r.new_sk_pub, d->bytes("newSkPub"));
        VAULT_TRY_SET(r.rotated_at, d->u64("rotatedAt"));
        VAULT_TRY_SET(r.sig_old, d->bytes("oldSig"));
        VAULT_TRY_SET(r.sig_new, d->bytes("newSig"));
        out.push_back(std::move(r));
    }
    return out;
}

PResult<vp::GrantRow> grantRow(const Dict& d) {
    vp::GrantRow r;
    auto role = d.string("role");
    if (!role) return std::unexpected(role.error());
    VAULT_TRY_SET(r.role, roleOf(*role));
    VAULT_TRY_SET(r.family_id, d.string("familyId"));
    VAULT_TRY_SET(r.persona_id, d.string("personaId"));
    VAULT_TRY_SET(r.granter_user_id, d.string("granterUserId"));
    VAULT_TRY_SET(r.grantee_user_id, d.string("granteeUserId"));
    VAULT_TRY_SET(r.grantee_ik_pub, d.bytes("granteeIkPub"));
    VAULT_TRY_SET(r.grantee_sk_pub, d.bytes("granteeSkPub"));
    VAULT_TRY_SET(r.cp_version, d.u32("cpVersion"));
    VAULT_TRY_SET(r.granted_at, d.u64("grantedAt"));
    VAULT_TRY_SET(r.cp_grant, d.bytes("cpGrantEnvelope"));
    VAULT_TRY_SET(r.sig, d.bytes("grantSig"));
    return r;
}

// ---- record to JSON -------------------------------------------------------

Json docBlobs(const std::vector<vp::DocBlob>& blobs) {
    Json out = Json::array();
    for (const auto& b : blobs) {
        Json o = Json::object();
        o["blobId"] = b.blob_id;
        o["size"] = u64Json(b.size);
        out.push_back(std::move(o));
    }
    return out;
}

Json grantMap(const vp::GrantRow& g) {
    Json o = Json::object();
    o["familyId"] = g.family_id;
    o["personaId"] = g.persona_id;
    o["granterUserId"] = g.granter_user_id;
    o["granteeUserId"] = g.grantee_user_id;
    o["granteeIkPub"] = b64(g.grantee_ik_pub);
    o["granteeSkPub"] = b64(g.grantee_sk_pub);
    o["role"] = roleName(g.role);
    o["cpVersion"] = g.cp_version;
    o["grantedAt"] = u64Json(g.granted_at);
    o["cpGrantEnvelope"] = b64(g.cp_grant);
    o["grantSig"] = b64(g.sig);
    return o;
}

}  // namespace tolvek
