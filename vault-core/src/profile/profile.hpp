#pragma once
// Persona profiles: the small flat JSON object the web application writes
// (display name, surnames, birth date, avatar, relationship, kind) and seals
// under the persona key. The core checks every profile before sealing it and
// after opening it, on the JSON reader's tree, which copies nothing out of
// the text, and reports the persona's kind without handing the profile out.
// Every fault of a profile text is "E_PROFILE_SCHEMA".

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/error.hpp"
#include "vault-core/src/id.hpp"

namespace vault_core::profile {

// Largest profile text, in bytes.
inline constexpr std::size_t max_profile_bytes = 16384;
// Largest decoded avatar image, in bytes.
inline constexpr std::size_t max_avatar_bytes = 8192;

enum class ProfileKind : std::uint8_t { SelfProfile, Dependent, ManagedAdult, Connected };

// The profile's "kind" text: "self", "dependent", "managed_adult", "connected".
std::string_view kind_text(ProfileKind kind);
// The variant name, also the debug text: "SelfProfile", "Dependent", ...
std::string_view kind_name(ProfileKind kind);
std::ostream& operator<<(std::ostream& os, ProfileKind kind);

// Checks a whole profile text and gives its kind.
Result<ProfileKind> validate(std::span<const std::uint8_t> text);

// Checks one "avatar_jpeg_b64" string span (escapes as written): standard
// padded base64 of a JPEG image of 4 to 8192 bytes that starts FF D8 FF and
// ends FF D9.
Status check_avatar(std::span<const std::uint8_t> span);

// An opened and checked profile; the plaintext stays in guarded memory.
struct OpenedProfile {
    SecretBytes plaintext;
    ProfileKind kind;

    // "OpenedProfile(kind=<name>, len=N)"; never the text.
    std::string debug() const;
};
std::ostream& operator<<(std::ostream& os, const OpenedProfile& p);

// Opens a profile envelope under the persona key `cp` and checks it. A
// failed authentication is "E_PROFILE_AEAD", other envelope errors pass
// through, a text that fails `validate` is wiped and "E_PROFILE_SCHEMA".
Result<OpenedProfile> open(std::span<const std::uint8_t> envelope, const Key32& cp, IdView persona_id,
                           std::uint32_t cp_version, std::uint32_t profile_version);

}  // namespace vault_core::profile
