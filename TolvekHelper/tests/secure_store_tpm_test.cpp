// The secure store over a TPM 2.0 key (swtpm started by the test): the same
// files and answers as on the software key, with the key's private part
// kept by the TPM.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "TolvekHelper/secure_store/secure_enclave_store.hpp"
#include "TolvekHelper/tests/support/scripted_authenticator.hpp"
#include "TolvekHelper/tests/support/swtpm.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tolvek::PlatformError;
using tolvek::SecureEnclaveStore;
using tolvek::WipedBytes;
using Bytes = std::vector<std::uint8_t>;

constexpr char user[] = "5f0c2a9e-1b7d-4c3a-9e2f-0d8b6a4c1e7f";
constexpr char device[] = "a1b2c3d4-0000-4000-8000-0123456789ab";

Bytes readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                              static_cast<std::streamsize>(b.size()));
}
Bytes plain(const WipedBytes& w) { return Bytes(w.begin(), w.end()); }

class TpmStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tpm_ = std::make_unique<tolvek_test::Swtpm>(root_ / "swtpm");
        ASSERT_TRUE(tpm_->ok()) << "swtpm did not start";
        reopen();
    }

    void reopen() {
        store_.reset();
        auto keys = tolvek::makeTpmKeyAgreement(tpm_->tcti());
        ASSERT_TRUE(keys);
        ASSERT_EQ(keys->name(), "tpm");
        auto auth = std::make_unique<tolvek_test::ScriptedAuthenticator>();
        auth_ = auth.get();
        auto opened = SecureEnclaveStore::open(root_ / "cd", root_ / "tmp", std::move(keys), std::move(auth));
        ASSERT_TRUE(opened);
        store_ = std::move(*opened);
    }

    fs::path cd() const { return root_ / "cd"; }

    vault_test::TempDir root_;
    std::unique_ptr<tolvek_test::Swtpm> tpm_;
    tolvek_test::ScriptedAuthenticator* auth_ = nullptr;
    std::unique_ptr<SecureEnclaveStore> store_;
};

TEST_F(TpmStoreTest, KeysRoundTripThroughTheTpm) {
    ASSERT_TRUE(store_->storeCc(user, WipedBytes(32, 0xc1)));
    ASSERT_TRUE(store_->storeDk(user, WipedBytes(32, 0xd1)));
    ASSERT_TRUE(store_->storePendingDevice(user, device, WipedBytes(96, 0x9a)));
    EXPECT_EQ(fs::file_size(cd() / (std::string(user) + ".cc.bin")), 125u);
    EXPECT_EQ(readAll(cd() / (std::string(user) + ".cd.se"))[0], 0x02);

    // A new connection re-creates the same primary and loads the blobs.
    reopen();
    EXPECT_EQ(plain(**store_->loadCc(user, "r")), Bytes(32, 0xc1));
    EXPECT_EQ(plain(**store_->loadDk(user, "r")), Bytes(32, 0xd1));
    EXPECT_EQ(plain(**store_->loadPendingDevice(user, device)), Bytes(96, 0x9a));
    EXPECT_EQ(auth_->prompts(), 2);

    // A wrapped file sealed to another user's TPM key does not open.
    const std::string other = "0123abcd-0000-4000-8000-000000000000";
    ASSERT_TRUE(store_->storeCc(other, WipedBytes(32, 0x22)));
    fs::copy_file(cd() / (other + ".cd.se"), cd() / (std::string(user) + ".cd.se"),
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(store_->loadCc(user, "r").error(), PlatformError::Vault("E_KEYSTORE_INVALIDATED", "unwrap"));
}

TEST_F(TpmStoreTest, AlteredKeyBlobIsRefusedByTheTpm) {
    ASSERT_TRUE(store_->storeCc(user, WipedBytes(32, 0xc1)));
    const fs::path key = cd() / (std::string(user) + ".cd.se");
    Bytes blob = readAll(key);
    blob[blob.size() - 5] ^= 0x01;  // inside the encrypted private part
    writeAll(key, blob);
    EXPECT_EQ(store_->loadCc(user, "r").error(), PlatformError::Vault("E_KEYSTORE_INVALIDATED", "unwrap"));
    // A store does not replace the refused key; it fails instead.
    EXPECT_EQ(store_->storeCc(user, WipedBytes(32, 0xc2)).error(),
              PlatformError::Vault("E_KEYSTORE_INVALIDATED", "wrap"));
    EXPECT_EQ(readAll(key), blob);
}

TEST_F(TpmStoreTest, KeysMadeInSoftwareStayUsableOnceATpmAnswers) {
    const fs::path machineKey = root_ / "state" / "machine.key";
    auto opened = SecureEnclaveStore::open(cd(), root_ / "tmp", tolvek::makeSoftwareKeyAgreement(machineKey),
                                           std::make_unique<tolvek_test::ScriptedAuthenticator>());
    ASSERT_TRUE(opened);
    ASSERT_TRUE((*opened)->storeCc(user, WipedBytes(32, 0x5c)));
    opened->reset();

    auto combined = tolvek::combineKeyAgreements(tolvek::makeTpmKeyAgreement(tpm_->tcti()),
                                                 tolvek::makeSoftwareKeyAgreement(machineKey));
    EXPECT_EQ(combined->name(), "tpm");
    auto store = SecureEnclaveStore::open(cd(), root_ / "tmp", std::move(combined),
                                          std::make_unique<tolvek_test::ScriptedAuthenticator>());
    ASSERT_TRUE(store);
    EXPECT_EQ(plain(**(*store)->loadCc(user, "r")), Bytes(32, 0x5c));
    // The existing software key still wraps; a new user's key is the TPM's.
    ASSERT_TRUE((*store)->storeDk(user, WipedBytes(32, 0x5d)));
    EXPECT_EQ(readAll(cd() / (std::string(user) + ".cd.se"))[0], 0x01);
    const std::string other = "0123abcd-0000-4000-8000-000000000000";
    ASSERT_TRUE((*store)->storeCc(other, WipedBytes(32, 0x5e)));
    EXPECT_EQ(readAll(cd() / (other + ".cd.se"))[0], 0x02);
    EXPECT_EQ(plain(**(*store)->loadDk(user, "r")), Bytes(32, 0x5d));
    EXPECT_EQ(plain(**(*store)->loadCc(other, "r")), Bytes(32, 0x5e));
}

}  // namespace
