/*
 * Builds persona content through the real platform and core rules: share_persona runs the full
 * grant, accept and commit between two devices, while seal_document and open_document work on a
 * core session reached through the device's registry. Failures stop the test by throwing, through
 * must for platform results and sealed_ok for core results, so the helpers return plain values.
 */
#include "vault-platform/tests/support/persona_content.hpp"

#include <stdexcept>

#include "vault-core/src/document/blobs.hpp"
#include "vault-core/src/document/sealer.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"

namespace vault_test {

using vault_platform::Bytes;
using vault_platform::PResult;

// The name and persona id are spliced in as is, without escaping, so each must already be valid
// inside a JSON string.
std::string trip_part_json(std::string_view persona_id, std::string_view name) {
    return R"({"schema_version":1,"trip_id":"0f0e0d0c-0b0a-4908-8706-050403020100","name":")" + std::string(name) +
           R"(","countries":["PT"],"scope":"international","depart_on":"2024-07-01","return_on":"2024-07-15",)"
           R"("travelers":[")" +
           std::string(persona_id) +
           R"("],"checks":["passport"],"passport_valid_months":6,)"
           R"("created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-02T10:00:00Z"})";
}

// The grant is made for the receiver's public keys and accepted against the granter's; accepting
// only prepares, and the receiver holds the key after prepared_commit.
vault_platform::GrantRow share_persona(const Holder& from, const Holder& to,
                                       const vault_platform::PersonaPrepared& persona, vault_platform::RoleOut role,
                                       std::uint64_t now) {
    auto grant = must(from.device.platform->grant_create(from.session, persona.persona_id,
                                                         keys_row(to.account.identity.record), {}, role, now));
    const vault_platform::PersonaRowIn row{persona.persona_id, persona.family_id, persona.cp_version,
                                           persona.profile_version, persona.profile_ct};
    auto accepted = must(to.device.platform->grant_prepare_accept(to.session, grant, row,
                                                                  keys_row(from.account.identity.record), {}, now));
    must(to.device.platform->prepared_commit(to.session, accepted.prepared));
    return grant;
}

namespace {

// A view over the string's own bytes that owns nothing, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Unwraps a core result, or throws with its error code so the test stops.
template <class T>
T sealed_ok(vault_core::Result<T> r) {
    if (!r) throw std::runtime_error("document not sealed: " + std::string(r.error().code()));
    return std::move(*r);
}

}  // namespace

// Example: seed 5 gives document id make_id(5), blob id make_id(6) and 69 plaintext bytes of value
// 5 whose first three are replaced; seed 255 wraps the blob id to make_id(0).
TestDocument seal_document(VaultDevice& device, vault_platform::Handle session, const Id& persona_id,
                           std::uint8_t seed) {
    TestDocument doc;
    doc.row.document_id = make_id(seed);
    doc.blob_id = make_id(static_cast<std::uint8_t>(seed + 1));
    doc.plaintext = Bytes(64 + seed, seed);
    doc.plaintext[0] = 0xFF;  // the start of a JPEG file
    doc.plaintext[1] = 0xD8;
    doc.plaintext[2] = 0xFF;
    // The header declares the real plaintext length as the blob's size and names the same blob id
    // that is sealed below.
    const std::string header = R"({"schema_version":1,"type":"passport","title":"Pasaporte","fields":{},)"
                               R"("reminders":[30],"blobs":[{"blob_id":")" +
                               vault_core::document::blob_id_text(doc.blob_id) +
                               R"(","content_type":"image/jpeg","size":)" + std::to_string(doc.plaintext.size()) +
                               R"(}],"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z"})";
    // The sealer needs the core session, reachable only inside the registry read; the lambda fills
    // doc by reference and returns true only so must has a result to check.
    must(device.registry().read(session, [&](const vault_core::CoreSession& s) -> PResult<bool> {
        auto sealer = sealed_ok(
            vault_core::document::DocumentSealer::create(s, persona_id, doc.row.document_id, bytes_of(header)));
        // Exactly one blob is sealed before finish, matching the one blob the header lists; finish
        // takes the sealer by move.
        doc.blob_envelope = sealed_ok(sealer.seal_next(doc.plaintext));
        auto sealed = sealed_ok(std::move(sealer).finish());
        doc.row.persona_id = persona_id;
        doc.row.cp_version = sealed.cp_version;
        // A newly sealed document starts with dek_version 1.
        doc.row.dek_version = 1;
        doc.row.header_version = sealed.header_version;
        doc.row.dek_wrap = sealed.dek_wrap;
        doc.row.header_ct = sealed.header_ct;
        doc.row.blobs = sealed.blobs;
        return true;
    }));
    return doc;
}

// Opens the one blob with the stored row and envelope; a core error becomes a PlatformError, and
// the plaintext is copied out while opened is still alive.
PResult<Bytes> open_document(VaultDevice& device, vault_platform::Handle session, const TestDocument& doc) {
    return device.registry().read(session, [&](const vault_core::CoreSession& s) -> PResult<Bytes> {
        auto opened = vault_core::document::open_blob(s, doc.row, doc.blob_id, doc.blob_envelope);
        if (!opened) return std::unexpected(vault_platform::PlatformError::from(opened.error()));
        const auto plain = opened->plaintext.span();
        return Bytes(plain.begin(), plain.end());
    });
}

}  // namespace vault_test
