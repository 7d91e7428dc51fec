// The id parsers: the platform's `uuid::parse` (ids the host passes in), the
// document rules' `parse_uuid` (ids inside content JSON) and the trip
// schema's id check read the same 36-character text. All three must accept
// the same texts and give the same 16 bytes, and `uuid::format` must give
// the text back in lower case.

#include <algorithm>
#include <cctype>

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-core/src/document/values.hpp"
#include "vault-core/src/json.hpp"
#include "vault-core/src/trip/schema.hpp"
#include "vault-platform/src/uuid.hpp"

namespace {

using vault_fuzz::Bytes;

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    vault_core::Id id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x11 * i + 3);
    const std::string lower = vault_platform::uuid::format(id);
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    for (const std::string& t : {lower, upper, std::string("00000000-0000-0000-0000-000000000000")}) {
        out.push_back(vault_fuzz::bytes_of(t));
    }
    return out;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text = vault_fuzz::text_of(bytes);

    auto platform = vault_platform::uuid::parse(text);
    auto content = vault_core::document::parse_uuid(bytes);
    vault_core::json::Value value;
    value.kind = vault_core::json::Value::Kind::String;
    value.string = bytes;
    auto trip = vault_core::trip::uuid(value);

    FUZZ_CHECK(platform.has_value() == content.has_value());
    FUZZ_CHECK(trip.has_value() == content.has_value());
    if (!platform) {
        FUZZ_CHECK(platform.error().code == "E_ARG");
        return 0;
    }
    FUZZ_CHECK(*platform == *content && *trip == *content);
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    FUZZ_CHECK(vault_platform::uuid::format(*platform) == lower);

    auto opt = vault_platform::uuid::parse_opt(std::string(text));
    FUZZ_CHECK(opt && *opt && **opt == *platform);
    return 0;
}
