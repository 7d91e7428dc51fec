// Opening a 25 MiB blob from the cache into its plaintext file, beside what a
// user could do by hand with the same bytes: one libsodium decryption and one
// write(2) of the plaintext into a new file (without an fsync, as the core
// writes an opened document, and with one for comparison). The ratio shows
// the cost of the cache read, the header and key checks, guarded memory and
// the atomic write.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/session.hpp"
#include "vault-platform/src/api.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"

namespace {

using namespace vault_platform;
namespace fs = std::filesystem;

// 26'214'400 is 25 × 1,048,576, so both the opened document and the raw path move 25 MiB per
// iteration.
constexpr std::size_t kSize = 26'214'400;  // the largest blob a document may carry

// Every setup or check failure goes through here, so a broken path stops the run instead of being
// timed; std::abort runs no destructors, so the temporary folder is left in place.
void die(const char* what) {
    std::fprintf(stderr, "document_open_bench: %s\n", what);
    std::abort();
}

// A store that is never asked for anything here.
class NoStore final : public PlatformStore {
    // The single error that every override below returns, so any store call reached during setup
    // or timing fails at once.
    static std::unexpected<PlatformError> no() { return platform_fail("E_KEYSTORE_UNAVAILABLE", "bench"); }

public:
    PResult<bool> has_cc(std::string_view) override { return no(); }
    PStatus store_cc(std::string_view, SecureBuf) override { return no(); }
    PResult<std::optional<SecureBuf>> load_cc(std::string_view, std::string_view) override { return no(); }
    PStatus delete_cc(std::string_view) override { return no(); }
    PStatus store_dk(std::string_view, SecureBuf) override { return no(); }
    PResult<std::optional<SecureBuf>> load_dk(std::string_view, std::string_view) override { return no(); }
    PStatus delete_dk(std::string_view) override { return no(); }
    PStatus store_pending_device(std::string_view, std::string_view, SecureBuf) override { return no(); }
    PResult<std::optional<SecureBuf>> load_pending_device(std::string_view, std::string_view) override { return no(); }
    PStatus delete_pending_device(std::string_view, std::string_view) override { return no(); }
    PStatus store_local_state(std::string_view, std::uint8_t, std::vector<std::uint8_t>) override { return no(); }
    PResult<std::optional<std::vector<std::uint8_t>>> load_local_state(std::string_view, std::uint8_t) override {
        return no();
    }
    PStatus delete_local_state(std::string_view, std::uint8_t) override { return no(); }
    PStatus clear_temp() override { return no(); }
    PStatus authenticate(std::string_view) override { return no(); }
};

// Builds an Id with every byte set to n; the fixture uses n = 1 to 6 for the distinct fixed ids it
// needs.
vault_core::Id id_n(std::uint8_t n) {
    vault_core::Id id{};
    id.fill(n);
    return id;
}

// Built once through fixture() and shared by all three benchmarks: it holds the platform with an
// open session and a finished document, the row that document_open_blob needs, and the raw key,
// nonce and ciphertext for the libsodium comparison.
struct Fixture {
    fs::path root;
    std::shared_ptr<VaultPlatform> platform;
    Handle session = 0;
    DocumentRowIn row;
    std::string blob_id;
    std::vector<std::uint8_t> plaintext;
    // The bare libsodium side: the same plaintext size under a raw key.
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    std::vector<std::uint8_t> nonce = std::vector<std::uint8_t>(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    std::vector<std::uint8_t> sealed;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "document-open-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the path of the folder it
        // created.
        if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
        root = pattern;
        fs::create_directories(root / "tk");
        // The platform gets a store that fails every call, so any step of this setup that reached
        // the store would end in die().
        auto p = VaultPlatform::create(std::make_shared<NoStore>(), (root / "tk").string());
        if (!p) die("core object");
        platform = std::move(*p);

        const vault_core::Id user = id_n(1);
        const vault_core::Id persona = id_n(2);
        auto ik = vault_core::BoxKeyPair::generate();
        auto sk = vault_core::SignKeyPair::generate();
        auto record = vault_core::PublicKeysRecord::sign(user, 1, ik.public_key(), sk, 1000);
        if (!record) die("identity");
        auto verified = record->verify(user);
        if (!verified) die("identity");
        // The core session is opened directly from freshly generated keys and the verified record;
        // put_cp then gives the persona the Owner role under id_n(4), the same id passed first to
        // document_prepare_create below.
        auto core = vault_core::CoreSession::open({}, vault_core::Key32::random(), std::move(ik), std::move(sk), user,
                                                  id_n(3), {}, 1, 1, *verified, 1000);
        if (!core) die("session");
        core->put_cp(persona, id_n(4), vault_core::Role::Owner, 1, vault_core::Key32::random());
        // This session handle is what document_prepare_create and every timed document_open_blob
        // call pass.
        session = vault_test::PlatformProbe::open_session(*platform, std::move(*core)).session;

        // 25 MiB of 0x5A whose first five bytes are "%PDF-", matching the application/pdf content
        // type declared in the header.
        plaintext.assign(kSize, 0x5A);
        std::copy_n("%PDF-", 5, plaintext.begin());
        const fs::path input = root / "input.pdf";
        write_whole(input, plaintext, false);
        blob_id = uuid::format(id_n(5));
        // The header names one blob whose size is kSize, the same length as the input file written
        // just above.
        const std::string header =
            R"({"schema_version":1,"type":"passport","title":"Bench","fields":{},"reminders":[],)"
            R"("blobs":[{"blob_id":")" +
            blob_id + R"(","content_type":"application/pdf","size":)" + std::to_string(kSize) +
            R"(}],"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z"})";
        auto made = platform->document_prepare_create(session, uuid::format(id_n(4)), uuid::format(persona),
                                                      uuid::format(id_n(6)), header, {{blob_id, input.string()}});
        if (!made) die("document");
        // Marking the pending create as done comes before copying the row; the row's eight fields
        // are taken from the prepared document and given unchanged to every open.
        if (!platform->document_pending_done(session, made->document_id)) die("done");
        row = {made->document_id,    made->persona_id, made->cp_version, made->dek_version,
               made->header_version, made->dek_wrap,   made->header_ct,  made->blobs};

        randombytes_buf(key.data(), key.size());
        randombytes_buf(nonce.data(), nonce.size());
        // The AEAD adds a 16-byte tag, so sealed holds 26,214,400 + 16 = 26,214,416 bytes.
        sealed.resize(kSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plaintext.data(), plaintext.size(), nullptr, 0,
                                                   nullptr, nonce.data(), key.data());
    }
    ~Fixture() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(root, ec);
    }

    // write(2) may write fewer bytes than asked, so the loop continues from done until every byte
    // is out; a zero or negative return aborts rather than looping forever.
    static void write_whole(const fs::path& path, const std::vector<std::uint8_t>& bytes, bool sync) {
        // O_TRUNC lets the same path be rewritten on each iteration, and mode 0600 limits the new
        // file to its owner.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) die("open");
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) die("write");
            done += static_cast<std::size_t>(n);
        }
        if (sync && ::fsync(fd) != 0) die("fsync");
        ::close(fd);
    }

    // Every answer is checked, outside the timed part: the file must hold
    // the plaintext byte for byte.
    void check_file(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (got != plaintext) die("wrong bytes in the plaintext file");
    }
};

// As a function-local static, the fixture is built on first use by a benchmark rather than at
// program start, and its 25 MiB setup runs only once for all three benchmarks.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_OpenBlobFromCache(benchmark::State& state) {
    auto& f = fixture();
    const std::string open_dir = (f.root / "open").string();
    for (auto _ : state) {
        // Only this call is timed; reading the file back and deleting it run with timing paused,
        // so every iteration opens into a folder without the previous file.
        auto opened = f.platform->document_open_blob(f.session, f.row, f.blob_id, open_dir);
        if (!opened) die("open blob");
        state.PauseTiming();
        f.check_file(opened->plaintext_path);
        fs::remove(opened->plaintext_path);
        state.ResumeTiming();
    }
    // For example, 10 iterations report 10 × 26,214,400 = 262,144,000 bytes, which gives the
    // throughput that is compared with the raw benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_OpenBlobFromCache)->Unit(benchmark::kMillisecond);

void raw_decrypt_and_write(benchmark::State& state, bool sync) {
    auto& f = fixture();
    const fs::path out = f.root / "raw.pdf";
    // The plaintext buffer is allocated once, outside the loop, so the raw timing covers only
    // decryption and the write.
    std::vector<std::uint8_t> plain(kSize);
    for (auto _ : state) {
        unsigned long long len = 0;
        // libsodium checks the tag before it releases any plaintext and returns nonzero on a
        // mismatch, so a corrupt ciphertext aborts here.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, f.sealed.data(), f.sealed.size(),
                                                       nullptr, 0, f.nonce.data(), f.key.data()) != 0) {
            die("decrypt");
        }
        Fixture::write_whole(out, plain, sync);
        state.PauseTiming();
        f.check_file(out);
        fs::remove(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The two raw variants differ only in the fsync after the write.
void BM_RawDecryptAndWrite(benchmark::State& state) { raw_decrypt_and_write(state, false); }
void BM_RawDecryptWriteAndSync(benchmark::State& state) { raw_decrypt_and_write(state, true); }
BENCHMARK(BM_RawDecryptAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDecryptWriteAndSync)->Unit(benchmark::kMillisecond);

}  // namespace
