#pragma once
// The associated data of an AEAD envelope: one kind per AEAD envelope type,
// each carrying the context the ciphertext is bound to (document, persona,
// user, device, versions). Opening with any other context fails to
// authenticate. An `Aad` borrows its identifiers; the caller keeps them alive.

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

namespace vault_core {

class Aad {
public:
    enum class Kind : std::uint8_t {
        DocumentHeader = 0,
        DocumentBlob = 1,
        DekWrap = 2,
        CcRecoveryWrap = 3,
        PrivateBundle = 4,
        Profile = 5,
        ExportManifest = 6,
        LocalState = 7,
        TripPart = 8,
    };

    struct DocumentHeader {
        IdView document_id;
        IdView persona_id;
        std::uint32_t dek_version;
        std::uint32_t header_version;
    };
    struct DocumentBlob {
        IdView document_id;
        IdView blob_id;
        std::uint32_t dek_version;
    };
    // Also wraps a trip part's DEK, with the trip part's id as `document_id`.
    struct DekWrap {
        IdView document_id;
        IdView persona_id;
        std::uint32_t cp_version;
        std::uint32_t dek_version;
    };
    struct CcRecoveryWrap {
        IdView user_id;
        std::uint32_t cr_version;
    };
    struct PrivateBundle {
        IdView user_id;
        std::uint32_t bundle_version;
    };
    struct Profile {
        IdView persona_id;
        std::uint32_t cp_version;
        std::uint32_t profile_version;
    };
    // Nothing builds export manifests yet; only the layout is fixed.
    struct ExportManifest {
        IdView first_id;
        IdView second_id;
        std::uint32_t first_number;
        std::uint32_t second_number;
    };
    // `kind`: 1 peer pins, 5 pending invitations, 6 watermarks, 8 pending
    // persona grants.
    struct LocalState {
        IdView user_id;
        IdView device_id;
        std::uint8_t kind;
    };
    struct TripPart {
        IdView trip_part_id;
        IdView persona_id;
        std::uint32_t dek_version;
        std::uint32_t part_version;
    };

    using Value = std::variant<DocumentHeader, DocumentBlob, DekWrap, CcRecoveryWrap, PrivateBundle, Profile,
                               ExportManifest, LocalState, TripPart>;

    // Implicit, so that `envelope::aead::seal(key, pt, Aad::DocumentBlob{...})` reads
    // as what it is.
    template <typename T>
        requires std::is_constructible_v<Value, T>
    Aad(T value) : value_(value) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The envelope type this kind is used with.
    std::uint8_t envelope_type() const;
    std::string_view domain() const;
    const Value& value() const { return value_; }

    // The associated-data bytes: the kind's domain, message version 1, the
    // envelope version and type bytes, then the fields in order.
    Result<std::vector<std::uint8_t>> encode(std::uint8_t envelope_version, std::uint8_t envelope_type) const;

private:
    Value value_;
};

// Associated-data domains.
inline constexpr std::string_view kDomainAadDocumentHeader = "tk1/aad/document-header";
inline constexpr std::string_view kDomainAadDocumentBlob = "tk1/aad/document-blob";
inline constexpr std::string_view kDomainAadDekWrap = "tk1/aad/dek-wrap";
inline constexpr std::string_view kDomainAadCcRecoveryWrap = "tk1/aad/cc-recovery-wrap";
inline constexpr std::string_view kDomainAadPrivateBundle = "tk1/aad/private-bundle";
inline constexpr std::string_view kDomainAadProfile = "tk1/aad/profile";
inline constexpr std::string_view kDomainAadExportManifest = "tk1/aad/export-manifest";
inline constexpr std::string_view kDomainAadLocalState = "tk1/aad/local-state";
inline constexpr std::string_view kDomainAadTripPart = "tk1/aad/trip-part";

}  // namespace vault_core
