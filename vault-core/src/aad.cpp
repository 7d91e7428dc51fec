/*
 * Maps each `Aad` kind to its envelope type byte and domain through a table indexed by the
 * variant's alternative index. It also turns an `Aad` into associated-data bytes: a canonical
 * message opened under the kind's domain, then the envelope version and type bytes, then the
 * kind's fields written by a visitor in a fixed order. The envelope type passed to `encode` is
 * written as given and is not compared with the kind's own type.
 */
#include "vault-core/src/aad.hpp"

#include "vault-core/src/canon/encoder.hpp"

namespace vault_core {
namespace {

struct KindInfo {
    std::uint8_t envelope_type;
    std::string_view domain;
};

// Indexed by `Aad::Kind`.
constexpr KindInfo kKinds[] = {
    {1, kDomainAadDocumentHeader}, {2, kDomainAadDocumentBlob}, {3, kDomainAadDekWrap},
    {6, kDomainAadCcRecoveryWrap}, {7, kDomainAadPrivateBundle}, {8, kDomainAadProfile},
    {9, kDomainAadExportManifest}, {17, kDomainAadLocalState},  {20, kDomainAadTripPart},
};
// Only the table's length is tied to the variant. Its order must match the alternatives' order;
// for example, `Profile` at index 5 must map to type 8 and the profile domain.
static_assert(std::size(kKinds) == std::variant_size_v<Aad::Value>);

// The field order written here is part of the bound bytes. Changing it makes every existing
// envelope of that kind fail to open.
struct FieldWriter {
    canon::Encoder& e;
    void operator()(const Aad::DocumentHeader& v) const {
        e.uuid(v.document_id).uuid(v.persona_id).u32(v.dek_version).u32(v.header_version);
    }
    void operator()(const Aad::DocumentBlob& v) const { e.uuid(v.document_id).uuid(v.blob_id).u32(v.dek_version); }
    void operator()(const Aad::DekWrap& v) const {
        e.uuid(v.document_id).uuid(v.persona_id).u32(v.cp_version).u32(v.dek_version);
    }
    void operator()(const Aad::CcRecoveryWrap& v) const { e.uuid(v.user_id).u32(v.cr_version); }
    void operator()(const Aad::PrivateBundle& v) const { e.uuid(v.user_id).u32(v.bundle_version); }
    void operator()(const Aad::Profile& v) const {
        e.uuid(v.persona_id).u32(v.cp_version).u32(v.profile_version);
    }
    void operator()(const Aad::ExportManifest& v) const {
        e.uuid(v.first_id).uuid(v.second_id).u32(v.first_number).u32(v.second_number);
    }
    void operator()(const Aad::LocalState& v) const { e.uuid(v.user_id).uuid(v.device_id).u8(v.kind); }
    void operator()(const Aad::TripPart& v) const {
        e.uuid(v.trip_part_id).uuid(v.persona_id).u32(v.dek_version).u32(v.part_version);
    }
};

}  // namespace

// Looks the kind up by `value_.index()`, which equals `Kind`'s numbering.
std::uint8_t Aad::envelope_type() const { return kKinds[value_.index()].envelope_type; }

std::string_view Aad::domain() const { return kKinds[value_.index()].domain; }

Result<std::vector<std::uint8_t>> Aad::encode(std::uint8_t envelope_version, std::uint8_t envelope_type) const {
    auto e = canon::Encoder::message_v1(domain());
    e.u8(envelope_version).u8(envelope_type);
    std::visit(FieldWriter{e}, value_);
    return e.finish();
}

}  // namespace vault_core
