#pragma once
// Anti-rollback watermarks: per device, the highest version ever accepted
// for each versioned object (a persona's key and profile, a document's key
// wrap and header, a user's key bundle and recovery key). A version below
// its watermark is older data served again and is refused; a higher one
// raises the watermark only when the operation that saw it commits.
//
// On disk the map is the local-state envelope of kind 6 under K_local. Its
// payload is a u16 row count and 22-byte rows (id, object code, counter
// code, u32 watermark), ordered by the 18-byte sort key (object code,
// counter code, id): the counter orders before the id although each row
// starts with the id.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

namespace vault_core {

// The kind of object a counter belongs to. Wire codes are value + 1.
enum class WatermarkKind : std::uint8_t { Persona = 0, Document = 1, User = 2 };

// Which version of an object is counted. Each kind owns two counters; a
// counter's wire code is its place within its kind (1 or 2).
enum class Counter : std::uint8_t {
    CpVersion = 0,       // Persona: the persona key version
    ProfileVersion = 1,  // Persona
    DekVersion = 2,      // Document: the document key wrap version
    HeaderVersion = 3,   // Document
    BundleVersion = 4,   // User: the identity key bundle version
    CrVersion = 5,       // User: the recovery key version
};

std::uint8_t wire_code(WatermarkKind kind);
std::uint8_t wire_code(Counter counter);
// The kind that owns `counter`.
WatermarkKind counter_kind(Counter counter);

// A versioned object: its kind and its 16-byte id (persona, document or
// user id).
struct WatermarkObject {
    WatermarkKind kind;
    Id id;

    friend bool operator==(const WatermarkObject&, const WatermarkObject&) = default;
};

// A raise that an operation applies when it commits.
struct PreparedWatermarkUpdate {
    std::uint32_t value;
    WatermarkObject object;
    Counter counter;

    friend bool operator==(const PreparedWatermarkUpdate&, const PreparedWatermarkUpdate&) = default;
};

class Watermarks {
public:
    using SortKey = std::array<std::uint8_t, 18>;
    using CounterValue = std::pair<Counter, std::uint32_t>;

    // The local-state kind the sealed map is bound to.
    static constexpr std::uint8_t kLocalStateKind = 6;

    // Empty: the first version seen of every counter is trusted.
    Watermarks() = default;

    // The stored watermark; none when absent or when `counter` does not
    // belong to the object's kind.
    std::optional<std::uint32_t> get(const WatermarkObject& object, Counter counter) const;

    // A proposed version against the map: "E_ARG" for 0 or a counter of
    // another kind, "E_ROLLBACK" below the watermark, none when equal to it,
    // otherwise the update that would raise it. The map does not change.
    Result<std::optional<PreparedWatermarkUpdate>> check(const WatermarkObject& object, Counter counter,
                                                         std::uint32_t value) const;

    // `check` of each pair in order against the unchanged map; all updates,
    // or the first failure and none.
    Result<std::vector<PreparedWatermarkUpdate>> check_row(const WatermarkObject& object,
                                                           std::span<const CounterValue> pairs) const;

    // The watermark becomes the greater of the stored one and the update's
    // value; applying an update twice changes nothing. An update that
    // `check` could not have produced (value 0, counter of another kind) is
    // a broken invariant and ends the process.
    void apply(const PreparedWatermarkUpdate& update);
    void apply_all(std::vector<PreparedWatermarkUpdate>&& updates);

    // Object wire code, counter wire code, then the 16 id bytes.
    static SortKey sort_key(const WatermarkObject& object, Counter counter);

    // The local-state envelope of kind 6 for this user and device, under
    // K_local. More than 65535 rows: "E_ARG"; the envelope's own limits
    // apply to the payload.
    Result<std::vector<std::uint8_t>> seal(const Key32& k_local, IdView user_id, IdView device_id) const;

    // Reads back what `seal` wrote. Envelope errors ("E_AEAD_AUTH" for
    // another key, user, device or kind) come back unchanged; malformed rows
    // fail with the canonical reader's codes, a zero watermark with "E_ARG".
    static Result<Watermarks> open(const Key32& k_local, std::span<const std::uint8_t> envelope, IdView user_id,
                                   IdView device_id);

private:
    // Keyed by sort key, so iteration is already the sealed row order.
    std::map<SortKey, std::uint32_t> rows_;
};

}  // namespace vault_core
