#pragma once
// JSON arguments of the web application's calls and the JSON form of the
// interface records: `Dict`, a typed reader that fails with "E_ARG" and the
// offending key, base64, the enum names and the record builders. Keys are
// written in a fixed order; values live in wiped memory (`Json`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TolvekHelper/bridge/platform_error.hpp"
#include "TolvekHelper/bridge/records.hpp"
#include "TolvekHelper/http/json.hpp"

namespace tolvek {

template <typename T>
using PResult = HostResult<T>;
using PStatus = HostStatus;

// "E_ARG" with the given detail.
PlatformError argError(std::string_view detail);

// Standard base64, padded, no line breaks.
std::string b64(std::span<const std::uint8_t> bytes);
// Strict reading: the standard alphabet only, padded to a multiple of four;
// white space or missing padding is refused.
std::optional<Bytes> fromB64(std::string_view text);

// A u64 on its way out passes through a 64-bit float, as the web application
// reads every number that way: 2^53 + 1 is written as 2^53. Written as an
// integer while it fits one.
Json u64Json(std::uint64_t value);

// The deepest nesting of arrays and objects a request body may have. No web
// page sends more, and it keeps every copy, comparison and dump of the values
// read shallow: each of those recurses once per level.
inline constexpr std::size_t jsonMaxDepth = 64;

// How much a request body may make once read: at most one value or member
// name for every `jsonBytesPerItem` bytes of its text (and `jsonFreeItems`
// whatever its length), and at most `jsonMaxMembers` members in one object.
// The web application spends twenty bytes and more on each (ids, base64,
// numbers under their names; a persona's rotation lists each of its
// documents in about 200 bytes for 9), so only text made to swell is
// refused: 4 MiB of `[{},{},...]` would be 78 MiB once built. Within these
// bounds the built values take at most `jsonParsedPerByte` bytes for each
// byte of text (measured: empty strings eight bytes apart, 11). An object is
// a record of a few named fields, and each member read is compared with
// those before it.
inline constexpr std::size_t jsonBytesPerItem = 8;
inline constexpr std::size_t jsonFreeItems = 256;
inline constexpr std::size_t jsonMaxMembers = 256;
inline constexpr std::size_t jsonParsedPerByte = 12;

// A request body read as JSON. Throws, as for text that is not JSON, when it
// nests deeper than `jsonMaxDepth` or holds more values, member names or
// members than the bounds above; all are counted before any value is built.
Json parseRequestJson(std::span<const std::uint8_t> bytes);

// Typed access to one JSON object of call arguments. Every getter fails with
// "E_ARG" and its key as the detail, both for an absent key and a value of the
// wrong kind; make() and dict() fail with the detail "map".
class Dict {
public:
    static PResult<Dict> make(const Json* value);
    static PResult<Dict> make(const Json& value) { return make(&value); }
    // Takes the value over instead of copying it.
    static PResult<Dict> make(Json&& value);

    PResult<Dict> dict(std::string_view key) const;
    PResult<std::string> string(std::string_view key) const;
    PResult<Bytes> bytes(std::string_view key) const;
    PResult<std::vector<Json>> list(std::string_view key) const;
    PResult<bool> boolean(std::string_view key) const;  // `bool` in the wire names
    PResult<std::uint8_t> u8(std::string_view key) const;
    PResult<std::uint32_t> u32(std::string_view key) const;
    PResult<std::uint64_t> u64(std::string_view key) const;

    // The value under the key, or nothing when absent.
    const Json* find(std::string_view key) const;
    const Json& raw() const { return raw_; }

private:
    explicit Dict(Json raw) : raw_(std::move(raw)) {}
    PResult<double> num(std::string_view key) const;
    PResult<std::uint64_t> integer(std::string_view key, double max) const;

    Json raw_;
};

// Assigns `field` from a fallible read, or returns its error from the
// enclosing function.
#define TOLVEK_TRY_SET(field, expr)                  \
    do {                                             \
        auto v_ = (expr);                            \
        if (!v_) return std::unexpected(v_.error()); \
        field = std::move(*v_);                      \
    } while (0)

// ---- enum names -----------------------------------------------------------

PResult<RoleOut> roleOf(std::string_view name);  // else "E_ARG" "role"
std::string roleName(RoleOut role);
std::string kindName(ProfileKindOut kind);

// ---- JSON to record -------------------------------------------------------

PResult<DocumentRowIn> docRow(const Dict& d);
PResult<TripPartRowIn> tripRow(const Dict& d);
PResult<PublicKeysRow> keysRow(const Dict& d);
PResult<std::vector<RotationRow>> rotationList(const std::vector<Json>& items);
PResult<GrantRow> grantRow(const Dict& d);
PResult<PersonaRotationIn> personaRotationIn(const Dict& d);
// One call argument (nullptr when absent): an array of {"blobId",
// "plaintextPath"}; anything else fails "blobs".
PResult<std::vector<BlobInput>> blobInputs(const Json* value);

// ---- record to JSON -------------------------------------------------------

Json docBlobs(const std::vector<DocBlob>& blobs);
Json grantMap(const GrantRow& g);
Json preparedDoc(const DocumentPrepared& p);
Json updatedDoc(const DocumentUpdatePrepared& u);
Json sealedTrip(const SealedTripPart& t);
Json emergencyGrantMap(const EmergencyGrantOut& g);
// The prepared handle is written as a decimal string.
Json personaRotationOut(const PersonaRotationPrepared& r);
// An open session as the web application holds it, under its token.
Json sessionJson(const Json& token, const SessionOpened& s);

}  // namespace tolvek
