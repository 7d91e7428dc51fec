/*
 * Validates a document header's JSON text against a fixed schema and pulls out what callers need.
 * parse_header does the work: it limits the size, parses, rejects forbidden keys anywhere in the
 * tree, then walks the top-level members once, sending each known key to its checker, and finally
 * enforces the required keys and the rules that link fields. validate_header, summary and
 * field_value each call parse_header and then drop, read or search the tree it returns.
 */
#include "vault-core/src/document/header.hpp"

#include <algorithm>

#include "vault-core/src/document/values.hpp"
#include "vault-core/src/profile/chars.hpp"

namespace vault_core::document {

namespace {

using json::Value;

constexpr VaultError kSchema = VaultError::HeaderSchema;

// Limits given to profile::check_len are passed as character counts; the field-key limit is
// compared with the raw byte size.
constexpr std::size_t max_title_chars = 120;
constexpr std::size_t max_notes_chars = 4000;
constexpr std::size_t max_reminders = 8;
constexpr std::uint64_t max_reminder_days = 3650;
constexpr std::size_t max_blobs = 4;
constexpr std::size_t max_trashed_blobs = 8;
constexpr std::size_t max_label_chars = 60;
constexpr std::size_t max_field_key_bytes = 40;
constexpr std::size_t max_field_value_chars = 512;

// Decoded-key lookup in a table of plain keys; a key that cannot be decoded
// matches nothing.
template <std::size_t N>
std::optional<std::size_t> lookup(Text key, const std::array<std::string_view, N>& names, std::size_t count = N) {
    // Only the first `count` names are tried, so blob_entry passing 4 keeps trashed_at and
    // purge_due_at out of live blobs; a decoding failure on any comparison ends the search as no
    // match.
    for (std::size_t i = 0; i < count; ++i) {
        auto eq = profile::str_eq(key, names[i]);
        if (!eq) return std::nullopt;
        if (*eq) return i;
    }
    return std::nullopt;
}

bool key_is(Text key, std::string_view name) {
    auto eq = profile::str_eq(key, name);
    return eq && *eq;
}

// Index of the first of `texts` the string equals; a decoding failure of the
// comparison is passed on as it is.
template <std::size_t N>
Result<std::optional<std::size_t>> one_of(Text span, const std::array<std::string_view, N>& texts) {
    // Unlike lookup, a decoding failure here is returned as an error, while no match is a success
    // holding an empty optional.
    for (std::size_t i = 0; i < N; ++i) {
        auto eq = profile::str_eq(span, texts[i]);
        if (!eq) return fail(eq.error());
        if (*eq) return std::optional<std::size_t>{i};
    }
    return std::optional<std::size_t>{};
}

// Depth-first over the whole tree in input order: a key, then its value.
Status forbidden_keys(const Value& v) {
    // Recurses through objects and arrays; scalars end the descent, and the first forbidden key
    // met decides the result.
    if (v.is_object()) {
        for (const json::Member& m : v.members) {
            auto bad = is_forbidden_key(m.key);
            if (!bad) return fail(bad.error());
            if (*bad) return fail(VaultError::HeaderForbiddenKey);
            if (auto s = forbidden_keys(m.value); !s) return s;
        }
    } else if (v.is_array()) {
        for (const Value& item : v.items) {
            if (auto s = forbidden_keys(item); !s) return s;
        }
    }
    return {};
}

// Exactly one character after decoding.
bool single_char(Text span) {
    // next() yields a character, an empty value at the end, or an error; one character followed by
    // the end passes, while "" or "ab" fail.
    profile::Chars chars(span);
    auto first = chars.next();
    if (!first || !first->has_value()) return false;
    auto second = chars.next();
    return second && !second->has_value();
}

Status corrected_from(const Value& v) {
    static constexpr std::array<std::string_view, 3> names = {"position", "from", "to"};
    if (!v.is_object()) return fail(kSchema);
    // seen both rejects a repeated key and, after the loop, requires all three; position must be
    // at least 1.
    std::array<bool, 3> seen{};
    for (const json::Member& m : v.members) {
        auto k = lookup(m.key, names);
        if (!k || seen[*k]) return fail(kSchema);
        seen[*k] = true;
        const Value& x = m.value;
        if (*k == 0) {
            if (!x.is_number() || x.number < 1) return fail(kSchema);
        } else if (!x.is_string() || !single_char(x.string)) {
            return fail(kSchema);
        }
    }
    if (!std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) return fail(kSchema);
    return {};
}

bool valid_field_key(Text key) {
    // Raw bytes only, so an escaped key fails: "expiry_date" passes, while "Expiry" or a 41-byte
    // key do not.
    if (key.empty() || key.size() > max_field_key_bytes) return false;
    return std::all_of(key.begin(), key.end(), [](std::uint8_t b) {
        return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
    });
}

Status field_object(const Value& v) {
    enum : std::size_t { kValue, kSource, kVerified, kCorrected };
    static constexpr std::array<std::string_view, 4> names = {"value", "source", "verified", "corrected_from"};
    static constexpr std::array<std::string_view, 3> sources = {"mrz", "manual", "ocr"};
    // An empty object is refused at once, even though the required-key check below would also
    // refuse it.
    if (!v.is_object() || v.members.empty()) return fail(kSchema);
    std::array<bool, 4> seen{};
    bool from_mrz = false;
    bool verified = false;
    for (const json::Member& m : v.members) {
        auto k = lookup(m.key, names);
        if (!k || seen[*k]) return fail(kSchema);
        seen[*k] = true;
        const Value& x = m.value;
        switch (*k) {
            case kValue:
                if (!x.is_string() || !profile::check_len(x.string, max_field_value_chars)) return fail(kSchema);
                break;
            case kSource: {
                if (!x.is_string()) return fail(kSchema);
                auto which = one_of(x.string, sources);
                if (!which) return fail(which.error());
                if (!*which) return fail(kSchema);
                // Index 0 of sources is "mrz"; a later source member could not reset this, since a
                // repeated key is refused.
                from_mrz = **which == 0;
                break;
            }
            case kVerified:
                if (!x.is_bool()) return fail(kSchema);
                verified = x.boolean;
                break;
            default:
                if (auto s = corrected_from(x); !s) return s;
                break;
        }
    }
    // corrected_from is the only optional member of a field.
    if (!seen[kValue] || !seen[kSource] || !seen[kVerified]) return fail(kSchema);
    // Only a machine-read value may be marked as verified.
    if (verified && !from_mrz) return fail(kSchema);
    return {};
}

// The "fields" object; returns the raw span of the "expiry_date" field's
// value when that field is present.
Result<std::optional<Text>> fields(const Value& v) {
    if (!v.is_object()) return fail(kSchema);
    std::optional<Text> expiry;
    for (const json::Member& m : v.members) {
        if (!valid_field_key(m.key)) return fail(kSchema);
        if (auto s = field_object(m.value); !s) return fail(s.error());
        // valid_field_key has already limited the key to plain ASCII without escapes, so comparing
        // raw bytes gives the same answer as decoding.
        const std::string_view raw(reinterpret_cast<const char*>(m.key.data()), m.key.size());
        if (raw == "expiry_date") {
            for (const json::Member& f : m.value.members) {
                // field_object has already checked this value is a string, so its span is safe to
                // keep.
                if (key_is(f.key, "value")) expiry = f.value.string;
            }
        }
    }
    return expiry;
}

Result<HeaderBlob> blob_entry(const Value& v, bool trashed) {
    enum : std::size_t { kBlobId, kContentType, kSize, kLabel, kTrashedAt, kPurgeDueAt };
    static constexpr std::array<std::string_view, 6> names = {"blob_id", "content_type", "size",
                                                              "label",   "trashed_at",   "purge_due_at"};
    static constexpr std::array<std::string_view, 3> types = {"image/jpeg", "application/pdf",
                                                              "application/vnd.apple.pkpass"};
    if (!v.is_object() || v.members.empty()) return fail(kSchema);
    std::array<bool, 6> seen{};
    HeaderBlob blob;
    for (const json::Member& m : v.members) {
        // Live blobs try only the first four names, so trashed_at or purge_due_at in a live entry
        // fails as an unknown key.
        auto k = lookup(m.key, names, trashed ? 6 : 4);
        if (!k || seen[*k]) return fail(kSchema);
        seen[*k] = true;
        const Value& x = m.value;
        switch (*k) {
            case kBlobId: {
                if (!x.is_string()) return fail(kSchema);
                auto id = parse_uuid(x.string);
                if (!id) return fail(kSchema);
                blob.blob_id = *id;
                break;
            }
            case kContentType: {
                if (!x.is_string()) return fail(kSchema);
                auto which = one_of(x.string, types);
                if (!which) return fail(which.error());
                if (!*which) return fail(VaultError::BlobType);
                // The table's index becomes the ContentType, so the order of types and the enum's
                // order must agree.
                blob.content_type = static_cast<ContentType>(**which);
                break;
            }
            case kSize:
                // Zero is a schema error, while a size above max_blob_size gets its own error.
                if (!x.is_number() || x.number == 0) return fail(kSchema);
                if (x.number > max_blob_size) return fail(VaultError::BlobTooLarge);
                blob.size = x.number;
                break;
            case kLabel:
                if (!x.is_string() || !profile::check_len(x.string, max_label_chars)) return fail(kSchema);
                break;
            default:
                if (!timestamp(x)) return fail(kSchema);
                break;
        }
    }
    // Trashed entries also need both timestamps; every entry needs id, type and size.
    if (trashed && (!seen[kTrashedAt] || !seen[kPurgeDueAt])) return fail(kSchema);
    if (!seen[kBlobId] || !seen[kContentType] || !seen[kSize]) return fail(kSchema);
    return blob;
}

Status reminders(const Value& v) {
    // At most 8 entries, each no more than 3650; the inner loop rejects repeats, so [30, 7, 30]
    // fails at the third item.
    if (!v.is_array() || v.items.size() > max_reminders) return fail(kSchema);
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        const Value& x = v.items[i];
        if (!x.is_number() || x.number > max_reminder_days) return fail(kSchema);
        for (std::size_t j = 0; j < i; ++j) {
            if (v.items[j].number == x.number) return fail(kSchema);
        }
    }
    return {};
}

Result<std::vector<HeaderBlob>> blobs(const Value& v) {
    if (!v.is_array()) return fail(kSchema);
    // An empty list and a too-long list get their own errors, unlike other shape errors.
    if (v.items.empty()) return fail(VaultError::NoBlobs);
    if (v.items.size() > max_blobs) return fail(VaultError::TooManyBlobs);
    std::vector<HeaderBlob> out;
    for (const Value& item : v.items) {
        auto b = blob_entry(item, false);
        if (!b) return fail(b.error());
        out.push_back(*b);
    }
    // Duplicates are checked only among live blobs; trashed entries are not compared with them.
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (out[i].blob_id == out[j].blob_id) return fail(kSchema);
        }
    }
    return out;
}

Result<std::vector<HeaderBlob>> trashed_blobs(const Value& v) {
    if (!v.is_array() || v.items.size() > max_trashed_blobs) return fail(kSchema);
    std::vector<HeaderBlob> out;
    for (const Value& item : v.items) {
        auto b = blob_entry(item, true);
        if (!b) return fail(b.error());
        out.push_back(*b);
    }
    return out;
}

// Unequal lengths compare unequal.
bool bytes_equal(Text a, Text b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

std::string_view as_str(DocType t) {
    switch (t) {
        case DocType::Passport:
            return "passport";
        case DocType::Visa:
            return "visa";
        case DocType::Ine:
            return "ine";
        case DocType::License:
            return "license";
        case DocType::Insurance:
            return "insurance";
        case DocType::Membership:
            return "membership";
        // Any value outside the six named cases maps to "other".
        default:
            return "other";
    }
}

Result<HeaderInfo> parse_header(std::span<const std::uint8_t> text) {
    enum : std::size_t {
        kSchemaVersion, kType, kTitle, kFields, kExpiresOn, kCautionFrom,
        kReminders, kNotes, kBlobs, kTrashedBlobs, kCreatedAt, kUpdatedAt, kKeyCount
    };
    static constexpr std::array<std::string_view, kKeyCount> names = {
        "schema_version", "type",  "title", "fields",        "expires_on", "caution_from",
        "reminders",      "notes", "blobs", "trashed_blobs", "created_at", "updated_at"};
    static constexpr std::array<std::string_view, 7> types = {"passport",  "visa",       "ine",  "license",
                                                              "insurance", "membership", "other"};

    // The size limit is applied before parsing, so an oversized text is never parsed.
    if (text.size() > max_header_bytes) return fail(VaultError::HeaderTooLarge);
    auto tree = json::parse(text, kSchema);
    if (!tree) return fail(tree.error());
    // Before any schema rule, so it decides even for a text of the wrong shape.
    if (auto s = forbidden_keys(*tree); !s) return fail(s.error());
    if (!tree->is_object() || tree->members.empty()) return fail(kSchema);

    HeaderInfo info;
    std::array<bool, kKeyCount> seen{};
    std::optional<Text> expires_on, caution_from, created_at, updated_at, expiry_field;
    for (const json::Member& m : tree->members) {
        auto k = lookup(m.key, names);
        if (!k || seen[*k]) return fail(kSchema);
        seen[*k] = true;
        const Value& x = m.value;
        switch (*k) {
            case kSchemaVersion:
                // Only schema version 1 is accepted.
                if (!x.is_number() || x.number != 1) return fail(kSchema);
                break;
            case kType: {
                if (!x.is_string()) return fail(kSchema);
                auto which = one_of(x.string, types);
                if (!which || !*which) return fail(kSchema);
                // The index into types becomes the DocType, so that table's order must match the
                // enum.
                info.doc_type = static_cast<DocType>(**which);
                break;
            }
            case kTitle:
                // The title must be non-empty as well as within its limit; notes may be empty.
                if (!x.is_string() || x.string.empty() || !profile::check_len(x.string, max_title_chars)) {
                    return fail(kSchema);
                }
                break;
            case kNotes:
                if (!x.is_string() || !profile::check_len(x.string, max_notes_chars)) return fail(kSchema);
                break;
            case kExpiresOn:
            case kCautionFrom: {
                auto d = date(x);
                if (!d) return fail(kSchema);
                (*k == kExpiresOn ? expires_on : caution_from) = *d;
                break;
            }
            case kCreatedAt:
            case kUpdatedAt: {
                auto t = timestamp(x);
                if (!t) return fail(kSchema);
                (*k == kCreatedAt ? created_at : updated_at) = *t;
                break;
            }
            case kReminders:
                if (auto s = reminders(x); !s) return fail(s.error());
                break;
            case kFields: {
                auto f = fields(x);
                if (!f) return fail(f.error());
                // f holds an optional, which stays empty when the fields object has no
                // expiry_date.
                expiry_field = *f;
                break;
            }
            case kBlobs: {
                auto b = blobs(x);
                if (!b) return fail(b.error());
                info.blobs = std::move(*b);
                break;
            }
            default: {
                auto b = trashed_blobs(x);
                if (!b) return fail(b.error());
                info.trashed_blobs = std::move(*b);
                break;
            }
        }
    }

    // expires_on, caution_from, notes and trashed_blobs are optional; every other key is required.
    for (std::size_t required : {kSchemaVersion, kType, kTitle, kFields, kReminders, kBlobs, kCreatedAt, kUpdatedAt}) {
        if (!seen[required]) return fail(kSchema);
    }
    // A read expiry date must be a real date and agree with the header's own.
    if (expiry_field) {
        // The field's value is compared byte for byte with expires_on, so equal dates written
        // differently still fail.
        if (!profile::check_date(*expiry_field)) return fail(kSchema);
        if (!expires_on || !bytes_equal(*expiry_field, *expires_on)) return fail(kSchema);
    }
    if (caution_from) {
        if (!expires_on) return fail(kSchema);
        // Compared byte by byte: caution_from fails whenever expires_on sorts before it, and it
        // cannot appear without expires_on.
        if (std::lexicographical_compare(expires_on->begin(), expires_on->end(), caution_from->begin(),
                                         caution_from->end())) {
            return fail(kSchema);
        }
    }
    // Both timestamps are required above, so the dereferences always hold a value; equal times
    // pass.
    if (ts_key(*updated_at) < ts_key(*created_at)) return fail(kSchema);

    // The tree's strings are views into `text`, so the result must not outlive the input bytes.
    info.tree = std::move(*tree);
    return info;
}

Result<HeaderInfo> validate_header(std::span<const std::uint8_t> text) {
    auto info = parse_header(text);
    if (!info) return info;
    // The tree is dropped so the returned info carries only the extracted values.
    info->tree = Value{};
    return info;
}

Result<HeaderSummary> summary(std::span<const std::uint8_t> text) {
    auto info = parse_header(text);
    if (!info) return fail(info.error());
    std::optional<SecretBytes> title;
    std::optional<SecretBytes> expires_on;
    for (const json::Member& m : info->tree.members) {
        // A non-string title is impossible after parse_header; non-string members are simply
        // skipped here.
        if (!m.value.is_string()) continue;
        if (key_is(m.key, "title")) {
            auto t = decode(m.value.string);
            if (!t) return fail(t.error());
            title = std::move(*t);
        } else if (key_is(m.key, "expires_on") && m.value.string.size() == 10) {
            expires_on = SecretBytes::from_slice(m.value.string);
        }
    }
    if (!title) return fail(kSchema);
    return HeaderSummary{info->doc_type, std::move(*title), std::move(expires_on)};
}

Result<std::optional<SecretBytes>> field_value(std::span<const std::uint8_t> text, std::string_view key) {
    auto info = parse_header(text);
    if (!info) return fail(info.error());
    for (const json::Member& top : info->tree.members) {
        if (!key_is(top.key, "fields")) continue;
        if (!top.value.is_object()) return fail(kSchema);
        // Duplicate top-level keys are refused by parse_header, so only one "fields" member
        // exists; once it is found, a missing key yields an empty optional.
        for (const json::Member& field : top.value.members) {
            auto eq = profile::str_eq(field.key, key);
            if (!eq) return fail(eq.error());
            if (!*eq) continue;
            if (!field.value.is_object()) return fail(kSchema);
            for (const json::Member& f : field.value.members) {
                if (!key_is(f.key, "value")) continue;
                if (!f.value.is_string()) return fail(kSchema);
                auto decoded = decode(f.value.string);
                if (!decoded) return fail(decoded.error());
                return std::optional<SecretBytes>{std::move(*decoded)};
            }
            // A matching field without a "value" member is a schema error.
            return fail(kSchema);
        }
        return std::optional<SecretBytes>{};
    }
    return std::optional<SecretBytes>{};
}

}  // namespace vault_core::document
