// The trip-part schema check and its value checks. The first 16 bytes are
// the persona that must travel; the rest is the text. Two readers of ids
// meet here: the schema's id check and the document id parser must agree
// on every string of the part.

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-core/src/document/values.hpp"
#include "vault-core/src/json.hpp"
#include "vault-core/src/trip/schema.hpp"

namespace {

using namespace vault_core;
using vault_fuzz::Bytes;

// Its string form, 11111111-2222-4333-8444-555555555555, is listed among the travelers of both
// seeds.
constexpr Id kPersona{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x43, 0x33,
                0x84, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};

// A seed is the 16 persona bytes followed by the part text. Each seed is validated while it is
// built, so a seed the schema refuses aborts corpus writing.
Bytes seed(std::string_view text) {
    Bytes out(kPersona.begin(), kPersona.end());
    out.insert(out.end(), text.begin(), text.end());
    FUZZ_CHECK(trip::validate_trip_part(std::span(out).subspan(16), kPersona).has_value());
    return out;
}

std::vector<Bytes> seeds() {
    return {
        seed(R"({"schema_version":1,"trip_id":"0f0e0d0c-0b0a-4908-8706-050403020100","name":"Verano en Lisboa",)"
             R"("countries":["PT"],"scope":"international","depart_on":"2024-07-01","return_on":"2024-07-15",)"
             R"("travelers":["11111111-2222-4333-8444-555555555555"],"checks":["passport"],)"
             R"("passport_valid_months":6,"created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-02T10:00:00Z"})"),
        seed(R"({"updated_at":"2024-05-02T10:00:00.25Z","passport_valid_months":0,"checks":["vis\u0061","travel_insurance","id",)"
             R"("drivers_license","intl_license","boarding_pass","minor_permit","vaccination","hotel_booking","car_booking","other"],)"
             R"("travelers":["AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","11111111-2222-4333-8444-555555555555"],)"
             R"("return_on":"2024-07-01","depart_on":"2024-07-01","scope":"domestic","countries":["MX","ES"],)"
             R"("name":"x \ud83d\ude00","trip_id":"0F0E0D0C-0B0A-4908-8706-050403020100","schema_version":1,)"
             R"("created_at":"2024-05-02T10:00:00Z"})"),
    };
}

// Every string in the tree, at any depth.
void each_string(const json::Value& v, auto&& fn) {
    // Walks depth first through array items and object member values. Object keys are not passed
    // to `fn`.
    if (v.is_string()) fn(v);
    for (const auto& item : v.items) each_string(item, fn);
    for (const auto& m : v.members) each_string(m.value, fn);
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vault_fuzz::Input in(data, size);
    Id persona{};
    // With fewer than 16 input bytes the rest of the persona stays zero and the text is empty.
    const auto head = in.take(16);
    std::copy(head.begin(), head.end(), persona.begin());
    const auto text = in.rest();

    auto st = trip::validate_trip_part(text, persona);
    if (!st) {
        // Validation may fail only as a schema error or a size error.
        FUZZ_CHECK(st.error() == VaultError::TripSchema || st.error() == VaultError::TripTooLarge);
    } else {
        // Accepted text never exceeds the part size limit.
        FUZZ_CHECK(text.size() <= trip::max_trip_part_bytes);
    }

    // The text is parsed a second time, outside the validator, so the value readers can be driven
    // directly.
    auto tree = json::parse(text, VaultError::TripSchema);
    if (!tree) {
        // Text that is not valid JSON must also have been refused by the validator.
        FUZZ_CHECK(!st);
        return 0;
    }
    // An accepted part has every string and key decodable.
    if (st) FUZZ_CHECK(vault_fuzz::all_strings_decode(*tree));
    (void)trip::forbidden_keys(*tree);
    // Both id readers must agree on whether each string is an id and on the id it yields.
    each_string(*tree, [](const json::Value& s) {
        auto a = trip::uuid(s);
        auto b = document::parse_uuid(s.string);
        FUZZ_CHECK(a.has_value() == b.has_value());
        if (a) FUZZ_CHECK(*a == *b);
    });
    // Top-level member values go through the value checks only to catch crashes; their results are
    // discarded.
    if (tree->is_object()) {
        for (const auto& m : tree->members) {
            (void)trip::countries(m.value);
            (void)trip::travelers(m.value, persona);
            (void)trip::checks(m.value);
        }
    }
    return 0;
}
