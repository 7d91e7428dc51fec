// The profile check and the avatar check. The first byte picks the input:
// a whole profile text, or one avatar string span. A profile that the
// check accepts must also open from its sealed form with the same kind,
// and one it refuses must not.

#include "vault-core/fuzz/support/keys.hpp"
#include "vault-core/src/profile/profile.hpp"

namespace {

using namespace vault_core;
using vault_fuzz::Bytes;

constexpr std::uint32_t kCpVersion = 2;
constexpr std::uint32_t kProfileVersion = 5;

Bytes tagged(std::uint8_t form, std::string_view text) {
    Bytes out{form};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    for (std::string_view t : {
             R"({"schema_version":1,"kind":"self","display_name":"Ana"})",
             R"({"display_name":"A","kind":"connected","schema_version":1})",
             R"({"schema_version":1,"kind":"dependent","display_name":"Luc\u00eda","surnames":null,"birth_date":null,"avatar_jpeg_b64":null,"family_display_name":null,"notes":null,"relationship":null,"relationship_other":null})",
             R"({"schema_version":1,"kind":"managed_adult","display_name":"Ana","surnames":"Ruiz","birth_date":"2019-06-01","avatar_jpeg_b64":"/9j/2Q==","family_display_name":"Anita","notes":"alergia","relationship":"other","relationship_other":"tutora"})",
             R"({"schema_version":1,"kind":"self","display_name":"Pap\u00e1","relationship":"father"})",
         }) {
        FUZZ_CHECK(profile::validate(vault_fuzz::span_of(t)).has_value());
        out.push_back(tagged(0, t));
    }
    out.push_back(tagged(1, "/9j/2Q=="));
    out.push_back(tagged(1, "/9j/AAAA/9k="));
    return out;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto cp = vault_fuzz::fixed_key(0x29);
    vault_fuzz::Input in(data, size);
    const bool avatar = in.byte() % 2 == 1;
    const auto rest = in.rest();

    if (avatar) {
        (void)profile::check_avatar(rest);
        return 0;
    }
    auto kind = profile::validate(rest);
    if (kind) {
        FUZZ_CHECK(rest.size() <= profile::max_profile_bytes);
        // What it accepts holds no string or key that fails to decode.
        auto tree = json::parse(rest, VaultError::ProfileSchema);
        FUZZ_CHECK(tree.has_value());
        FUZZ_CHECK(vault_fuzz::all_strings_decode(*tree));
    }

    auto sealed = envelope::aead::seal(cp, rest, Aad::Profile{vault_fuzz::kOtherId, kCpVersion, kProfileVersion});
    if (!sealed) {
        FUZZ_CHECK(!kind);
        return 0;
    }
    auto opened = profile::open(*sealed, cp, vault_fuzz::kOtherId, kCpVersion, kProfileVersion);
    FUZZ_CHECK(opened.has_value() == kind.has_value());
    if (opened) {
        FUZZ_CHECK(opened->kind == *kind);
        FUZZ_CHECK(std::equal(opened->plaintext.span().begin(), opened->plaintext.span().end(), rest.begin(),
                              rest.end()));
    } else {
        FUZZ_CHECK(opened.error() == VaultError::ProfileSchema);
    }
    return 0;
}
