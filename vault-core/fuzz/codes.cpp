// Codes people type or links they paste: the recovery code, the displayed
// fingerprint, the Crockford base-32 symbols under both, and an invitation
// link's id and fragment. The first byte picks which. A code that reads
// must read again, unchanged, from the form the project writes it in.

#include "vault-core/fuzz/support/fuzz.hpp"
#include "vault-core/src/crockford.hpp"
#include "vault-core/src/crypto/ffi.hpp"
#include "vault-core/src/hashes.hpp"
#include "vault-core/src/identity/fingerprint.hpp"
#include "vault-core/src/invitation.hpp"
#include "vault-core/src/recovery/key.hpp"

namespace {

using namespace vault_core;
using vault_fuzz::Bytes;

// The first input byte is taken modulo FormCount, which is 4, to pick the form.
enum Form : std::uint8_t { RecoveryCode, Fingerprint, Crockford, InviteLink, FormCount };

// The form byte comes first, then the raw text.
Bytes tagged(Form form, std::string_view text) {
    Bytes out{form};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // A new random key is made each time seeds() runs, so the recovery seeds differ from run to
    // run.
    auto key = recovery::RecoveryKey::generate();
    auto visual = vault_fuzz::must(key.visual());
    const std::string code(vault_fuzz::must(visual.as_str()));
    out.push_back(tagged(RecoveryCode, code));
    // This seed differs from the displayed code in case, in surrounding spaces and a newline, and
    // in its first three characters, which are replaced by " t1 ".
    std::string typed = " t1 " + code.substr(3) + "\n";
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(tagged(RecoveryCode, typed));

    std::array<std::uint8_t, 25> prefix;
    // The fixed prefix bytes are i × 37 truncated to a byte. For example, i = 7 gives 259, stored
    // as 3.
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(i * 37);
    const std::string display = hashes::fingerprint_display(prefix);
    out.push_back(tagged(Fingerprint, display));
    // The second fingerprint seed adds spaces at both ends and a hyphen after the 20th character
    // of the display form.
    out.push_back(tagged(Fingerprint, "  " + display.substr(0, 20) + "-" + display.substr(20) + "  "));

    // The layout is the form byte, then 10, which becomes the output length (10 % 32), then 20
    // symbols.
    Bytes crock{Crockford, 10};
    for (char c : std::string_view("0123456789ABCDEFGHJK")) crock.push_back(static_cast<std::uint8_t>(c));
    out.push_back(std::move(crock));

    // A link as `create` writes it: the id after "/i/", the fragment after it.
    const vault_core::Id family{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
    // `must` unwraps each result. The invitation uses a fixed family id, no second id, the Viewer
    // role, a host and a fixed time.
    auto created = vault_fuzz::must(invitation::create(family, std::nullopt, Role::Viewer, "vault.example:8443", 1700000000));
    const std::string url(vault_fuzz::must(created.url.handoff_str()));
    const auto at = url.find("/i/");
    const auto hash = url.find('#');
    FUZZ_CHECK(at != std::string::npos && hash != std::string::npos);
    // The id text is what lies between "/i/" and '#'. The fragment is kept with its '#'.
    const std::string id_text = url.substr(at + 3, hash - at - 3);
    // The seed is kept only after the link it is built from opens.
    FUZZ_CHECK(invitation::open_link(id_text, url.substr(hash)).has_value());
    // The layout is the form byte, one byte for the id length (which invite_link reads back as the
    // take length), the id text, then the fragment.
    Bytes link{InviteLink, static_cast<std::uint8_t>(id_text.size())};
    link.insert(link.end(), id_text.begin(), id_text.end());
    link.insert(link.end(), url.begin() + static_cast<std::ptrdiff_t>(hash), url.end());
    out.push_back(std::move(link));
    return out;
}

void recovery_code(std::string_view text) {
    auto key = recovery::RecoveryKey::parse(text);
    if (!key) return;
    auto visual = key->visual();
    FUZZ_CHECK(visual.has_value());
    auto shown = visual->as_str();
    // The displayed code must be exactly kCodeChars long, whatever spacing or case the input had.
    FUZZ_CHECK(shown && shown->size() == recovery::kCodeChars);
    auto again = recovery::RecoveryKey::parse(*shown);
    FUZZ_CHECK(again.has_value());
    // Parsing the shown form must give the same checksum12, and showing it again must give
    // identical text.
    FUZZ_CHECK(again->checksum12() == key->checksum12());
    auto shown_again = again->visual();
    FUZZ_CHECK(shown_again && *shown_again->as_str() == *shown);
}

void fingerprint_text(std::string_view text) {
    auto visual = identity::fingerprint::parse_visual(text);
    if (!visual) return;
    // The parsed value is displayed in the project's form, and that text must parse to a matching
    // fingerprint.
    const std::string display = hashes::fingerprint_display(*visual);
    auto again = identity::fingerprint::parse_visual(display);
    FUZZ_CHECK(again && identity::fingerprint::matches(*again, *visual));
}

void crockford_symbols(vault_fuzz::Input& in) {
    // One byte sets the output length, from 0 to 31. The rest of the input is the symbols.
    std::vector<std::uint8_t> out(in.byte() % 32);
    const auto symbols = in.rest();
    auto decoded = crockford::decode_into(symbols, out);
    if (!decoded) {
        // On failure, the error position must be 1-based within the symbols, and the zero-filled
        // output must remain all zero, with no partial bytes.
        FUZZ_CHECK(decoded.error().position >= 1 && decoded.error().position <= symbols.size());
        FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
        return;
    }
    // Re-encoding into exactly as many symbols must give back the input, so any text that decodes
    // must be the very text encode_into writes.
    std::vector<std::uint8_t> again(symbols.size());
    FUZZ_CHECK(crockford::encode_into(out, again).has_value());
    FUZZ_CHECK(std::equal(again.begin(), again.end(), symbols.begin(), symbols.end()));
}

void invite_link(vault_fuzz::Input& in) {
    // One byte gives the id length, from 0 to 255, and the rest of the input is the fragment.
    const auto id_text = vault_fuzz::text_of(in.take(in.byte()));
    const auto fragment = vault_fuzz::text_of(in.rest());
    auto opened = invitation::open_link(id_text, fragment);
    if (!opened) {
        // Every rejected link must report InvFormat and no other error.
        FUZZ_CHECK(opened.error() == VaultError::InvFormat);
        return;
    }
    // The id reads back to the text it came from.
    std::array<char, invitation::kB64Chars> text{};
    FUZZ_CHECK(crypto::ffi::base64url_encode(text, opened->invitation_id()).has_value());
    FUZZ_CHECK(std::string_view(text.data(), text.size()) == id_text);
    // An opened link must also yield a token.
    FUZZ_CHECK(opened->token().has_value());
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vault_fuzz::Input in(data, size);
    // The default branch takes InviteLink, the only remaining value after the modulo.
    switch (in.byte() % FormCount) {
        case RecoveryCode:
            recovery_code(vault_fuzz::text_of(in.rest()));
            break;
        case Fingerprint:
            fingerprint_text(vault_fuzz::text_of(in.rest()));
            break;
        case Crockford:
            crockford_symbols(in);
            break;
        default:
            invite_link(in);
            break;
    }
    return 0;
}
