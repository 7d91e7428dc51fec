/*
 * Checks a trip part's JSON before it is sealed and after it is opened. The JSON must fit
 * max_trip_part_bytes, parse, and contain no forbidden key at any depth. It must then be an object
 * with exactly the twelve known keys, each appearing once and each checked by its own rule. Dates
 * and timestamps are collected during the loop, so the cross-field rules (return not before
 * departure, update not before creation) run once every key has been seen. Every check here fails
 * with E_TRIP_SCHEMA, except the size check, which fails with E_TRIP_TOO_LARGE.
 */
#include "vault-core/src/trip/schema.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "vault-core/src/document/values.hpp"
#include "vault-core/src/profile/chars.hpp"

namespace vault_core::trip {

namespace {

constexpr VaultError kSchema = VaultError::TripSchema;

constexpr std::size_t max_name_chars = 80;
constexpr std::size_t max_countries = 12;
constexpr std::size_t max_travelers = 20;
// The limit is inclusive: 24 passes and 25 fails.
constexpr std::uint64_t max_passport_valid_months = 24;

// The index of each kind in this array is the slot that checks() marks in its `seen` array.
constexpr std::array<std::string_view, 12> kCheckKinds = {
    "passport",     "visa",          "travel_insurance", "id",          "drivers_license", "intl_license",
    "boarding_pass", "minor_permit", "vaccination",      "hotel_booking", "car_booking",   "other"};

constexpr std::array<std::string_view, 2> kScopes = {"international", "domestic"};

// Index of the first of `texts` the span equals when decoded; none for no
// match, "E_TRIP_SCHEMA" when the span cannot be decoded.
Result<std::optional<std::size_t>> match(json::Text span, std::span<const std::string_view> texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A decode error on any comparison aborts the search instead of moving on to the remaining
        // texts.
        auto eq = profile::str_eq(span, texts[i]);
        if (!eq) return fail(kSchema);
        if (*eq) return std::optional<std::size_t>{i};
    }
    return std::optional<std::size_t>{};
}

// The comparison covers both lengths, so "AB" does not equal "ABC".
bool same_bytes(json::Text a, json::Text b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

bool is_capital(std::uint8_t b) { return b >= 'A' && b <= 'Z'; }

}  // namespace

// Only string values are accepted, and any value that document::parse_uuid rejects is reported as
// E_TRIP_SCHEMA.
Result<Id> uuid(const json::Value& value) {
    if (!value.is_string()) return fail(kSchema);
    auto id = document::parse_uuid(value.string);
    if (!id) return fail(kSchema);
    return *id;
}

Status countries(const json::Value& value) {
    // An empty array passes. More than twelve entries fail.
    if (!value.is_array() || value.items.size() > max_countries) return fail(kSchema);
    for (std::size_t i = 0; i < value.items.size(); ++i) {
        const json::Value& c = value.items[i];
        // Each entry must be exactly two bytes from A to Z: "FR" passes, while "fr" and "FRA"
        // fail.
        if (!c.is_string() || c.string.size() != 2 || !is_capital(c.string[0]) || !is_capital(c.string[1])) {
            return fail(kSchema);
        }
        // Each entry is compared with the earlier ones, which have already passed the string
        // check. For example, ["FR","DE","FR"] fails at the third entry.
        for (std::size_t j = 0; j < i; ++j) {
            if (same_bytes(value.items[j].string, c.string)) return fail(kSchema);
        }
    }
    return {};
}

Status travelers(const json::Value& value, IdView persona_id) {
    // Between 1 and 20 unique UUIDs are allowed. For example, listing the same id twice fails at
    // the second copy.
    if (!value.is_array() || value.items.empty() || value.items.size() > max_travelers) return fail(kSchema);
    std::vector<Id> ids;
    ids.reserve(value.items.size());
    for (const json::Value& item : value.items) {
        auto id = uuid(item);
        if (!id) return fail(id.error());
        if (std::find(ids.begin(), ids.end(), *id) != ids.end()) return fail(kSchema);
        ids.push_back(*id);
    }
    // The session's persona must itself be a traveler. Because sealing and opening both validate
    // with the row's persona id, a part whose travelers omit that persona cannot be sealed or
    // opened.
    const bool listed = std::any_of(ids.begin(), ids.end(), [&](const Id& id) {
        return std::equal(id.begin(), id.end(), persona_id.begin());
    });
    if (!listed) return fail(kSchema);
    return {};
}

Status checks(const json::Value& value) {
    if (!value.is_array()) return fail(kSchema);
    // An empty array passes. Any string that is not a known kind fails, and so does a kind that is
    // listed twice.
    std::array<bool, kCheckKinds.size()> seen{};
    for (const json::Value& item : value.items) {
        if (!item.is_string()) return fail(kSchema);
        auto kind = match(item.string, kCheckKinds);
        if (!kind) return fail(kind.error());
        if (!*kind || seen[**kind]) return fail(kSchema);
        seen[**kind] = true;
    }
    return {};
}

Status one_of(const json::Value& value, std::span<const std::string_view> texts) {
    if (!value.is_string()) return fail(kSchema);
    auto which = match(value.string, texts);
    if (!which) return fail(which.error());
    if (!*which) return fail(kSchema);
    return {};
}

Status forbidden_keys(const json::Value& value) {
    if (value.is_object()) {
        for (const json::Member& m : value.members) {
            auto bad = document::is_forbidden_key(m.key);
            // A key that is_forbidden_key cannot judge is refused just like a forbidden one.
            // Objects and arrays are searched recursively, so keys at any depth are checked.
            if (!bad || *bad) return fail(kSchema);
            if (auto s = forbidden_keys(m.value); !s) return s;
        }
    } else if (value.is_array()) {
        for (const json::Value& item : value.items) {
            if (auto s = forbidden_keys(item); !s) return s;
        }
    }
    return {};
}

Status validate_trip_part(std::span<const std::uint8_t> json, IdView persona_id) {
    // The enum order must match the order of `names`, because match() returns an index into
    // `names` and the switch treats that index as the key.
    enum : std::size_t {
        kSchemaVersion, kTripId, kName, kCountries, kScope, kDepartOn,
        kReturnOn, kTravelers, kChecks, kPassportValidMonths, kCreatedAt, kUpdatedAt, kKeyCount
    };
    static constexpr std::array<std::string_view, kKeyCount> names = {
        "schema_version", "trip_id",   "name",   "countries",             "scope",      "depart_on",
        "return_on",      "travelers", "checks", "passport_valid_months", "created_at", "updated_at"};

    // The size is checked before parsing, so oversized input is never parsed.
    if (json.size() > max_trip_part_bytes) return fail(VaultError::TripTooLarge);
    auto tree = json::parse(json, kSchema);
    if (!tree) return fail(tree.error());
    // The forbidden-key scan runs before the object check, so it covers the whole tree.
    if (auto s = forbidden_keys(*tree); !s) return s;
    if (!tree->is_object() || tree->members.empty()) return fail(kSchema);

    // `seen` refuses repeated keys inside the loop, and the all_of check afterwards requires all
    // twelve keys to be present.
    std::array<bool, kKeyCount> seen{};
    json::Text depart_on, return_on, created_at, updated_at;
    for (const json::Member& m : tree->members) {
        // A key that cannot be decoded is an unknown key.
        auto k = match(m.key, names);
        if (!k || !*k || seen[**k]) return fail(kSchema);
        seen[**k] = true;
        const json::Value& x = m.value;
        Status ok;
        switch (**k) {
            case kSchemaVersion:
                // The schema version must be the number 1.
                if (!x.is_number() || x.number != 1) ok = fail(kSchema);
                break;
            case kTripId:
                if (auto id = uuid(x); !id) ok = fail(id.error());
                break;
            case kName:
                // The name must be non-empty and within max_name_chars, as measured by
                // profile::check_len.
                if (!x.is_string() || x.string.empty() || !profile::check_len(x.string, max_name_chars)) {
                    ok = fail(kSchema);
                }
                break;
            case kCountries:
                ok = countries(x);
                break;
            case kScope:
                ok = one_of(x, kScopes);
                break;
            case kDepartOn:
            case kReturnOn: {
                auto d = document::date(x);
                if (!d) return fail(kSchema);
                (**k == kDepartOn ? depart_on : return_on) = *d;
                break;
            }
            case kTravelers:
                ok = travelers(x, persona_id);
                break;
            case kChecks:
                ok = checks(x);
                break;
            case kPassportValidMonths:
                // Only the upper bound of 24 is checked here.
                if (!x.is_number() || x.number > max_passport_valid_months) ok = fail(kSchema);
                break;
            // Only kCreatedAt and kUpdatedAt reach this branch, because match() only returns
            // indices below kKeyCount.
            default: {
                auto t = document::timestamp(x);
                if (!t) return fail(kSchema);
                (**k == kCreatedAt ? created_at : updated_at) = *t;
                break;
            }
        }
        if (!ok) return ok;
    }
    if (!std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) return fail(kSchema);
    // The date texts are compared byte by byte, so a return on the same date as departure passes.
    if (std::lexicographical_compare(return_on.begin(), return_on.end(), depart_on.begin(), depart_on.end())) {
        return fail(kSchema);
    }
    // Equal timestamps pass; only an update that comes before the creation is refused.
    if (document::ts_key(updated_at) < document::ts_key(created_at)) return fail(kSchema);
    return {};
}

}  // namespace vault_core::trip
