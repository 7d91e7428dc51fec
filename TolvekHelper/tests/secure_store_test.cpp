// The secure store on its software key: file formats, the order of checks
// (and how many times the owner is asked), permissions, and that no failure
// replaces or removes a key.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "TolvekHelper/secure_store/private_file.hpp"
#include "TolvekHelper/secure_store/secure_enclave_store.hpp"
#include "TolvekHelper/tests/support/scripted_authenticator.hpp"
#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tolvek::AuthOutcome;
using tolvek::AuthPurpose;
using tolvek::PlatformError;
using tolvek::SecureEnclaveStore;
using tolvek::WipedBytes;
using vault_test::Bytes;
using vault_test::to_hex;

constexpr char user[] = "5f0c2a9e-1b7d-4c3a-9e2f-0d8b6a4c1e7f";
constexpr char device[] = "a1b2c3d4-0000-4000-8000-0123456789ab";
constexpr char reason[] = "Desbloquear la bóveda";

WipedBytes secret(std::uint8_t fill, std::size_t n = 32) { return WipedBytes(n, fill); }
Bytes plain(const WipedBytes& w) { return Bytes(w.begin(), w.end()); }

Bytes readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                              static_cast<std::streamsize>(b.size()));
}
unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}
PlatformError err(const char* code, const char* detail) { return PlatformError::Vault(code, detail); }

class SecureStoreTest : public ::testing::Test {
protected:
    SecureStoreTest() { reopen(); }

    // A new store object over the same folders, as after a restart.
    void reopen() {
        auto auth = std::make_unique<tolvek_test::ScriptedAuthenticator>();
        auth_ = auth.get();
        auto opened = SecureEnclaveStore::open(cd(), root_ / "tmp", tolvek::makeSoftwareKeyAgreement(machineKey()),
                                               std::move(auth));
        EXPECT_TRUE(opened);
        store_ = std::move(*opened);
    }

    fs::path cd() const { return root_ / "cd"; }
    fs::path machineKey() const { return root_ / "state" / "tolvek" / "machine.key"; }
    fs::path userFile(const char* suffix, const std::string& u = user) const { return cd() / (u + suffix); }
    fs::path pendingFile() const { return cd() / "pending" / (std::string(user) + "_" + device + ".bin"); }

    vault_test::TempDir root_;
    tolvek_test::ScriptedAuthenticator* auth_ = nullptr;
    std::unique_ptr<SecureEnclaveStore> store_;
};

TEST_F(SecureStoreTest, EveryKindRoundTripsInTheWrappedFormat) {
    ASSERT_TRUE(store_->storeCc(user, secret(0xc1)));
    ASSERT_TRUE(store_->storeDk(user, secret(0xd1)));
    ASSERT_TRUE(store_->storePendingDevice(user, device, secret(0x9a, 96)));

    // Ephemeral key, nonce, ciphertext, tag.
    EXPECT_EQ(fs::file_size(userFile(".cc.bin")), 65u + 12 + 32 + 16);
    EXPECT_EQ(fs::file_size(userFile(".dk.bin")), 65u + 12 + 32 + 16);
    EXPECT_EQ(fs::file_size(pendingFile()), 65u + 12 + 96 + 16);
    EXPECT_EQ(readAll(userFile(".cc.bin"))[0], 0x04);
    EXPECT_TRUE(fs::exists(cd() / "pending.se"));
    EXPECT_TRUE(*store_->hasCc(user));

    reopen();
    const auto cc = store_->loadCc(user, reason);
    const auto dk = store_->loadDk(user, "otra razón");
    const auto pending = store_->loadPendingDevice(user, device);
    ASSERT_TRUE(cc && *cc && dk && *dk && pending && *pending);
    EXPECT_EQ(plain(**cc), Bytes(32, 0xc1));
    EXPECT_EQ(plain(**dk), Bytes(32, 0xd1));
    EXPECT_EQ(plain(**pending), Bytes(96, 0x9a));
    EXPECT_EQ(auth_->reasons(), (std::vector<std::string>{reason, "otra razón"}));
    EXPECT_EQ(auth_->purposes(), (std::vector<AuthPurpose>{AuthPurpose::useKeys, AuthPurpose::useKeys}));

    // A second store replaces the wrapped file, not the key.
    const Bytes keyBefore = readAll(userFile(".cd.se"));
    ASSERT_TRUE(store_->storeCc(user, secret(0xc2)));
    EXPECT_EQ(readAll(userFile(".cd.se")), keyBefore);
    EXPECT_EQ(plain(**store_->loadCc(user, reason)), Bytes(32, 0xc2));
}

TEST_F(SecureStoreTest, LoadsCheckInOrderAndAskOncePerLoad) {
    using Setup = std::function<void()>;
    auto flipLast = [](fs::path p) {
        Bytes b = readAll(p);
        b.back() ^= 0x01;
        writeAll(p, b);
    };
    auto truncateTo93 = [](fs::path p) {
        Bytes b = readAll(p);
        b.resize(93);
        writeAll(p, b);
    };
    const std::string other = "0123abcd-0000-4000-8000-000000000000";
    struct Case {
        const char* name;
        Setup setup;
        std::vector<AuthOutcome> answers;
        bool pending;  // load the pending device instead of CC
        std::optional<PlatformError> error;
        bool value;
        int prompts;
    };
    const Case cases[] = {
        {"nothing stored, no key file", [] {}, {}, false, {}, false, 0},
        {"stored", [] {}, {}, false, {}, true, 1},
        {"key file missing", [&] { fs::remove(userFile(".cd.se")); }, {}, false,
         err("E_KEYSTORE_INVALIDATED", "sin clave CD"), false, 0},
        {"consent cancelled", [] {}, {AuthOutcome::cancelled}, false, err("E_BIOMETRIC_CANCELLED", "autenticación"),
         false, 1},
        {"consent failed", [] {}, {AuthOutcome::failed}, false, err("E_BIOMETRIC_CANCELLED", "autenticación"), false,
         1},
        {"locked out", [] {}, {AuthOutcome::lockedOut}, false, err("E_BIOMETRIC_LOCKOUT", "autenticación"), false, 1},
        {"no agent", [] {}, {AuthOutcome::unavailable}, false, err("E_KEYSTORE_UNAVAILABLE", "autenticación"), false,
         1},
        {"93 bytes", [&] { truncateTo93(userFile(".cc.bin")); }, {}, false, err("E_KEYSTORE_UNAVAILABLE", "formato"),
         false, 1},
        {"tag flipped", [&] { flipLast(userFile(".cc.bin")); }, {}, false, err("E_KEYSTORE_INVALIDATED", "unwrap"),
         false, 1},
        {"sealed to another key",
         [&] { fs::copy_file(userFile(".cd.se", other), userFile(".cd.se"), fs::copy_options::overwrite_existing); },
         {}, false, err("E_KEYSTORE_INVALIDATED", "unwrap"), false, 1},
        {"pending stored", [] {}, {}, true, {}, true, 0},
        {"pending tag flipped", [&] { flipLast(pendingFile()); }, {}, true, err("E_KEYSTORE_INVALIDATED", "unwrap"),
         false, 0},
        {"pending 93 bytes", [&] { truncateTo93(pendingFile()); }, {}, true, err("E_KEYSTORE_UNAVAILABLE", "formato"),
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cd());
        reopen();
        if (std::string(c.name) != "nothing stored, no key file") {
            ASSERT_TRUE(store_->storeCc(user, secret(0x11)));
            ASSERT_TRUE(store_->storeCc(other, secret(0x22)));
            ASSERT_TRUE(store_->storePendingDevice(user, device, secret(0x33, 96)));
        }
        c.setup();
        auth_->script(c.answers);
        const auto got = c.pending ? store_->loadPendingDevice(user, device) : store_->loadCc(user, reason);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().code << " " << got.error().detail;
            EXPECT_EQ(got->has_value(), c.value);
        }
        EXPECT_EQ(auth_->prompts(), c.prompts);
    }
}

TEST_F(SecureStoreTest, UnreadableKeyFileIsKeptAndNothingIsReplaced) {
    ASSERT_TRUE(store_->storeCc(user, secret(0x44)));
    ASSERT_TRUE(store_->storePendingDevice(user, device, secret(0x55, 96)));
    const Bytes wrappedBefore = readAll(userFile(".cc.bin"));
    const Bytes pendingBefore = readAll(pendingFile());

    // Root reads any file regardless of its mode; a folder in the key file's
    // place makes the read fail without the file being missing.
    for (const fs::path& key : {userFile(".cd.se"), cd() / "pending.se"}) {
        fs::rename(key, root_ / "aside");
        fs::create_directory(key);
        reopen();

        if (key.filename() == "pending.se") {
            EXPECT_EQ(store_->loadPendingDevice(user, device).error(), err("E_KEYSTORE_UNAVAILABLE", "pending"));
            EXPECT_EQ(store_->storePendingDevice(user, device, secret(0x66, 96)).error(),
                      err("E_KEYSTORE_UNAVAILABLE", "pending"));
        } else {
            EXPECT_EQ(store_->loadCc(user, reason).error(), err("E_KEYSTORE_UNAVAILABLE", "cc"));
            EXPECT_EQ(store_->storeCc(user, secret(0x66)).error(), err("E_KEYSTORE_UNAVAILABLE", "cc"));
            EXPECT_EQ(store_->storeDk(user, secret(0x66)).error(), err("E_KEYSTORE_UNAVAILABLE", "dk"));
            EXPECT_FALSE(fs::exists(userFile(".dk.bin")));
        }
        EXPECT_EQ(auth_->prompts(), 0);
        EXPECT_TRUE(fs::is_directory(key));
        EXPECT_EQ(readAll(userFile(".cc.bin")), wrappedBefore);
        EXPECT_EQ(readAll(pendingFile()), pendingBefore);

        fs::remove(key);
        fs::rename(root_ / "aside", key);
    }
    EXPECT_EQ(plain(**store_->loadCc(user, reason)), Bytes(32, 0x44));
    EXPECT_EQ(plain(**store_->loadPendingDevice(user, device)), Bytes(96, 0x55));
}

TEST_F(SecureStoreTest, MachineKeyIsNeverReplaced) {
    ASSERT_TRUE(store_->storeCc(user, secret(0x77)));
    const Bytes machineBefore = readAll(machineKey());

    // Unreadable: no new machine key, the load fails and may work later.
    fs::rename(machineKey(), root_ / "aside");
    fs::create_directory(machineKey());
    reopen();
    EXPECT_EQ(store_->loadCc(user, reason).error(), err("E_KEYSTORE_UNAVAILABLE", "unwrap"));
    EXPECT_EQ(store_->storeDk(user, secret(0x78)).error(), err("E_KEYSTORE_UNAVAILABLE", "wrap"));
    EXPECT_TRUE(fs::is_directory(machineKey()));
    fs::remove(machineKey());
    fs::rename(root_ / "aside", machineKey());
    reopen();
    EXPECT_EQ(plain(**store_->loadCc(user, reason)), Bytes(32, 0x77));

    // Gone for good: what was sealed under it can never open.
    fs::remove(machineKey());
    reopen();
    EXPECT_EQ(store_->loadCc(user, reason).error(), err("E_KEYSTORE_INVALIDATED", "unwrap"));
    EXPECT_FALSE(fs::exists(machineKey()));
    EXPECT_NE(machineBefore, Bytes());
}

TEST_F(SecureStoreTest, FoldersAreOwnerOnlyAndFilesPrivate) {
    fs::remove_all(cd());
    fs::create_directory(cd());
    fs::permissions(cd(), fs::perms(0755));
    reopen();
    ASSERT_TRUE(store_->storeCc(user, secret(1)));
    ASSERT_TRUE(store_->storeDk(user, secret(2)));
    ASSERT_TRUE(store_->storePendingDevice(user, device, secret(3, 96)));
    EXPECT_EQ(mode(cd()), 0700u);
    EXPECT_EQ(mode(cd() / "pending"), 0700u);
    EXPECT_EQ(mode(machineKey().parent_path()), 0700u);
    for (const fs::path& f : {userFile(".cd.se"), userFile(".cc.bin"), userFile(".dk.bin"), cd() / "pending.se",
                              pendingFile(), machineKey()})
        EXPECT_EQ(mode(f), 0600u) << f;
    // No temporary file is left beside them.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cd())) ++entries;
    EXPECT_EQ(entries, 5u);  // .cd.se, .cc.bin, .dk.bin, pending.se, pending/
}

TEST(PrivateFile, KillBeforeRenameLeavesTheOldFile) {
    vault_test::TempDir dir;
    const fs::path target = dir / "x.cc.bin";
    ASSERT_TRUE(tolvek::private_file::write(target, Bytes(125, 0xaa)));
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)tolvek::private_file::write(target, Bytes(125, 0xbb), [] { ::raise(SIGKILL); });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(readAll(target), Bytes(125, 0xaa));
    // The next write succeeds over the leftover temporary file.
    ASSERT_TRUE(tolvek::private_file::write(target, Bytes(125, 0xcc)));
    EXPECT_EQ(readAll(target), Bytes(125, 0xcc));
    // create() never replaces.
    EXPECT_EQ(tolvek::private_file::create(target, Bytes(3, 0)).error(), EEXIST);
    EXPECT_EQ(readAll(target), Bytes(125, 0xcc));
}

TEST_F(SecureStoreTest, IdsAreCheckedAndSlashesBecomeUnderscores) {
    const std::string upper = "5F0C2A9E-1B7D-4C3A-9E2F-0D8B6A4C1E7F";
    EXPECT_EQ(store_->storeCc(upper, secret(1)).error(), err("E_ARG", "id"));
    EXPECT_EQ(store_->storeCc("", secret(1)).error(), err("E_ARG", "id"));
    EXPECT_EQ(store_->storeDk("../etc", secret(1)).error(), err("E_ARG", "id"));
    EXPECT_EQ(store_->loadCc(upper, reason).error(), err("E_ARG", "id"));
    EXPECT_EQ(store_->storePendingDevice(user, "X", secret(1, 96)).error(), err("E_ARG", "id"));
    EXPECT_FALSE(*store_->hasCc(upper));

    // A NUL byte would end the path early.
    const std::string withNul = std::string(user) + '\0' + "x";
    EXPECT_FALSE(*store_->hasCc(withNul));
    EXPECT_EQ(store_->loadPendingDevice(withNul, device).error(), err("E_ARG", "id"));
    EXPECT_EQ(store_->deletePendingDevice(user, withNul).error(), err("E_ARG", "id"));
    EXPECT_EQ(store_->deleteCc(withNul).error(), err("E_ARG", "id"));
    EXPECT_EQ(auth_->prompts(), 0);

    const std::string slashed = "0a1b/2c3d";
    ASSERT_TRUE(store_->storeCc(slashed, secret(0x5a)));
    EXPECT_TRUE(fs::exists(cd() / "0a1b_2c3d.cc.bin"));
    EXPECT_TRUE(fs::exists(cd() / "0a1b_2c3d.cd.se"));
    EXPECT_EQ(plain(**store_->loadCc(slashed, reason)), Bytes(32, 0x5a));
    EXPECT_EQ(tolvek::wrappingContext("cc", slashed), "tk.desktop.cd.v1|cc|0a1b/2c3d");
}

TEST_F(SecureStoreTest, DeletionDropsTheUserKeyWithTheLastWrappedFile) {
    ASSERT_TRUE(store_->storeCc(user, secret(1)));
    ASSERT_TRUE(store_->storeDk(user, secret(2)));
    ASSERT_TRUE(store_->deleteCc(user));
    EXPECT_FALSE(*store_->hasCc(user));
    EXPECT_TRUE(fs::exists(userFile(".cd.se")));
    ASSERT_TRUE(store_->deleteDk(user));
    EXPECT_FALSE(fs::exists(userFile(".cd.se")));
    EXPECT_TRUE(store_->deleteCc(user));
    EXPECT_TRUE(store_->deleteDk(user));
    EXPECT_TRUE(store_->deletePendingDevice(user, device));

    ASSERT_TRUE(store_->storePendingDevice(user, device, secret(3, 96)));
    ASSERT_TRUE(store_->deletePendingDevice(user, device));
    EXPECT_FALSE(fs::exists(pendingFile()));
    EXPECT_EQ(*store_->loadPendingDevice(user, device), std::nullopt);
    // The device-wide pending key stays.
    EXPECT_TRUE(fs::exists(cd() / "pending.se"));
}

TEST_F(SecureStoreTest, LocalStateTempAndConsent) {
    EXPECT_EQ(store_->storeLocalState(user, 1, {1, 2}).error(), err("E_INTERNAL", "local_state legado"));
    EXPECT_EQ(*store_->loadLocalState(user, 1), std::nullopt);
    EXPECT_TRUE(store_->deleteLocalState(user, 1));

    EXPECT_TRUE(store_->clearTemp());
    fs::create_directories(root_ / "tmp" / "open");
    writeAll(root_ / "tmp" / "open" / "doc.pdf", Bytes{1});
    EXPECT_TRUE(store_->clearTemp());
    EXPECT_FALSE(fs::exists(root_ / "tmp"));

    const std::pair<AuthOutcome, std::optional<PlatformError>> cases[] = {
        {AuthOutcome::granted, std::nullopt},
        {AuthOutcome::cancelled, err("E_BIOMETRIC_CANCELLED", "autenticación")},
        {AuthOutcome::failed, err("E_BIOMETRIC_CANCELLED", "autenticación")},
        {AuthOutcome::lockedOut, err("E_BIOMETRIC_LOCKOUT", "autenticación")},
        {AuthOutcome::unavailable, err("E_KEYSTORE_UNAVAILABLE", "autenticación")},
    };
    for (const auto& [answer, expected] : cases) {
        auth_->script({answer});
        const auto got = store_->authenticate(reason);
        if (expected) {
            EXPECT_EQ(got.error(), *expected);
        } else {
            EXPECT_TRUE(got);
        }
    }
    EXPECT_EQ(auth_->prompts(), 5);
}

// The store's one confirmation entry serves the core's device authorization
// and the host's wipe; the reason picks the purpose (and so the prompt).
TEST_F(SecureStoreTest, ConfirmationsAskThePurposeTheReasonNames) {
    const std::pair<std::string_view, AuthPurpose> cases[] = {
        {tolvek::authorizeDeviceReason, AuthPurpose::authorizeDevice},
        {tolvek::wipeLocalReason, AuthPurpose::wipeLocal},
        {reason, AuthPurpose::useKeys},
        {"", AuthPurpose::useKeys},
    };
    for (const auto& [text, purpose] : cases) {
        ASSERT_TRUE(store_->authenticate(text));
        EXPECT_EQ(auth_->purposes().back(), purpose) << text;
        EXPECT_EQ(auth_->reasons().back(), text);
    }
    // Three actions, each installed by the policy file.
    EXPECT_EQ(tolvek::polkitActionId(AuthPurpose::useKeys), "org.tolvek.helper.use-keys");
    EXPECT_EQ(tolvek::polkitActionId(AuthPurpose::authorizeDevice), "org.tolvek.helper.authorize-device");
    EXPECT_EQ(tolvek::polkitActionId(AuthPurpose::wipeLocal), "org.tolvek.helper.wipe-local");
}

// node:crypto alone opens what the store wrapped, from the machine key.
TEST_F(SecureStoreTest, NodeCryptoOpensTheWrappedAccountKey) {
    const std::string account = "0a1b2c3d-0000-4000-8000-00000000beef/ab";
    WipedBytes cc(32);
    for (std::size_t i = 0; i < cc.size(); ++i) cc[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes expected = plain(cc);
    ASSERT_TRUE(store_->storeCc(account, std::move(cc)));
    const std::string stemName = "0a1b2c3d-0000-4000-8000-00000000beef_ab";
    const std::string command = "node " + (fs::path(VAULT_TEST_DATA_DIR) / "unwrap_wrapped.mjs").string() + " " +
                                machineKey().string() + " " + (cd() / (stemName + ".cd.se")).string() + " " +
                                (cd() / (stemName + ".cc.bin")).string() + " cc '" + account + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ASSERT_EQ(::pclose(pipe), 0) << out;
    EXPECT_EQ(out, to_hex(expected));
}

}  // namespace
