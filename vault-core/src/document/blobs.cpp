/*
 * Checks a blob plaintext's leading bytes against its declared content type, renders ids as
 * 36-character text, and rewrites a header's blob ids inside a guarded copy. rewrite_blob_ids
 * depends on the parsed tree holding views into the original text: it turns those views into byte
 * offsets, overwrites each 36-byte id in place and then splices the trashed_blobs value down to an
 * empty array, so every byte outside those ranges is kept.
 */
#include "vault-core/src/document/blobs.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/src/profile/chars.hpp"

namespace vault_core::document {

namespace {

constexpr VaultError kSchema = VaultError::HeaderSchema;
constexpr std::size_t kIdTextBytes = 36;

// A plaintext shorter than the prefix never matches.
bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A key that cannot be decoded names nothing.
bool key_is(json::Text key, std::string_view name) {
    auto eq = profile::str_eq(key, name);
    return eq && *eq;
}

bool is_ws(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }

// Offset of `inner` within `outer`; `inner` is a view the parser took of it.
std::size_t offset_in(std::span<const std::uint8_t> outer, std::span<const std::uint8_t> inner) {
    // Valid only when inner points into outer's buffer; a view from any other buffer gives a
    // meaningless offset.
    return static_cast<std::size_t>(inner.data() - outer.data());
}

}  // namespace

Status check_magic(ContentType type, std::span<const std::uint8_t> plaintext) {
    static constexpr std::array<std::uint8_t, 3> jpeg = {0xFF, 0xD8, 0xFF};
    static constexpr std::array<std::uint8_t, 5> pdf = {'%', 'P', 'D', 'F', '-'};
    static constexpr std::array<std::uint8_t, 4> zip = {0x50, 0x4B, 0x03, 0x04};
    bool ok = false;
    switch (type) {
        case ContentType::Jpeg:
            ok = starts_with(plaintext, jpeg);
            break;
        case ContentType::Pdf:
            ok = starts_with(plaintext, pdf);
            break;
        case ContentType::Pkpass:
            ok = starts_with(plaintext, zip);
            break;
    }
    if (!ok) return fail(VaultError::BlobType);
    return {};
}

std::string blob_id_text(const Id& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kIdTextBytes);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4
        // dashes make the 36 bytes reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[id[i] >> 4]);
        out.push_back(digits[id[i] & 0x0F]);
    }
    return out;
}

Result<SecretBytes> rewrite_blob_ids(const SecretBytes& text, const json::Value& tree, std::span<const Id> new_ids) {
    const std::span<const std::uint8_t> bytes = text.span();
    if (!tree.is_object()) return fail(kSchema);

    std::vector<std::size_t> id_offsets;
    std::optional<std::pair<std::size_t, std::size_t>> trash;  // value extent [start, end)
    for (const json::Member& m : tree.members) {
        if (key_is(m.key, "blobs")) {
            if (!m.value.is_array()) return fail(kSchema);
            for (const json::Value& entry : m.value.items) {
                if (!entry.is_object()) return fail(kSchema);
                for (const json::Member& f : entry.members) {
                    if (!key_is(f.key, "blob_id")) continue;
                    // Each new id text is also 36 bytes, so requiring this length lets the
                    // overwrite below keep every other offset in place.
                    if (!f.value.is_string() || f.value.string.size() != kIdTextBytes) return fail(kSchema);
                    id_offsets.push_back(offset_in(bytes, f.value.string));
                }
            }
        } else if (key_is(m.key, "trashed_blobs")) {
            // The key's closing quote is the byte right after its span.
            std::size_t at = offset_in(bytes, m.key) + m.key.size() + 1;
            while (at < bytes.size() && is_ws(bytes[at])) ++at;
            if (at >= bytes.size() || bytes[at] != ':') return fail(kSchema);
            ++at;
            while (at < bytes.size() && is_ws(bytes[at])) ++at;
            auto end = json::value_end(bytes, at, kSchema);
            if (!end) return fail(end.error());
            trash = std::pair{at, *end};
        }
    }
    // Ids are paired with blob_id fields by position, so the counts must match exactly.
    if (id_offsets.size() != new_ids.size()) return fail(kSchema);

    auto copied = SecretBytes::copy_of(bytes);
    if (!copied) return fail(copied.error());
    SecretBytes edited = std::move(*copied);
    // Ids are written before the splice, because the splice shortens the text and would shift the
    // recorded offsets.
    for (std::size_t k = 0; k < new_ids.size(); ++k) {
        const std::string id = blob_id_text(new_ids[k]);
        std::copy(id.begin(), id.end(), edited.data() + id_offsets[k]);
    }
    if (!trash) return edited;
    static constexpr std::array<std::uint8_t, 2> empty = {'[', ']'};
    auto spliced = SecretBytes::splice(edited, trash->first, trash->second, empty);
    // Only an internal failure keeps its own error; any other splice failure counts as a schema
    // mismatch.
    if (!spliced) return fail(spliced.error() == VaultError::Internal ? VaultError::Internal : kSchema);
    return std::move(*spliced);
}

}  // namespace vault_core::document
