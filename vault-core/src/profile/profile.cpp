/*
 * Checks the plaintext of a persona profile and opens sealed profiles. validate parses the text
 * into a JSON tree, looks each member's key up in kKeys and runs check_member on its value.
 * check_member records in a Seen the kind, the keys met and the relationship facts. After all
 * members, validate checks the required keys and that relationship_other comes only with
 * relationship "other". check_avatar decodes base64 as it reads, keeping only the first three and
 * last two image bytes for the JPEG markers. open authenticates the envelope, then runs validate
 * on the guarded plaintext.
 */
#include "vault-core/src/profile/profile.hpp"

#include <array>
#include <optional>
#include <ostream>
#include <utility>

#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/src/json.hpp"
#include "vault-core/src/profile/chars.hpp"

namespace vault_core::profile {

namespace {

constexpr VaultError kBad = VaultError::ProfileSchema;

// Table order is the order keys are compared in.
enum Key : std::size_t {
    SchemaVersion,
    KindKey,
    DisplayName,
    BirthDate,
    Avatar,
    FamilyDisplayName,
    Notes,
    Surnames,
    Relationship,
    RelationshipOther,
    KeyCount,
};
constexpr std::array<std::string_view, KeyCount> kKeys = {
    "schema_version",      "kind",  "display_name", "birth_date",   "avatar_jpeg_b64",
    "family_display_name", "notes", "surnames",     "relationship", "relationship_other",
};

constexpr std::array<ProfileKind, 4> kKinds = {ProfileKind::SelfProfile, ProfileKind::Dependent,
                                               ProfileKind::ManagedAdult, ProfileKind::Connected};

constexpr std::array<std::string_view, 14> kRelationships = {
    "son",         "daughter",    "wife",    "husband", "partner",  "mother",        "father",
    "grandfather", "grandmother", "brother", "sister",  "grandson", "granddaughter", "other",
};

// Index of the first entry of `table` the span decodes to.
template <std::size_t N>
Result<std::optional<std::size_t>> find(Text span, const std::array<std::string_view, N>& table) {
    // Tries each entry in turn with a fresh decode of the span. A decoding fault on any comparison
    // ends the search with that error, and no match gives an empty result.
    for (std::size_t i = 0; i < N; ++i) {
        auto eq = str_eq(span, table[i]);
        if (!eq) return fail(eq.error());
        if (*eq) return std::optional<std::size_t>{i};
    }
    return std::optional<std::size_t>{};
}

// What the member checks remember for the checks across members.
struct Seen {
    // Set for each key met, so that duplicates are refused and the required keys can be checked
    // afterwards.
    std::array<bool, KeyCount> keys{};
    // Only a default: validate refuses a profile without "kind", so the kind it returns was set by
    // check_member.
    ProfileKind kind = ProfileKind::SelfProfile;
    bool relationship_is_other = false;
    bool relationship_other_given = false;
};

// A member that may be null; otherwise a String passing `check`.
template <typename Check>
Status optional(const json::Value& v, Check check) {
    // JSON null passes without running check; any other non-string value, such as a number, fails.
    if (v.is_null()) return {};
    if (!v.is_string()) return fail(kBad);
    return check(v.string);
}

// The checks of the optional text members and "relationship".
Status field(Key key, const json::Value& v, Seen& seen) {
    switch (key) {
        case FamilyDisplayName:
        case Surnames:
            return optional(v, [](Text s) { return check_len(s, 100); });
        case Notes:
            return optional(v, [](Text s) { return check_len(s, 2000); });
        case Relationship:
            return optional(v, [&seen](Text s) -> Status {
                auto i = find(s, kRelationships);
                if (!i) return fail(i.error());
                if (!*i) return fail(kBad);
                // Remembered for the rule in validate that relationship_other is allowed only when
                // this is set.
                seen.relationship_is_other = kRelationships[**i] == "other";
                return {};
            });
        default:
            // Unreachable while check_member handles every other Key itself.
            invariant_failure("profile field check for a key it does not handle");
    }
}

Status check_member(Key key, const json::Value& v, Seen& seen) {
    switch (key) {
        case SchemaVersion:
            // Only the number 1 is accepted; strings, null and other numbers fail.
            if (!v.is_number() || v.number != 1) return fail(kBad);
            return {};
        case KindKey: {
            if (!v.is_string()) return fail(kBad);
            // The accepted texts are built from kind_text, so index i of texts maps back to
            // kKinds[i].
            std::array<std::string_view, kKinds.size()> texts{};
            for (std::size_t i = 0; i < kKinds.size(); ++i) texts[i] = kind_text(kKinds[i]);
            auto i = find(v.string, texts);
            if (!i) return fail(i.error());
            if (!*i) return fail(kBad);
            seen.kind = kKinds[**i];
            return {};
        }
        case DisplayName:
            if (!v.is_string()) return fail(kBad);
            // Required and not nullable. An empty string passes, since check_len sets no minimum.
            return check_len(v.string, 100);
        case BirthDate:
            return optional(v, [](Text s) { return check_date(s); });
        case Avatar:
            return optional(v, [](Text s) { return check_avatar(s); });
        case RelationshipOther:
            return optional(v, [&seen](Text s) -> Status {
                // The limit of 40 counts decoded characters, so each escape counts as one.
                if (auto st = check_len(s, 40); !st) return st;
                if (s.empty()) return fail(kBad);  // every escape decodes to a character
                seen.relationship_other_given = true;
                return {};
            });
        default:
            return field(key, v, seen);
    }
}

// The decoded avatar bytes that are kept: wiped when the check ends.
struct AvatarEnds {
    std::array<std::uint8_t, 3> first{};
    std::array<std::uint8_t, 2> last{};
    std::array<std::uint8_t, 4> group{};
    ~AvatarEnds() {
        crypto::primitives::memzero(first);
        crypto::primitives::memzero(last);
        crypto::primitives::memzero(group);
    }
};

// Both lie outside the sextet range 0 to 63, so neither can be taken for a data value.
constexpr std::uint8_t kPad = 64;
constexpr std::uint8_t kInvalid = 255;

std::uint8_t sextet(char32_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return kPad;
    return kInvalid;
}

}  // namespace

std::string_view kind_text(ProfileKind kind) {
    switch (kind) {
        case ProfileKind::SelfProfile:
            return "self";
        case ProfileKind::Dependent:
            return "dependent";
        case ProfileKind::ManagedAdult:
            return "managed_adult";
        case ProfileKind::Connected:
            return "connected";
    }
    // Reached only for a value outside the four enumerators, such as one cast from another
    // integer.
    invariant_failure("profile kind out of range");
}

std::string_view kind_name(ProfileKind kind) {
    switch (kind) {
        case ProfileKind::SelfProfile:
            return "SelfProfile";
        case ProfileKind::Dependent:
            return "Dependent";
        case ProfileKind::ManagedAdult:
            return "ManagedAdult";
        case ProfileKind::Connected:
            return "Connected";
    }
    invariant_failure("profile kind out of range");
}

std::ostream& operator<<(std::ostream& os, ProfileKind kind) { return os << kind_name(kind); }

Status check_avatar(Text span) {
    AvatarEnds ends;
    Chars chars(span);
    std::size_t count = 0;  // output bytes so far
    std::size_t in_group = 0;
    bool padded = false;

    auto emit = [&](std::uint8_t b) -> bool {
        // count is raised before the limit check, so the 8193rd output byte fails.
        if (++count > max_avatar_bytes) return false;
        // The first three bytes are stored once. last is a two-byte window that ends on the most
        // recent byte.
        if (count <= ends.first.size()) ends.first[count - 1] = b;
        ends.last[0] = ends.last[1];
        ends.last[1] = b;
        return true;
    };

    for (;;) {
        auto c = chars.next();
        if (!c) return fail(kBad);
        if (!c->has_value()) break;
        // Nothing may follow a group that held padding, so "=" can only end the text.
        if (**c >= 0x80 || padded) return fail(kBad);
        const std::uint8_t s = sextet(**c);
        if (s == kInvalid) return fail(kBad);
        // Padding only as the third and fourth or the fourth character.
        if (s == kPad && in_group < 2) return fail(kBad);
        // Once the third character is padding, the fourth must be too: "AA=A" fails and "AA=="
        // passes.
        if (in_group == 3 && ends.group[2] == kPad && s != kPad) return fail(kBad);
        ends.group[in_group++] = s;
        if (in_group < 4) continue;

        in_group = 0;
        const auto& g = ends.group;
        // Four sextets give up to three bytes. "/9j/" is 63, 61, 35, 63, which yields FF, D8, FF,
        // the JPEG start.
        bool ok = emit(static_cast<std::uint8_t>((g[0] << 2) | (g[1] >> 4)));
        // One padding character drops the third byte; two drop the second as well.
        if (g[2] == kPad) {
            padded = true;
        } else {
            ok = ok && emit(static_cast<std::uint8_t>(((g[1] & 0x0F) << 4) | (g[2] >> 2)));
            if (g[3] == kPad) {
                padded = true;
            } else {
                ok = ok && emit(static_cast<std::uint8_t>(((g[2] & 0x03) << 6) | g[3]));
            }
        }
        if (!ok) return fail(kBad);
    }
    // A trailing partial group fails, as does output below four bytes. Four is the least that
    // holds both FF D8 FF and FF D9, where they share an FF: FF D8 FF D9.
    if (in_group != 0 || count < 4) return fail(kBad);
    if (ends.first[0] != 0xFF || ends.first[1] != 0xD8 || ends.first[2] != 0xFF) return fail(kBad);
    if (ends.last[0] != 0xFF || ends.last[1] != 0xD9) return fail(kBad);
    return {};
}

Result<ProfileKind> validate(std::span<const std::uint8_t> text) {
    // The size limit applies to the raw text, before any parsing.
    if (text.empty() || text.size() > max_profile_bytes) return fail(kBad);

    // One flat object of string, number and null members: the reader checks
    // the UTF-8 and the syntax, the member checks refuse every other kind.
    auto tree = json::parse(text, kBad);
    if (!tree || !tree->is_object()) return fail(kBad);
    Seen seen;
    for (const json::Member& m : tree->members) {
        auto key = find(m.key, kKeys);
        // A key outside kKeys, or a key whose decoding fails, rejects the profile.
        if (!key || !*key) return fail(kBad);
        const auto k = static_cast<Key>(**key);
        // The value is checked before the duplicate test, and any member fault is reported as
        // kBad.
        if (auto st = check_member(k, m.value, seen); !st) return fail(kBad);
        if (seen.keys[k]) return fail(kBad);
        seen.keys[k] = true;
    }

    if (!seen.keys[SchemaVersion] || !seen.keys[KindKey] || !seen.keys[DisplayName]) return fail(kBad);
    // A null or absent relationship leaves relationship_is_other false, so relationship_other
    // fails without it.
    if (seen.relationship_other_given && !seen.relationship_is_other) return fail(kBad);
    return seen.kind;
}

std::string OpenedProfile::debug() const {
    return "OpenedProfile(kind=" + std::string(kind_name(kind)) + ", len=" + std::to_string(plaintext.size()) +
           ")";
}

std::ostream& operator<<(std::ostream& os, const OpenedProfile& p) { return os << p.debug(); }

Result<OpenedProfile> open(std::span<const std::uint8_t> envelope, const Key32& cp, IdView persona_id,
                           std::uint32_t cp_version, std::uint32_t profile_version) {
    // The AAD binds persona_id and both versions, so an envelope sealed under different values
    // fails authentication.
    auto plaintext = envelope::aead::open(envelope, cp, Aad::Profile{persona_id, cp_version, profile_version});
    if (!plaintext) {
        if (plaintext.error() == VaultError::AeadAuth) return fail(VaultError::ProfileAead);
        return fail(plaintext.error());
    }
    auto kind = validate(plaintext->span());
    // Returning here releases the plaintext, which wipes it.
    if (!kind) return fail(VaultError::ProfileSchema);
    // The plaintext moves into the result, so it stays guarded until the OpenedProfile is
    // released.
    return OpenedProfile{std::move(*plaintext), *kind};
}

}  // namespace vault_core::profile
