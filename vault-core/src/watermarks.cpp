/*
 * Keeps, per device, the highest accepted version of each (object, counter) pair, and moves that
 * map to and from a sealed local-state envelope. A caller asks `check` or `check_row`, which only
 * read the map and return prepared raises, then passes them to `apply` or `apply_all` once its
 * operation commits. `seal` writes the map row by row in sort-key order, and `open` rebuilds a
 * fresh map from rows parsed by `read_row`. Kinds and wire codes come from arithmetic on enum
 * values, so `belongs` guards every lookup and raise against counters of another kind.
 */
#include "vault-core/src/watermarks.hpp"

#include <algorithm>
#include <cstring>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/canon/canon.hpp"
#include "vault-core/src/envelope/aead.hpp"

namespace vault_core {
namespace {

// counter_kind halves the enum value, so CpVersion 0 and ProfileVersion 1 belong to Persona,
// DekVersion 2 and HeaderVersion 3 to Document, and BundleVersion 4 and CrVersion 5 to User.
bool belongs(Counter counter, WatermarkKind kind) { return counter_kind(counter) == kind; }

// One row as read back: its sort key (which carries the id and both codes)
// and its watermark.
struct Row {
    // Held in sort-key layout (object code, counter code, id) rather than wire order, so it
    // compares the same way as the keys `seal` ordered by.
    Watermarks::SortKey key;
    std::uint32_t value;
};

// id 16 bytes, object code, counter code, watermark. Fields are checked as
// they are read, so a bad code is reported before a missing watermark.
Row read_row(canon::Reader& r) {
    const auto id = r.uuid();
    const std::uint8_t object_code = r.u8();
    r.require(object_code >= 1 && object_code <= 3, VaultError::CanonEnum);
    const std::uint8_t counter_code = r.u8();
    r.require(counter_code == 1 || counter_code == 2, VaultError::CanonEnum);
    const std::uint32_t value = r.u32();
    r.require(value != 0, VaultError::Arg);
    // The key puts both codes first and the id after them, although the wire row starts with the
    // id.
    Row row{};
    row.key[0] = object_code;
    row.key[1] = counter_code;
    std::memcpy(row.key.data() + 2, id.data(), id.size());
    row.value = value;
    return row;
}

}  // namespace

// Persona 0 gives 1, Document 1 gives 2 and User 2 gives 3, the range read_row accepts.
std::uint8_t wire_code(WatermarkKind kind) { return static_cast<std::uint8_t>(kind) + 1; }

// The parity of the enum value gives the counter's place within its kind: HeaderVersion 3 gives 3
// % 2 + 1 = 2 and DekVersion 2 gives 1, so counters of different kinds share codes 1 and 2.
std::uint8_t wire_code(Counter counter) { return static_cast<std::uint8_t>(counter) % 2 + 1; }

// Integer division by two relies on each kind's two counters sitting next to each other in the
// enum, starting at twice the kind's value.
WatermarkKind counter_kind(Counter counter) {
    return static_cast<WatermarkKind>(static_cast<std::uint8_t>(counter) / 2);
}

// For a document's HeaderVersion the key is {2, 2, id bytes}, so the map sorts first by kind, then
// by counter, then by id.
Watermarks::SortKey Watermarks::sort_key(const WatermarkObject& object, Counter counter) {
    SortKey key{};
    key[0] = wire_code(object.kind);
    key[1] = wire_code(counter);
    std::memcpy(key.data() + 2, object.id.data(), object.id.size());
    return key;
}

std::optional<std::uint32_t> Watermarks::get(const WatermarkObject& object, Counter counter) const {
    // A foreign counter shares its wire code with one of the kind's own
    // counters; it must not read that counter's watermark.
    if (!belongs(counter, object.kind)) return std::nullopt;
    const auto it = rows_.find(sort_key(object, counter));
    if (it == rows_.end()) return std::nullopt;
    return it->second;
}

Result<std::optional<PreparedWatermarkUpdate>> Watermarks::check(const WatermarkObject& object, Counter counter,
                                                                 std::uint32_t value) const {
    // Zero and foreign counters are refused before the map is read. With a stored 5, value 4 fails
    // with Rollback, 5 yields no update and 7 yields an update to 7. With no stored row, any
    // nonzero value yields an update.
    if (value == 0) return fail(VaultError::Arg);
    if (!belongs(counter, object.kind)) return fail(VaultError::Arg);
    const auto stored = get(object, counter);
    if (stored && value < *stored) return fail(VaultError::Rollback);
    if (stored && value == *stored) return std::optional<PreparedWatermarkUpdate>();
    return std::optional<PreparedWatermarkUpdate>(PreparedWatermarkUpdate{value, object, counter});
}

Result<std::vector<PreparedWatermarkUpdate>> Watermarks::check_row(const WatermarkObject& object,
                                                                   std::span<const CounterValue> pairs) const {
    // Each pair is checked against the map as it stands, not against updates gathered earlier in
    // the loop. With a stored 5, (CpVersion, 7) then (CpVersion, 6) both pass and both are
    // returned; `apply` keeps the larger.
    std::vector<PreparedWatermarkUpdate> updates;
    updates.reserve(pairs.size());
    for (const auto& [counter, value] : pairs) {
        auto update = check(object, counter, value);
        // A failure drops the updates already gathered.
        if (!update) return fail(update.error());
        if (*update) updates.push_back(**update);
    }
    return updates;
}

void Watermarks::apply(const PreparedWatermarkUpdate& update) {
    // Only `check` makes updates; either of these would store a row that
    // cannot be sealed or read back.
    if (update.value == 0) invariant_failure("watermark update of version 0");
    if (!belongs(update.counter, update.object.kind)) invariant_failure("watermark update for a foreign counter");
    // An existing row is replaced only by a larger value, so a stored 7 stays 7 when 6 is applied,
    // and the order of applies does not change the result.
    const auto [it, inserted] = rows_.try_emplace(sort_key(update.object, update.counter), update.value);
    if (!inserted) it->second = std::max(it->second, update.value);
}

void Watermarks::apply_all(std::vector<PreparedWatermarkUpdate>&& updates) {
    // The updates are moved into a local, so this call consumes the caller's vector.
    const auto consumed = std::move(updates);
    for (const auto& update : consumed) apply(update);
}

Result<std::vector<std::uint8_t>> Watermarks::seal(const Key32& k_local, IdView user_id, IdView device_id) const {
    // The map iterates in sort-key order; the writer still checks it.
    auto payload = canon::Encoder::message_raw()
                       .arr(
                           rows_, [](const auto& entry) { return entry.first; },
                           [](canon::Encoder& e, const auto& entry) {
                               const SortKey& key = entry.first;
                               // The wire row takes the 16 id bytes from offset 2 of the key, then
                               // the two codes from key[0] and key[1].
                               e.bytes(IdView(key.data() + 2, 16))
                                   .u8(key[0])
                                   .u8(key[1])
                                   .u32(entry.second);
                           })
                       .finish();
    // A writer error, such as a refused row count, is returned before anything is sealed.
    if (!payload) return fail(payload.error());
    // The AAD binds the payload to this user, this device and kLocalStateKind; `open` must pass
    // the same three values.
    return envelope::aead::seal(k_local, *payload, Aad::LocalState{user_id, device_id, kLocalStateKind});
}

Result<Watermarks> Watermarks::open(const Key32& k_local, std::span<const std::uint8_t> envelope, IdView user_id,
                                    IdView device_id) {
    auto plain = envelope::aead::open(envelope, k_local, Aad::LocalState{user_id, device_id, kLocalStateKind});
    if (!plain) return fail(plain.error());
    canon::Reader r(plain->span());
    // The second function gives the reader each row's sort key, the same key `seal` ordered by.
    const auto rows = r.arr(read_row, [](const Row& row) { return row.key; });
    if (auto end = r.finish(); !end) return fail(end.error());
    Watermarks out;
    // Rows come in ascending key order, so each insertion hints at the end of the map.
    for (const Row& row : rows) out.rows_.emplace_hint(out.rows_.end(), row.key, row.value);
    return out;
}

}  // namespace vault_core
