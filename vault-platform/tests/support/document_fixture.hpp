#pragma once
// A core object with one open session that holds an owner's and a viewer's
// persona key, for the document operations: header texts, real sample files
// (made by vault-core/tests/data/documents/make_fixtures.py), plaintext
// inputs in a scratch folder, and the outbox and cache paths to look at.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vault-core/src/id.hpp"
#include "vault-core/tests/support/identities.hpp"
#include "vault-core/tests/support/sessions.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/tests/support/fake_store.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace vault_test {

using FileBytes = std::vector<std::uint8_t>;

// The blob ids of `DocumentFixture::create_sample`'s PDF and JPEG.
inline const Id kSamplePdf = make_id(0x50);
inline const Id kSampleJpg = make_id(0x51);

// One entry of a header's blob lists.
struct DocEntry {
    Id id;
    std::string content_type;  // "image/jpeg", "application/pdf", ...
    std::uint64_t size;
};

DocEntry pdf_entry(const Id& id, std::uint64_t size);
DocEntry jpeg_entry(const Id& id, std::uint64_t size);

// Optional parts of a header beyond its blobs.
struct HeaderParts {
    std::vector<DocEntry> trash;
    std::string title = "Pasaporte de Ana";
    std::string fields = "{}";              // the "fields" object
    std::optional<std::string> expires_on;  // "YYYY-MM-DD"
};

// A valid passport header with these blobs.
std::string doc_header(const std::vector<DocEntry>& blobs, const HeaderParts& parts = {});

// The real sample files, and made-up contents that start like their type.
FileBytes sample_pdf();
FileBytes sample_jpeg();
FileBytes pdf_like(std::size_t n);

void write_file(const std::filesystem::path& path, const FileBytes& bytes);
FileBytes read_file(const std::filesystem::path& path);

// A stored document row as the backend would serve it after a creation or a
// change.
vault_platform::DocumentRowIn row_of(const vault_platform::DocumentPrepared& p);
vault_platform::DocumentRowIn row_of(const vault_platform::DocumentUpdatePrepared& p, std::uint32_t cp_version);

class DocumentFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes `bytes` as a plaintext input file named `name`; returns its path.
    std::string input(const std::string& name, const FileBytes& bytes);
    vault_platform::BlobInput blob_input(const Id& blob, const std::string& name, const FileBytes& bytes);

    // Opens a new session of the user with an owner's and a viewer's persona
    // key (new keys each time), as the fixture's first one.
    vault_platform::Handle open_owner_session();
    // Opens another session of the same user whose keys hold no persona.
    vault_platform::Handle open_bare_session();

    std::filesystem::path outbox(const Id& doc) const;
    std::filesystem::path cache(const Id& doc) const;
    std::filesystem::path file_in(const std::filesystem::path& dir, const Id& blob) const;
    // Names of the entries of a folder, sorted; empty when it is missing.
    std::vector<std::string> entries(const std::filesystem::path& dir) const;

    // A new document with the sample PDF and JPEG, created and confirmed or
    // left pending.
    vault_platform::DocumentPrepared create_sample(const Id& doc, bool confirm);

    std::string text(const Id& id) const { return vault_platform::uuid::format(id); }

    TempDir dir;
    std::filesystem::path data;     // the core's data directory
    std::filesystem::path scratch;  // plaintext inputs
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<vault_platform::VaultPlatform> platform;
    TestIdentity me = make_identity(make_id(0x01), 1);
    Id family = make_id(0xF1);
    Id owner_persona = make_id(0x20);
    Id viewer_persona = make_id(0x21);
    vault_platform::Handle session = 0;
};

}  // namespace vault_test
