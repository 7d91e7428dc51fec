/*
 * Builds inputs and inspects outputs for document-operation tests: JSON header texts assembled by
 * string concatenation, sample and made-up file contents, plaintext files written into a scratch
 * folder, and DocumentRowIn values copied from prepared results. DocumentFixture::SetUp creates a
 * VaultPlatform over a shared FakeStore in a temporary data folder, installs a check against store
 * calls made under core locks, and opens an owner session. TearDown then requires that the store
 * recorded no calls at all. Helpers map ids to the outbox and cache folders and to blob files with
 * a .bin suffix, and create_sample runs a full prepare-create with two blobs.
 */
#include "vault-platform/tests/support/document_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "vault-core/src/document/blobs.hpp"
#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"

namespace vault_test {

namespace {

// Builds one blob object: blob_id is the formatted id, content_type is quoted, and size is written
// as a bare number, so size 1234 gives "size":1234. Trashed entries also get fixed trashed_at and
// purge_due_at fields.
std::string entry_json(const DocEntry& e, bool trashed) {
    std::string s = R"({"blob_id":")" + vault_platform::uuid::format(e.id) + R"(","content_type":")" + e.content_type +
                    R"(","size":)" + std::to_string(e.size);
    if (trashed) s += R"(,"trashed_at":"2024-02-01T00:00:00Z","purge_due_at":"2024-03-02T00:00:00Z")";
    return s + "}";
}

FileBytes core_sample(const std::string& name) {
    // `test_data` is the core tests' data folder, whose samples these are.
    return read_file(test_data("documents/" + name));
}

// Returning by value gives the row its own copy of the blob list and leaves the prepared result
// untouched.
std::vector<vault_platform::DocBlob> copy_blobs(const std::vector<vault_platform::DocBlob>& b) { return b; }

}  // namespace

DocEntry pdf_entry(const Id& id, std::uint64_t size) { return {id, "application/pdf", size}; }
DocEntry jpeg_entry(const Id& id, std::uint64_t size) { return {id, "image/jpeg", size}; }

// Fixes schema_version 1, type passport and reminders [30]. A comma is placed before every entry
// except the first. trashed_blobs appears only when trash is non-empty, and expires_on only when
// it is set. title and fields are inserted as they are, so they must already be valid JSON text.
std::string doc_header(const std::vector<DocEntry>& blobs, const HeaderParts& parts) {
    std::string s = R"({"schema_version":1,"type":"passport","title":")" + parts.title + R"(","fields":)" +
                    parts.fields + R"(,"reminders":[30],"blobs":[)";
    for (std::size_t i = 0; i < blobs.size(); ++i) s += (i ? "," : "") + entry_json(blobs[i], false);
    s += "]";
    if (!parts.trash.empty()) {
        s += R"(,"trashed_blobs":[)";
        for (std::size_t i = 0; i < parts.trash.size(); ++i) s += (i ? "," : "") + entry_json(parts.trash[i], true);
        s += "]";
    }
    if (parts.expires_on) s += R"(,"expires_on":")" + *parts.expires_on + "\"";
    return s + R"(,"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z"})";
}

FileBytes sample_pdf() { return core_sample("sample.pdf"); }
FileBytes sample_jpeg() { return core_sample("sample.jpg"); }

// Gives n spaces with "%PDF-" over the start. When n is below 5, only n characters are copied, so
// n = 3 gives "%PD". The literal's terminating NUL is never copied.
FileBytes pdf_like(std::size_t n) {
    FileBytes b(n, ' ');
    std::copy_n("%PDF-", std::min<std::size_t>(n, 5), b.begin());
    return b;
}

// Creates missing parent folders and truncates an existing file. A failed write is recorded as a
// non-fatal test failure, and the test goes on.
void write_file(const std::filesystem::path& path, const FileBytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << path;
}

// If the open fails, the failure is recorded and the returned bytes are empty.
FileBytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return FileBytes(std::istreambuf_iterator<char>(in), {});
}

vault_platform::DocumentRowIn row_of(const vault_platform::DocumentPrepared& p) {
    return {p.document_id,    p.persona_id, p.cp_version, p.dek_version,
            p.header_version, p.dek_wrap,   p.header_ct,  copy_blobs(p.blobs)};
}

// Same as the first overload, except the cp_version comes from the caller rather than from the
// prepared result.
vault_platform::DocumentRowIn row_of(const vault_platform::DocumentUpdatePrepared& p, std::uint32_t cp_version) {
    return {p.document_id,    p.persona_id, cp_version,  p.dek_version,
            p.header_version, p.dek_wrap,   p.header_ct, copy_blobs(p.blobs)};
}

// The platform must exist before the lock check is installed, and the session is opened last,
// using both.
void DocumentFixture::SetUp() {
    data = dir / "tk";
    scratch = dir / "scratch";
    std::filesystem::create_directories(data);
    auto p = vault_platform::VaultPlatform::create(store, data.string());
    // A fatal failure here returns from SetUp, and gtest then skips the test body.
    ASSERT_TRUE(p.has_value()) << p.error();
    platform = std::move(*p);
    forbid_store_calls_under_core_locks(*store, *platform);
    session = open_owner_session();
}

// Every test in this fixture must finish with an empty store call list, including any setup calls.
void DocumentFixture::TearDown() { EXPECT_TRUE(store->calls().empty()) << "document operations never call the store"; }

// Names are relative to scratch, so reusing a name overwrites the earlier file.
std::string DocumentFixture::input(const std::string& name, const FileBytes& bytes) {
    const auto path = scratch / name;
    write_file(path, bytes);
    return path.string();
}

vault_platform::BlobInput DocumentFixture::blob_input(const Id& blob, const std::string& name, const FileBytes& bytes) {
    return {text(blob), input(name, bytes)};
}

vault_platform::Handle DocumentFixture::open_owner_session() {
    auto core = open_session(me);
    give_persona(core, owner_persona, family);
    // The owner persona gets the default role and the viewer persona gets Role::Viewer, both in
    // the same family.
    give_persona(core, viewer_persona, family, vault_core::Role::Viewer);
    return PlatformProbe::open_session(*platform, std::move(core)).session;
}

vault_platform::Handle DocumentFixture::open_bare_session() {
    return PlatformProbe::open_session(*platform, open_session(me)).session;
}

std::filesystem::path DocumentFixture::outbox(const Id& doc) const { return data / "outbox" / text(doc); }
std::filesystem::path DocumentFixture::cache(const Id& doc) const { return data / "blobs" / text(doc); }
std::filesystem::path DocumentFixture::file_in(const std::filesystem::path& d, const Id& blob) const {
    return d / (text(blob) + ".bin");
}

// The error_code overloads let a missing or unreadable folder end the loop without throwing.
// Sorting makes the result comparable regardless of directory order.
std::vector<std::string> DocumentFixture::entries(const std::filesystem::path& d) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(d, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

vault_platform::DocumentPrepared DocumentFixture::create_sample(const Id& doc, bool confirm) {
    const FileBytes pdf = sample_pdf();
    const FileBytes jpg = sample_jpeg();
    const Id pdf_id = kSamplePdf;
    const Id jpg_id = kSampleJpg;
    // The header's sizes come from the real sample files, so they match the inputs written below.
    const std::string header = doc_header({pdf_entry(pdf_id, pdf.size()), jpeg_entry(jpg_id, jpg.size())});
    auto r = platform->document_prepare_create(session, text(family), text(owner_persona), text(doc), header,
                                               {blob_input(pdf_id, "a.pdf", pdf), blob_input(jpg_id, "a.jpg", jpg)});
    EXPECT_TRUE(r.has_value()) << r.error();
    if (confirm && r) {
        EXPECT_TRUE(platform->document_pending_done(session, text(doc)).has_value());
    }
    // On failure, the error has already been recorded, and a default DocumentPrepared is returned
    // so the caller can continue.
    return r.value_or(vault_platform::DocumentPrepared{});
}

}  // namespace vault_test
