// The strict JSON reader: `parse` and `value_end` over any bytes. Whatever
// `parse` accepts, `value_end` must find to end at the last non-whitespace
// byte, and a text that `parse` accepts stays accepted with whitespace
// around it.

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-core/src/json.hpp"

namespace {

using vault_core::VaultError;
using vault_fuzz::Bytes;

bool is_ws(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (std::string_view t : {
             R"({"doc_type":"passport","title":"Pasaporte \u00e9","blobs":[{"blob_id":"00000000-0000-0000-0000-000000000000","size":12}]})",
             R"([[[[[[[[[]]]]]]]]])",
             R"( 7 )",
             R"({"a":true,"b":false,"c":null,"d":[1,2,3],"e":{"f":"\ud83d\ude00"}})",
             R"({"k":"x","\u006b":"y"})",
             R"("tab\tand\"quote\\")",
             R"(999999999999999999)",
         }) {
        out.push_back(vault_fuzz::bytes_of(t));
    }
    return out;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> text(data, size);
    auto tree = vault_core::json::parse(text, VaultError::HeaderSchema);
    if (!tree) {
        FUZZ_CHECK(tree.error() == VaultError::HeaderSchema);
    }

    // `value_end` from every start offset that the input's first byte picks.
    const std::size_t start = size == 0 ? 0 : data[0] % (size + 1);
    auto end = vault_core::json::value_end(text, start, VaultError::TripSchema);
    if (end) {
        FUZZ_CHECK(*end > start && *end <= size);
    } else {
        FUZZ_CHECK(end.error() == VaultError::TripSchema);
    }

    if (tree) {
        // The accepted value spans from the first to the last non-space byte.
        std::size_t last = size;
        while (last > 0 && is_ws(data[last - 1])) --last;
        auto whole = vault_core::json::value_end(text, 0, VaultError::TripSchema);
        FUZZ_CHECK(whole && *whole == last);
        Bytes padded{' '};
        padded.insert(padded.end(), data, data + size);
        padded.push_back('\n');
        FUZZ_CHECK(vault_core::json::parse(padded, VaultError::HeaderSchema).has_value());
    }
    return 0;
}
