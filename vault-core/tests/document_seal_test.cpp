/*
 * Exercises document sealing, opening, updating and rekeying end to end, using a session that
 * holds an owner and a viewer persona key. The fixture helpers drive DocumentSealer or
 * DocumentRekey in their required order: create or update, then one seal_next or reseal_next per
 * listed blob in header order, then finish. Each helper then assembles the resulting DocumentRow
 * together with the envelopes a backend would keep by blob id. The tests check round trips, the 46
 * bytes each envelope adds, size limits, role and grant checks, the order in which errors are
 * reported, version watermarks and the header text a rekey produces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vault-core/src/aad.hpp"
#include "vault-core/src/document/open.hpp"
#include "vault-core/src/document/rekey.hpp"
#include "vault-core/src/document/sealer.hpp"
#include "vault-core/src/document/values.hpp"
#include "vault-core/src/envelope/aead.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-core/tests/support/test_util.hpp"

namespace vault_core::document {
namespace {

using vault_test::Bytes;
using vault_test::bytes_of;
using vault_test::framed_for_sealing;
using vault_test::make_id;

// Largest 32-bit value, used as a header or DEK version that can no longer be incremented.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Loads a fixture from the documents test data; a missing file fails the test through EXPECT_TRUE
// but still returns, giving empty bytes instead of aborting.
Bytes read_file(const std::string& name) {
    std::ifstream in(vault_test::test_data("documents/" + name), std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Copies bytes into a std::string so decrypted header text can be compared with the JSON that was
// sealed.
std::string str(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// n bytes that begin like the type's files (as much of the start as fits).
Bytes jpeg_bytes(std::size_t n) {
    static constexpr std::uint8_t start[] = {0xFF, 0xD8, 0xFF};
    // Everything after the leading bytes is filler 0x11; for n below 3 only the first n leading
    // bytes are written.
    Bytes b(n, 0x11);
    std::copy_n(start, std::min<std::size_t>(n, 3), b.begin());
    return b;
}
Bytes pdf_bytes(std::size_t n) {
    // The leading "%PDF-" is cut to n bytes and the rest is spaces; copy_n takes at most 5
    // characters, so the literal's terminating zero is never copied.
    Bytes b(n, ' ');
    std::copy_n("%PDF-", std::min<std::size_t>(n, 5), b.begin());
    return b;
}

// Builds a blob id from one distinguishing byte via make_id, so tests can name blobs 0x50, 0x51
// and so on.
Id blob_id(std::uint8_t first) { return make_id(first); }

// One entry of a header's blob lists.
struct Entry {
    Id id;
    std::string type;
    // Plaintext size declared in the header; the stored envelope for it is this plus 46 bytes.
    std::uint64_t size;
};

// The type string must agree with what the sealer finds in the plaintext, or seal_next fails with
// BlobType.
Entry jpeg_entry(std::uint8_t id, std::uint64_t size) { return {blob_id(id), "image/jpeg", size}; }
Entry pdf_entry(std::uint8_t id, std::uint64_t size) { return {blob_id(id), "application/pdf", size}; }

// Renders one blob entry using the id's canonical text form; trashed entries also carry trashed_at
// and purge_due_at timestamps.
std::string entry_json(const Entry& e, bool trashed) {
    std::string s = R"({"blob_id":")" + blob_id_text(e.id) + R"(","content_type":")" + e.type +
                    R"(","size":)" + std::to_string(e.size);
    if (trashed) s += R"(,"trashed_at":"2024-02-01T00:00:00Z","purge_due_at":"2024-03-02T00:00:00Z")";
    return s + "}";
}

// Builds a full header: schema version 1, passport type, the given title and the live blobs in the
// given order, which is also the order the sealer expects plaintexts. trashed_blobs is written
// only when non-empty, so a header without trash omits the member entirely.
std::string header_json(const std::vector<Entry>& blobs, const std::vector<Entry>& trash = {},
                        const std::string& title = "Pasaporte de Ana") {
    std::string s = R"({"schema_version":1,"type":"passport","title":")" + title +
                    R"(","fields":{},"reminders":[30],"blobs":[)";
    for (std::size_t i = 0; i < blobs.size(); ++i) s += (i ? "," : "") + entry_json(blobs[i], false);
    s += "]";
    if (!trash.empty()) {
        s += R"(,"trashed_blobs":[)";
        for (std::size_t i = 0; i < trash.size(); ++i) s += (i ? "," : "") + entry_json(trash[i], true);
        s += "]";
    }
    return s + R"(,"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z"})";
}

// A document as the backend keeps it: the row and the blob envelopes by id.
struct Stored {
    // Row fields as the opening functions read them: ids, versions, the wrapped DEK, the header
    // ciphertext and the listed blob ids with envelope sizes.
    DocumentRow row;
    // Envelope bytes keyed by blob id; lookups use .at(), so asking for an id never stored throws
    // instead of yielding empty bytes.
    std::map<Id, Bytes> envelopes;
};

// Flips the lowest bit of the last byte, enough to break authentication of an envelope; b must be
// non-empty because back() is used.
Bytes tampered(Bytes b) {
    b.back() ^= 0x01;
    return b;
}

class Documents : public testing::Test {
protected:
    // The single device identity; the fixture session and the watermark-guarded session later on
    // both open from it.
    vault_test::TestIdentity me = vault_test::make_identity(make_id(0x01), 1);
    // Session holding the persona keys given below; every seal and open in the tests goes through
    // it.
    CoreSession session = vault_test::open_session(me);
    // Owner persona whose key lets this session create, update and rekey documents.
    vault_test::TestPersona owner = vault_test::give_persona(session, make_id(0x20), make_id(0x30));
    // Second persona with the Viewer role: it can open documents, but every sealing path refuses
    // it with Perm.
    vault_test::TestPersona viewer =
        vault_test::give_persona(session, make_id(0x21), make_id(0x30), Role::Viewer);
    // Document id used by every row in the tests; it is bound into the wrap, header and blob
    // associated data.
    Id doc = make_id(0x40);

    // Seals a new document of `owner` with every blob plaintext in order.
    Stored seal_new(const std::string& header, const std::vector<Bytes>& plaintexts) {
        auto sealer = DocumentSealer::create(session, owner.persona_id, doc, bytes_of(header));
        EXPECT_TRUE(sealer.has_value()) << sealer.error();
        // A new document starts at DEK version 1 with no stored envelopes, so finish treats every
        // listed blob as newly sealed.
        return finish(std::move(*sealer), plaintexts, {owner.persona_id, 1, {}});
    }

    Stored update(const Stored& old, const std::string& header, const std::vector<Bytes>& added) {
        // false is the rotation flag; passing true makes update refuse with DocRotateRequired.
        auto sealer = DocumentSealer::update(session, old.row, false, bytes_of(header));
        EXPECT_TRUE(sealer.has_value()) << sealer.error();
        // An update keeps the row's persona and DEK version and passes the old envelopes, so
        // `added` needs plaintexts only for blobs the old row lacks.
        return finish(std::move(*sealer), added, {old.row.persona_id, old.row.dek_version, old.envelopes});
    }

    // Re-encrypts the document under a fresh DEK: blobs() pairs each old blob with its new id, and
    // reseal_next must receive the old envelopes in that same order before finish can succeed.
    Stored rekey(const Stored& old) {
        auto rk = DocumentRekey::create(session, old.row);
        EXPECT_TRUE(rk.has_value()) << rk.error();
        Stored out;
        for (const auto& [blob, new_id] : rk->blobs()) {
            auto env = rk->reseal_next(old.envelopes.at(blob.blob_id));
            EXPECT_TRUE(env.has_value()) << env.error();
            out.envelopes[new_id] = std::move(*env);
        }
        auto done = std::move(*rk).finish();
        EXPECT_TRUE(done.has_value()) << done.error();
        // Every version comes from finish, since rekeying raises both the DEK and header versions
        // while the persona key version stays as it was.
        out.row = DocumentRow{doc,         old.row.persona_id, done->cp_version,       done->dek_version,
                              done->header_version, done->dek_wrap,     done->header_ct,        done->blobs};
        return out;
    }

    // Decrypts the row's header and returns its text, or empty bytes after recording the error, so
    // tests can compare the result directly.
    Bytes header_of(const DocumentRow& row) {
        auto text = open_header(session, row);
        EXPECT_TRUE(text.has_value()) << text.error();
        return text ? Bytes(text->span().begin(), text->span().end()) : Bytes{};
    }

    // Opens one blob with the buffered open_blob and returns its plaintext or empty bytes; s must
    // hold an envelope for id or .at() throws.
    Bytes blob_of(const Stored& s, const Id& id) {
        auto blob = open_blob(session, s.row, id, s.envelopes.at(id));
        EXPECT_TRUE(blob.has_value()) << blob.error();
        return blob ? Bytes(blob->plaintext.span().begin(), blob->plaintext.span().end()) : Bytes{};
    }

private:
    // What finish needs from the document being sealed: its persona, the DEK version to record,
    // and envelopes already stored for kept blobs.
    struct Base {
        Id persona_id;
        std::uint32_t dek_version;
        std::map<Id, Bytes> envelopes;
    };

    // Seals each plaintext and builds the row from finish's output. Envelopes are then assigned by
    // walking done->blobs: an id already in the old envelopes keeps its stored bytes, and each
    // other id takes the next freshly sealed envelope. This relies on new blobs appearing in the
    // row in the order they were sealed.
    Stored finish(DocumentSealer sealer, const std::vector<Bytes>& plaintexts, Base base) {
        std::vector<Bytes> sealed;
        for (const Bytes& p : plaintexts) {
            auto env = sealer.seal_next(p);
            EXPECT_TRUE(env.has_value()) << env.error();
            // Each envelope is its plaintext plus 46 bytes; a 3-byte JPEG gives 49.
            EXPECT_EQ(env->size(), p.size() + 46);
            sealed.push_back(std::move(*env));
        }
        auto done = std::move(sealer).finish();
        EXPECT_TRUE(done.has_value()) << done.error();
        Stored out;
        out.row = DocumentRow{doc,  base.persona_id,     done->cp_version, base.dek_version, done->header_version,
                              done->dek_wrap, done->header_ct, done->blobs};
        // Newly sealed blobs are the ones the old document did not have.
        std::size_t k = 0;
        for (const StoredBlob& b : done->blobs) {
            if (auto it = base.envelopes.find(b.blob_id); it != base.envelopes.end()) {
                out.envelopes[b.blob_id] = it->second;
            } else {
                out.envelopes[b.blob_id] = sealed.at(k++);
            }
        }
        // Every freshly sealed envelope must have been taken by exactly one new row entry.
        EXPECT_EQ(k, sealed.size());
        return out;
    }
};

TEST_F(Documents, RealFilesComeBackByteForByte) {
    const Bytes pdf = read_file("sample.pdf");
    const Bytes jpg = read_file("sample.jpg");
    const std::string header = header_json({pdf_entry(0x50, pdf.size()), jpeg_entry(0x51, jpg.size())});
    const Stored s = seal_new(header, {pdf, jpg});

    // A new row starts at persona key version 1 and header version 1; the 78-byte wrap is a
    // 32-byte key plus the same 46 bytes of envelope overhead.
    EXPECT_EQ(s.row.cp_version, 1u);
    EXPECT_EQ(s.row.header_version, 1u);
    EXPECT_EQ(s.row.dek_wrap.size(), 78u);
    EXPECT_EQ(s.row.blobs, (std::vector<StoredBlob>{{blob_id(0x50), pdf.size() + 46}, {blob_id(0x51), jpg.size() + 46}}));
    EXPECT_EQ(str(header_of(s.row)), header);

    // Opening reports the content type found in each blob alongside the plaintext, which is
    // compared with ct_eq.
    auto opened_pdf = open_blob(session, s.row, blob_id(0x50), s.envelopes.at(blob_id(0x50)));
    ASSERT_TRUE(opened_pdf.has_value()) << opened_pdf.error();
    EXPECT_EQ(opened_pdf->content_type, ContentType::Pdf);
    EXPECT_TRUE(opened_pdf->plaintext.ct_eq(pdf));
    auto opened_jpg = open_blob(session, s.row, blob_id(0x51), s.envelopes.at(blob_id(0x51)));
    ASSERT_TRUE(opened_jpg.has_value()) << opened_jpg.error();
    EXPECT_EQ(opened_jpg->content_type, ContentType::Jpeg);
    EXPECT_TRUE(opened_jpg->plaintext.ct_eq(jpg));

    // The DEK is really wrapped under the persona key, and blobs are bound
    // to their own id.
    auto dek = unwrap_dek(session, s.row);
    ASSERT_TRUE(dek.has_value());
    // Unwrapping by hand under the owner's persona key, with the document, persona, key version 1
    // and DEK version 1 as associated data, must give the key that unwrap_dek returned.
    auto raw = envelope::aead::open(s.row.dek_wrap, owner.cp, Aad::DekWrap{doc, owner.persona_id, 1, 1});
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(dek->ct_eq(raw->span()));
    // The PDF's envelope presented under the JPEG's id fails BlobAuth, so the blob id is part of
    // what each envelope authenticates.
    EXPECT_EQ(open_blob(session, s.row, blob_id(0x51), s.envelopes.at(blob_id(0x50))).error(), VaultError::BlobAuth);
}

// A blob sealed where its plaintext lies opens with the buffered form and
// the other way round, also at the largest size.
TEST_F(Documents, InPlaceSealingAndOpeningMeetTheBufferedForms) {
    const Bytes pdf = read_file("sample.pdf");
    // 26214400 bytes is 25 × 1048576, the largest blob SizeLimitsAtTheBoundaries shows the sealer
    // accepting.
    const Bytes big = pdf_bytes(26214400);
    const std::string header = header_json({pdf_entry(0x50, pdf.size()), pdf_entry(0x51, big.size())});
    auto sealer = DocumentSealer::create(session, owner.persona_id, doc, bytes_of(header));
    ASSERT_TRUE(sealer.has_value());
    // The first blob is sealed where it lies in its framed buffer, and the second with the
    // buffered seal_next; each is then opened the other way.
    Bytes first = framed_for_sealing(pdf);
    ASSERT_TRUE(sealer->seal_next_in_place(first).has_value());
    auto second = sealer->seal_next(big);
    ASSERT_TRUE(second.has_value());
    auto done = std::move(*sealer).finish();
    ASSERT_TRUE(done.has_value());
    // The sealer's result is combined with DEK version 1, as for any new document.
    const DocumentRow row{doc,           owner.persona_id, done->cp_version, 1, done->header_version,
                          done->dek_wrap, done->header_ct,   done->blobs};

    auto buffered = open_blob(session, row, blob_id(0x50), first);
    ASSERT_TRUE(buffered.has_value()) << buffered.error();
    EXPECT_TRUE(buffered->plaintext.ct_eq(pdf));

    Bytes lying = *second;
    // Opening in place decrypts inside `lying`: the returned plaintext view starts
    // kCiphertextOffset bytes into that buffer, so the result points into the caller's memory.
    auto opened = open_blob_in_place(session, row, blob_id(0x51), lying);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->content_type, ContentType::Pdf);
    EXPECT_EQ(opened->plaintext.data(), lying.data() + envelope::aead::kCiphertextOffset);
    EXPECT_TRUE(std::equal(opened->plaintext.begin(), opened->plaintext.end(), big.begin(), big.end()));
}

TEST_F(Documents, SizeLimitsAtTheBoundaries) {
    // The largest blob: sealed, stored and opened whole.
    const Bytes big = pdf_bytes(26214400);
    const Stored s = seal_new(header_json({pdf_entry(0x50, big.size())}), {big});
    // 26214400 + 46 gives an envelope of 26214446 bytes.
    EXPECT_EQ(s.row.blobs.at(0).envelope_size, 26214400u + 46);
    EXPECT_EQ(blob_of(s, blob_id(0x50)), big);
    // One byte over the limit is refused when create validates the header, before any plaintext is
    // fed.
    EXPECT_EQ(DocumentSealer::create(session, owner.persona_id, doc,
                                     bytes_of(header_json({pdf_entry(0x50, 26214401)})))
                  .error(),
              VaultError::BlobTooLarge);

    // The largest header text, padded with trailing whitespace.
    std::string header = header_json({jpeg_entry(0x51, 3)});
    // Padding with spaces to exactly 65536 bytes keeps the JSON valid and reaches the header
    // limit; the text comes back unchanged, padding included.
    header.resize(65536, ' ');
    const Stored h = seal_new(header, {jpeg_bytes(3)});
    EXPECT_EQ(str(header_of(h.row)), header);
    // One byte past 65536 makes create fail with HeaderTooLarge.
    header.push_back(' ');
    EXPECT_EQ(DocumentSealer::create(session, owner.persona_id, doc, bytes_of(header)).error(),
              VaultError::HeaderTooLarge);
}

TEST_F(Documents, BlobsAreCheckedAsTheyAreFed) {
    const std::string header = header_json({jpeg_entry(0x50, 4), pdf_entry(0x51, 6)});
    auto sealer = DocumentSealer::create(session, owner.persona_id, doc, bytes_of(header));
    ASSERT_TRUE(sealer.has_value());
    // debug() shows the number of blobs listed in the header, here 2.
    EXPECT_EQ(sealer->debug(), "DocumentSealer(blobs=2)");

    struct Step {
        const char* what;
        Bytes plaintext;
        std::optional<VaultError> error;
    };
    // Steps are fed in order to one sealer, and a rejected plaintext does not use up its slot,
    // which is why the correct JPEG still succeeds after three failures. A wrong size gives
    // HeaderBlobMismatch, the right size with the other type gives BlobType, and feeding after
    // both blobs are sealed gives Arg.
    const std::vector<Step> steps = {
        {"one byte short", jpeg_bytes(3), VaultError::HeaderBlobMismatch},
        {"one byte over", jpeg_bytes(5), VaultError::HeaderBlobMismatch},
        {"a pdf declared as jpeg", pdf_bytes(4), VaultError::BlobType},
        {"the jpeg", jpeg_bytes(4), std::nullopt},
        {"a jpeg declared as pdf", jpeg_bytes(6), VaultError::BlobType},
        {"the pdf", pdf_bytes(6), std::nullopt},
        {"nothing left", pdf_bytes(6), VaultError::Arg},
    };
    for (const Step& step : steps) {
        auto env = sealer->seal_next(step.plaintext);
        if (step.error) {
            ASSERT_FALSE(env.has_value()) << step.what;
            EXPECT_EQ(env.error(), *step.error) << step.what;
        } else {
            EXPECT_TRUE(env.has_value()) << step.what;
        }
    }
    EXPECT_TRUE(std::move(*sealer).finish().has_value());

    // Sealing where the plaintext lies checks the same, in the same order.
    auto in_place = DocumentSealer::create(session, owner.persona_id, doc, bytes_of(header));
    ASSERT_TRUE(in_place.has_value());
    for (const Step& step : steps) {
        // The in-place sealer must report the same error as the buffered one at every step.
        Bytes buffer = framed_for_sealing(step.plaintext);
        auto st = in_place->seal_next_in_place(buffer);
        if (step.error) {
            ASSERT_FALSE(st.has_value()) << step.what;
            EXPECT_EQ(st.error(), *step.error) << step.what;
        } else {
            EXPECT_TRUE(st.has_value()) << step.what;
        }
    }
    EXPECT_TRUE(std::move(*in_place).finish().has_value());
    // A buffer one byte shorter than the envelope overhead holds no room for plaintext and is
    // reported as a size mismatch with the header.
    Bytes too_short(envelope::aead::kOverheadBytes - 1, 0);
    EXPECT_EQ(DocumentSealer::create(session, owner.persona_id, doc, bytes_of(header))->seal_next_in_place(too_short).error(),
              VaultError::HeaderBlobMismatch);

    // Two bytes can never be a JPEG, whatever the header says.
    auto tiny = DocumentSealer::create(session, owner.persona_id, doc, bytes_of(header_json({jpeg_entry(0x50, 2)})));
    ASSERT_TRUE(tiny.has_value());
    // The size matches the header here, so the refusal comes from the type check alone.
    EXPECT_EQ(tiny->seal_next(Bytes{0xFF, 0xD8}).error(), VaultError::BlobType);

    auto half = DocumentSealer::create(session, owner.persona_id, doc, bytes_of(header));
    ASSERT_TRUE(half->seal_next(jpeg_bytes(4)).has_value());
    // finish with one listed blob still unsealed fails with Arg.
    EXPECT_EQ(std::move(*half).finish().error(), VaultError::Arg);
}

TEST_F(Documents, KeysAndRoles) {
    const std::string header = header_json({jpeg_entry(0x50, 3)});
    const Stored s = seal_new(header, {jpeg_bytes(3)});

    // The viewer's copy of the same document.
    Stored v = s;
    // The viewer's row reuses the blob envelope unchanged. Only the wrap and the header are
    // resealed, because their associated data names the persona, while a blob's names only the
    // document, the blob id and the DEK version.
    v.row.persona_id = viewer.persona_id;
    {
        auto dek = unwrap_dek(session, s.row);
        ASSERT_TRUE(dek.has_value());
        // Rewraps the same DEK under the viewer's persona key at key version 1 and DEK version 1.
        v.row.dek_wrap = envelope::aead::seal(viewer.cp, dek->span(), Aad::DekWrap{doc, viewer.persona_id, 1, 1}).value();
        v.row.header_ct =
            envelope::aead::seal(*dek, bytes_of(header), Aad::DocumentHeader{doc, viewer.persona_id, 1, 1}).value();
    }
    EXPECT_TRUE(unwrap_dek(session, v.row).has_value());
    EXPECT_EQ(str(header_of(v.row)), header);
    EXPECT_EQ(blob_of(v, blob_id(0x50)), jpeg_bytes(3));
    // The viewer opened everything above, but create, update and rekey all refuse it with Perm.
    EXPECT_EQ(DocumentSealer::create(session, viewer.persona_id, doc, bytes_of(header)).error(), VaultError::Perm);
    EXPECT_EQ(DocumentSealer::update(session, v.row, false, bytes_of(header)).error(), VaultError::Perm);
    EXPECT_EQ(DocumentRekey::create(session, v.row).error(), VaultError::Perm);

    Stored missing = s;
    // A persona id for which the session holds no key, so every operation fails with GrantMissing.
    missing.row.persona_id = make_id(0x2F);
    const Bytes& env = s.envelopes.at(blob_id(0x50));
    EXPECT_EQ(unwrap_dek(session, missing.row).error(), VaultError::GrantMissing);
    EXPECT_EQ(open_header(session, missing.row).error(), VaultError::GrantMissing);
    EXPECT_EQ(open_blob(session, missing.row, blob_id(0x50), env).error(), VaultError::GrantMissing);
    EXPECT_EQ(DocumentSealer::create(session, missing.row.persona_id, doc, bytes_of(header)).error(),
              VaultError::GrantMissing);
    EXPECT_EQ(DocumentSealer::update(session, missing.row, false, bytes_of(header)).error(), VaultError::GrantMissing);
    EXPECT_EQ(DocumentRekey::create(session, missing.row).error(), VaultError::GrantMissing);

    // The key and role come before the header is even looked at.
    EXPECT_EQ(DocumentSealer::create(session, viewer.persona_id, doc, bytes_of("not json")).error(), VaultError::Perm);
}

// One change to a stored row, and the first error each opening reports.
struct RowCase {
    const char* name;
    // Mutates a copy of the sealed row; the case name is printed when an expectation fails.
    std::function<void(DocumentRow&)> change;
    VaultError error;
};

TEST_F(Documents, OpeningErrorsInOrder) {
    const Stored s = seal_new(header_json({jpeg_entry(0x50, 3), pdf_entry(0x51, 5)}), {jpeg_bytes(3), pdf_bytes(5)});
    // Each case changes one thing in a copy of the row and expects open_header and open_blob to
    // report the same error, so open_blob runs the row and header checks before the blob. Where
    // two fields change, the expected error shows which check comes first: a zero header version
    // is caught before the key version mismatch, and a foreign key version before the broken wrap.
    const std::vector<RowCase> cases = {
        {"dek version 0", [](DocumentRow& r) { r.dek_version = 0; }, VaultError::Arg},
        {"header version 0 before the key version",
         [](DocumentRow& r) {
             r.header_version = 0;
             r.cp_version = 2;
         },
         VaultError::Arg},
        {"other key version", [](DocumentRow& r) { r.cp_version = 2; }, VaultError::DekWrapVersion},
        {"other key version before a broken wrap",
         [](DocumentRow& r) {
             r.cp_version = 2;
             r.dek_wrap = tampered(r.dek_wrap);
         },
         VaultError::DekWrapVersion},
        {"wrap changed", [](DocumentRow& r) { r.dek_wrap = tampered(r.dek_wrap); }, VaultError::DekWrapAuth},
        {"wrap for another document", [](DocumentRow& r) { r.document_id[15] ^= 1; }, VaultError::DekWrapAuth},
        {"wrap truncated", [](DocumentRow& r) { r.dek_wrap.resize(20); }, VaultError::EnvLength},
        {"header version not the sealed one", [](DocumentRow& r) { r.header_version = 2; }, VaultError::HeaderAuth},
        {"header changed", [](DocumentRow& r) { r.header_ct = tampered(r.header_ct); }, VaultError::HeaderAuth},
        {"blobs listed in another order", [](DocumentRow& r) { std::swap(r.blobs[0], r.blobs[1]); },
         VaultError::HeaderBlobMismatch},
        {"blob size off", [](DocumentRow& r) { r.blobs[0].envelope_size -= 1; }, VaultError::HeaderBlobMismatch},
        {"blob missing", [](DocumentRow& r) { r.blobs.pop_back(); }, VaultError::HeaderBlobMismatch},
    };
    // The row was sealed at persona key version 1, so version 2 gives DekWrapVersion. A changed
    // document id breaks the wrap's associated data, header version 2 breaks the header's, and
    // swapping, shrinking or dropping a blob entry makes the row disagree with the header's blob
    // list.
    for (const RowCase& c : cases) {
        DocumentRow row = s.row;
        c.change(row);
        auto header = open_header(session, row);
        ASSERT_FALSE(header.has_value()) << c.name;
        EXPECT_EQ(header.error(), c.error) << c.name;
        // The blob envelope is untouched, so any failure here comes from the row.
        auto blob = open_blob(session, row, blob_id(0x50), s.envelopes.at(blob_id(0x50)));
        ASSERT_FALSE(blob.has_value()) << c.name;
        EXPECT_EQ(blob.error(), c.error) << c.name;
    }
}

TEST_F(Documents, BlobOpeningErrors) {
    // The header lists one live JPEG and one PDF only in the trash; only the JPEG is sealed, so
    // the trashed id has no stored envelope.
    const Stored s = seal_new(header_json({jpeg_entry(0x50, 3)}, {pdf_entry(0x52, 5)}), {jpeg_bytes(3)});
    const Bytes& env = s.envelopes.at(blob_id(0x50));
    auto dek = unwrap_dek(session, s.row);
    ASSERT_TRUE(dek.has_value());

    // Changing byte 5 makes opening report EnvType instead of BlobAuth, so that byte is checked
    // before the envelope is authenticated.
    Bytes wrong_type = env;
    wrong_type[5] = 1;
    // A trashed or unlisted blob is refused with Arg, even with a valid envelope under the
    // document's DEK. A wrong length, a changed byte or DEK version 2 in the associated data all
    // fail BlobAuth.
    const std::vector<std::pair<const char*, std::pair<Id, Bytes>>> cases = {
        {"a trashed blob", {blob_id(0x52), envelope::aead::seal(*dek, pdf_bytes(5), Aad::DocumentBlob{doc, blob_id(0x52), 1}).value()}},
        {"an unknown blob", {blob_id(0x53), env}},
        {"one byte short", {blob_id(0x50), Bytes(env.begin(), env.end() - 1)}},
        {"one byte over", {blob_id(0x50), [&] { Bytes b = env; b.push_back(0); return b; }()}},
        {"changed", {blob_id(0x50), tampered(env)}},
        {"sealed under another dek version",
         {blob_id(0x50), envelope::aead::seal(*dek, jpeg_bytes(3), Aad::DocumentBlob{doc, blob_id(0x50), 2}).value()}},
        {"of another envelope type", {blob_id(0x50), wrong_type}},
    };
    const std::vector<VaultError> expected = {VaultError::Arg,      VaultError::Arg,      VaultError::BlobAuth,
                                              VaultError::BlobAuth, VaultError::BlobAuth, VaultError::BlobAuth,
                                              VaultError::EnvType};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, input] = cases[i];
        auto blob = open_blob(session, s.row, input.first, input.second);
        ASSERT_FALSE(blob.has_value()) << name;
        EXPECT_EQ(blob.error(), expected[i]) << name;
        // The in-place open works on a copy, so the shared envelope stays intact for the next
        // case, and it must give the same error as the buffered open.
        Bytes buffer = input.second;
        auto in_place = open_blob_in_place(session, s.row, input.first, buffer);
        ASSERT_FALSE(in_place.has_value()) << name;
        EXPECT_EQ(in_place.error(), expected[i]) << name;
    }
}

TEST_F(Documents, WatermarksRefuseOlderVersionsAndDoNotMove) {
    const std::string header = header_json({jpeg_entry(0x50, 3)});
    const Stored s = seal_new(header, {jpeg_bytes(3)});
    const Stored s2 = update(s, header_json({jpeg_entry(0x50, 3)}, {}, "Nuevo"), {});
    ASSERT_EQ(s2.row.header_version, 2u);

    // This device has already seen header version 2 of the document.
    Watermarks seen;
    // Records header version 2 of this document as already seen; the watermarks are handed to the
    // new session.
    seen.apply({2, {WatermarkKind::Document, doc}, Counter::HeaderVersion});
    CoreSession guarded = vault_test::open_session(me, {.watermarks = std::move(seen)});
    // The guarded session gets the owner's persona key at version 1 with the Owner role, as the
    // fixture session has it.
    guarded.put_cp(owner.persona_id, owner.family_id, Role::Owner, 1, vault_test::clone(owner.cp));

    const Bytes& env = s.envelopes.at(blob_id(0x50));
    // Row s is at header version 1, below the watermark, so every read and every rewrite of it
    // refuses with Rollback.
    EXPECT_EQ(unwrap_dek(guarded, s.row).error(), VaultError::Rollback);
    EXPECT_EQ(open_header(guarded, s.row).error(), VaultError::Rollback);
    EXPECT_EQ(open_blob(guarded, s.row, blob_id(0x50), env).error(), VaultError::Rollback);
    EXPECT_EQ(DocumentSealer::update(guarded, s.row, false, bytes_of(header)).error(), VaultError::Rollback);
    EXPECT_EQ(DocumentRekey::create(guarded, s.row).error(), VaultError::Rollback);
    // The rollback is found before the key version is compared.
    DocumentRow stale = s.row;
    stale.cp_version = 7;
    EXPECT_EQ(open_header(guarded, stale).error(), VaultError::Rollback);

    // The version seen opens; a newer one opens too but moves nothing.
    EXPECT_TRUE(open_header(guarded, s2.row).has_value());
    // Updating from s2 raises the header version to 3; only the header ciphertext and version go
    // into s3, since the blobs and wrap stay as they were.
    auto newer = DocumentSealer::update(guarded, s2.row, false, bytes_of(header_json({jpeg_entry(0x50, 3)}, {}, "Otro")));
    ASSERT_TRUE(newer.has_value()) << newer.error();
    auto sealed = std::move(*newer).finish();
    ASSERT_TRUE(sealed.has_value());
    DocumentRow s3 = s2.row;
    s3.header_ct = sealed->header_ct;
    s3.header_version = sealed->header_version;
    EXPECT_TRUE(open_header(guarded, s3).has_value());
    // Opening newer versions leaves the header watermark at 2 and sets no DEK version counter.
    EXPECT_EQ(guarded.watermarks().get({WatermarkKind::Document, doc}, Counter::HeaderVersion), 2u);
    EXPECT_EQ(guarded.watermarks().get({WatermarkKind::Document, doc}, Counter::DekVersion), std::nullopt);
}

TEST_F(Documents, UpdateKeepsStoredBlobsAndSealsOnlyNewOnes) {
    const Stored s = seal_new(header_json({jpeg_entry(0x50, 3), pdf_entry(0x51, 5)}), {jpeg_bytes(3), pdf_bytes(5)});

    // A title edit seals no blob and keeps the wrap.
    auto title_only = DocumentSealer::update(session, s.row, false,
                                             bytes_of(header_json({jpeg_entry(0x50, 3), pdf_entry(0x51, 5)}, {}, "Otro")));
    ASSERT_TRUE(title_only.has_value()) << title_only.error();
    // to_seal() counts the blobs in the new header that the stored row lacks; a title edit has
    // none.
    EXPECT_EQ(title_only->to_seal(), 0u);
    auto done = std::move(*title_only).finish();
    ASSERT_TRUE(done.has_value());
    // The wrap comes back byte-identical because an update keeps the DEK; only the header is
    // resealed, at version 2.
    EXPECT_EQ(done->dek_wrap, s.row.dek_wrap);
    EXPECT_EQ(done->header_version, 2u);
    EXPECT_EQ(done->blobs, s.row.blobs);

    // Trash the pdf, add a jpeg at the front.
    const std::string next = header_json({jpeg_entry(0x53, 4), jpeg_entry(0x50, 3)}, {pdf_entry(0x51, 5)});
    // The new JPEG 0x53 is the only blob needing plaintext; 0x50 keeps its stored envelope.
    const Stored u = update(s, next, {jpeg_bytes(4)});
    EXPECT_EQ(u.row.dek_wrap, s.row.dek_wrap);
    EXPECT_EQ(u.row.dek_version, 1u);
    EXPECT_EQ(u.row.header_version, 2u);
    // Row order follows the new header: 4 + 46 = 50 for the new JPEG and 3 + 46 = 49 for the kept
    // one, and the trashed PDF leaves the row.
    EXPECT_EQ(u.row.blobs, (std::vector<StoredBlob>{{blob_id(0x53), 50}, {blob_id(0x50), 49}}));
    EXPECT_EQ(str(header_of(u.row)), next);
    EXPECT_EQ(blob_of(u, blob_id(0x53)), jpeg_bytes(4));
    EXPECT_EQ(blob_of(u, blob_id(0x50)), jpeg_bytes(3));
    // A blob that is now only in the trash can no longer be opened, reported as Arg.
    EXPECT_EQ(open_blob(session, u.row, blob_id(0x51), s.envelopes.at(blob_id(0x51))).error(), VaultError::Arg);
    // The old header version no longer opens under the new row's versions.
    DocumentRow old_header = u.row;
    old_header.header_ct = s.row.header_ct;
    EXPECT_EQ(open_header(session, old_header).error(), VaultError::HeaderAuth);
}

struct UpdateCase {
    std::string name;
    std::string header;
    VaultError error;
};

TEST_F(Documents, UpdateRefusals) {
    // Stored: a jpeg and a pdf, with a pdf already in the trash.
    const Stored s = seal_new(header_json({jpeg_entry(0x50, 3), pdf_entry(0x51, 5)}, {pdf_entry(0x52, 7)}),
                              {jpeg_bytes(3), pdf_bytes(5)});
    // Each new header is checked against the stored one. A kept blob must keep its size and type,
    // a live blob may leave only through the trash, and a trashed blob may not return. The new
    // header must also pass the schema (an empty title fails) and keep at least one live blob.
    const std::vector<UpdateCase> cases = {
        {"kept blob grows", header_json({jpeg_entry(0x50, 4), pdf_entry(0x51, 5)}), VaultError::HeaderBlobMismatch},
        {"kept blob changes type", header_json({pdf_entry(0x50, 3), pdf_entry(0x51, 5)}),
         VaultError::HeaderBlobMismatch},
        {"blob dropped without the trash", header_json({jpeg_entry(0x50, 3)}), VaultError::HeaderSchema},
        {"trashed blob brought back", header_json({jpeg_entry(0x50, 3), pdf_entry(0x51, 5), pdf_entry(0x52, 7)}),
         VaultError::HeaderSchema},
        {"new header breaks the schema", header_json({jpeg_entry(0x50, 3), pdf_entry(0x51, 5)}, {}, ""),
         VaultError::HeaderSchema},
        {"new header without blobs", header_json({}), VaultError::NoBlobs},
    };
    for (const UpdateCase& c : cases) {
        auto sealer = DocumentSealer::update(session, s.row, false, bytes_of(c.header));
        ASSERT_FALSE(sealer.has_value()) << c.name;
        EXPECT_EQ(sealer.error(), c.error) << c.name;
    }

    // Allowed: the trash may be dropped, and a blob may leave through it.
    EXPECT_TRUE(DocumentSealer::update(session, s.row, false,
                                       bytes_of(header_json({jpeg_entry(0x50, 3)}, {pdf_entry(0x51, 5)})))
                    .has_value());

    // The rotation flag decides before anything is opened, even for an
    // unchanged header; the key and role decide before the flag.
    const std::string same = header_json({jpeg_entry(0x50, 3), pdf_entry(0x51, 5)}, {pdf_entry(0x52, 7)});
    // A row whose wrap no longer authenticates, used to show which checks come before the stored
    // row is opened.
    DocumentRow broken = s.row;
    broken.dek_wrap = tampered(broken.dek_wrap);
    EXPECT_EQ(DocumentSealer::update(session, broken, true, bytes_of(same)).error(), VaultError::DocRotateRequired);
    EXPECT_EQ(DocumentSealer::update(session, s.row, true, bytes_of(same)).error(), VaultError::DocRotateRequired);
    // The stored header is opened before the new one is read.
    EXPECT_EQ(DocumentSealer::update(session, broken, false, bytes_of("{")).error(), VaultError::DekWrapAuth);
}

// A row at any versions, sealed by hand under the owner's key.
DocumentRow row_at(const vault_test::TestPersona& owner, const Id& doc, std::uint32_t dek_version,
                   std::uint32_t header_version, const std::string& header) {
    // Wraps a fresh random DEK and seals the header with the given versions in the associated
    // data, bypassing the sealer so it can build versions the sealer would not produce, such as
    // the maximum.
    const Key32 dek = Key32::random();
    DocumentRow row{doc, owner.persona_id, owner.cp_version, dek_version, header_version, {}, {}, {}};
    row.dek_wrap = envelope::aead::seal(owner.cp, dek.span(), Aad::DekWrap{doc, owner.persona_id, 1, dek_version}).value();
    row.header_ct =
        envelope::aead::seal(dek, bytes_of(header), Aad::DocumentHeader{doc, owner.persona_id, dek_version, header_version})
            .value();
    // validate_header supplies the blob list, so the row's entries match the header at size + 46;
    // the header must be valid because info is dereferenced unchecked.
    const auto info = validate_header(bytes_of(header));
    for (const HeaderBlob& h : info->blobs) row.blobs.push_back({h.blob_id, h.size + 46});
    return row;
}

TEST_F(Documents, VersionsAtTheirMaximumCannotGrow) {
    const std::string header = header_json({jpeg_entry(0x50, 3)});
    const DocumentRow last_header = row_at(owner, doc, 1, kMax, header);
    ASSERT_TRUE(open_header(session, last_header).has_value());
    // At the largest header version an update would need kMax + 1, so it fails with Arg; rekey,
    // which also raises the header version, fails the same way.
    EXPECT_EQ(DocumentSealer::update(session, last_header, false, bytes_of(header)).error(), VaultError::Arg);
    EXPECT_EQ(DocumentRekey::create(session, last_header).error(), VaultError::Arg);

    const DocumentRow last_dek = row_at(owner, doc, kMax, 1, header);
    ASSERT_TRUE(open_header(session, last_dek).has_value());
    // At the largest DEK version only rekey is refused; update keeps the DEK version and raises
    // only the header version, so it succeeds.
    EXPECT_EQ(DocumentRekey::create(session, last_dek).error(), VaultError::Arg);
    EXPECT_TRUE(DocumentSealer::update(session, last_dek, false, bytes_of(header)).has_value());
}

TEST_F(Documents, RekeyChangesOnlyBlobIdsAndTrash) {
    const Bytes pdf = read_file("sample.pdf");
    const Bytes jpg = read_file("sample.jpg");
    // Upper-case ids, whitespace and an unusual member order must survive.
    const std::string trash = "[ " + entry_json(pdf_entry(0x52, 9), true) + " ]";
    // A hand-written header with trash first, spacing and newlines, an escaped title and an
    // upper-case id, used to check that rekey edits the text rather than rewriting it.
    const std::string before =
        "{\n  \"trashed_blobs\" : " + trash + ",\n  \"blobs\": [\n    {\"size\": " + std::to_string(pdf.size()) +
        ", \"blob_id\": \"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B\", \"content_type\": \"application/pdf\"},\n    " +
        entry_json(jpeg_entry(0x51, jpg.size()), false) +
        "\n  ],\n  \"schema_version\": 1, \"type\": \"visa\", \"title\": \"Visa \\u00e9\", \"fields\": {},\n"
        "  \"reminders\": [], \"created_at\": \"2024-01-01T00:00:00Z\", \"updated_at\": \"2024-01-01T00:00:00Z\"\n}\n";
    // Parses the upper-case id into the Id that the sealed row will carry for the PDF.
    const Id pdf_id = *parse_uuid(bytes_of("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"));
    const Stored s = seal_new(before, {pdf, jpg});

    // After rekey, the DEK and header versions both move from 1 to 2, the persona key version
    // stays 1, the wrap changes, and blob order and envelope sizes are kept.
    const Stored r = rekey(s);
    EXPECT_EQ(r.row.dek_version, 2u);
    EXPECT_EQ(r.row.header_version, 2u);
    EXPECT_EQ(r.row.cp_version, 1u);
    EXPECT_NE(r.row.dek_wrap, s.row.dek_wrap);
    ASSERT_EQ(r.row.blobs.size(), 2u);
    EXPECT_EQ(r.row.blobs[0].envelope_size, pdf.size() + 46);
    EXPECT_EQ(r.row.blobs[1].envelope_size, jpg.size() + 46);
    const Id new_pdf = r.row.blobs[0].blob_id;
    const Id new_jpg = r.row.blobs[1].blob_id;
    EXPECT_NE(new_pdf, pdf_id);
    EXPECT_NE(new_jpg, blob_id(0x51));
    EXPECT_NE(new_pdf, new_jpg);
    // New ids are random version-4 ids.
    EXPECT_EQ(new_pdf[6] & 0xF0, 0x40);
    EXPECT_EQ(new_pdf[8] & 0xC0, 0x80);

    // The expected text is the original with the trash list replaced by [] and each old id
    // replaced by the new id's canonical text. Everything else must match byte for byte.
    std::string expected = before;
    expected.replace(expected.find(trash), trash.size(), "[]");
    expected.replace(expected.find("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"), 36, blob_id_text(new_pdf));
    expected.replace(expected.find(blob_id_text(blob_id(0x51))), 36, blob_id_text(new_jpg));
    EXPECT_EQ(str(header_of(r.row)), expected);

    EXPECT_EQ(blob_of(r, new_pdf), pdf);
    EXPECT_EQ(blob_of(r, new_jpg), jpg);
    // The old envelopes mean nothing to the new row.
    EXPECT_EQ(open_blob(session, r.row, new_pdf, s.envelopes.at(pdf_id)).error(), VaultError::BlobAuth);
}

TEST_F(Documents, RekeyStepsAreChecked) {
    const Stored s = seal_new(header_json({jpeg_entry(0x50, 3), pdf_entry(0x51, 5)}), {jpeg_bytes(3), pdf_bytes(5)});
    auto rekey = DocumentRekey::create(session, s.row);
    ASSERT_TRUE(rekey.has_value()) << rekey.error();
    // debug() shows the blob count, as the sealer's does.
    EXPECT_EQ(rekey->debug(), "DocumentRekey(blobs=2)");
    const Bytes& jpeg_env = s.envelopes.at(blob_id(0x50));
    const Bytes& pdf_env = s.envelopes.at(blob_id(0x51));

    // Failed reseals do not advance: the truncated, tampered and wrongly typed envelopes are
    // rejected while the JPEG slot stays current.
    EXPECT_EQ(rekey->reseal_next(Bytes(jpeg_env.begin(), jpeg_env.end() - 1)).error(), VaultError::BlobAuth);
    EXPECT_EQ(rekey->reseal_next(tampered(jpeg_env)).error(), VaultError::BlobAuth);
    // The pdf's envelope in the jpeg's place: right length, wrong blob.
    auto dek = unwrap_dek(session, s.row);
    // Three bytes sealed correctly under the JPEG's id and DEK version 1 do authenticate, so it is
    // the type check that refuses them.
    const Bytes not_a_jpeg = {'%', 'P', 'D'};
    EXPECT_EQ(rekey->reseal_next(envelope::aead::seal(*dek, not_a_jpeg, Aad::DocumentBlob{doc, blob_id(0x50), 1}).value()).error(),
              VaultError::BlobType);
    ASSERT_TRUE(rekey->reseal_next(jpeg_env).has_value());
    // Once the JPEG is resealed the rekey expects the PDF, so the JPEG's envelope no longer
    // authenticates and fails BlobAuth.
    EXPECT_EQ(rekey->reseal_next(jpeg_env).error(), VaultError::BlobAuth);

    // The moved-to object keeps the half-done state, and its finish fails with Arg because the PDF
    // was never resealed; a second rekey from the same row is created independently.
    DocumentRekey unfinished = std::move(*rekey);
    auto copy = DocumentRekey::create(session, s.row);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(std::move(unfinished).finish().error(), VaultError::Arg);

    ASSERT_TRUE(copy->reseal_next(jpeg_env).has_value());
    ASSERT_TRUE(copy->reseal_next(pdf_env).has_value());
    // A third reseal after both blobs are done is refused with Arg, and finish then still
    // succeeds.
    EXPECT_EQ(copy->reseal_next(pdf_env).error(), VaultError::Arg);
    EXPECT_TRUE(std::move(*copy).finish().has_value());
}

}  // namespace
}  // namespace vault_core::document
