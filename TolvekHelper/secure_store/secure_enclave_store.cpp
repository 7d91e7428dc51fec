#include "TolvekHelper/secure_store/secure_enclave_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "TolvekHelper/secure_store/private_file.hpp"

namespace tolvek {
namespace {

using namespace store_crypto;

constexpr std::size_t minimumWrappedBytes = p256PublicBytes + gcmNonceBytes + 1 + gcmTagBytes;  // 94
constexpr std::string_view authStep = "autenticación";

std::unexpected<KeystoreCause> cause(KeystoreCause c) { return std::unexpected(std::move(c)); }
std::unexpected<KeystoreCause> platform(std::string_view code, std::string_view detail) {
    return cause(PlatformError::Vault(std::string(code), std::string(detail)));
}
std::unexpected<KeystoreCause> sys(int e) { return cause(SystemFault{e}); }

// Not empty, and only lower-case hex digits, "-" and "/".
bool valid(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-' || c == '/';
    });
}

HostStatus validate(std::string_view id) {
    if (!valid(id)) return host_fail("E_ARG", "id");
    return {};
}

// Ids the store does not validate still must not end a path early.
HostStatus refuseNul(std::string_view id) {
    if (id.find('\0') != std::string_view::npos) return host_fail("E_ARG", "id");
    return {};
}

std::string stem(std::string_view account) {
    std::string s(account);
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

std::string pendingAccount(std::string_view userId, std::string_view deviceId) {
    std::string account(userId);
    account += '/';
    account += deviceId;
    return account;
}

// Whether a file may exist: only a clear "no such file" counts as absent, so
// an unreadable folder never leads to a key being dropped.
bool mayExist(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

template <typename T>
std::unexpected<PlatformError> lift(const std::expected<T, KeystoreCause>& r, std::string_view step) {
    return std::unexpected(keystoreError(r.error(), step));
}

WipedBytes toWiped(const SecretBytes& s) { return WipedBytes(s.span().begin(), s.span().end()); }

}  // namespace

PlatformError keystoreError(const KeystoreCause& c, std::string_view step) {
    const std::string detail(step);
    if (const auto* e = std::get_if<PlatformError>(&c)) return *e;
    if (const auto* a = std::get_if<AuthOutcome>(&c)) {
        switch (*a) {
            case AuthOutcome::cancelled:
            case AuthOutcome::failed:
                return PlatformError::Vault("E_BIOMETRIC_CANCELLED", detail);
            case AuthOutcome::lockedOut:
                return PlatformError::Vault("E_BIOMETRIC_LOCKOUT", detail);
            case AuthOutcome::granted:
            case AuthOutcome::unavailable:
                break;
        }
        return PlatformError::Vault("E_KEYSTORE_UNAVAILABLE", detail);
    }
    if (const auto* f = std::get_if<CryptoFault>(&c); f && *f == CryptoFault::tagMismatch)
        return PlatformError::Vault("E_KEYSTORE_INVALIDATED", detail);
    if (const auto* k = std::get_if<KeyFault>(&c); k && *k == KeyFault::invalidated)
        return PlatformError::Vault("E_KEYSTORE_INVALIDATED", detail);
    return PlatformError::Vault("E_KEYSTORE_UNAVAILABLE", detail);
}

std::string wrappingContext(std::string_view kind, std::string_view account) {
    std::string info = "tk.desktop.cd.v1|";
    info += kind;
    info += '|';
    info += account;
    return info;
}

HostResult<std::unique_ptr<SecureEnclaveStore>> SecureEnclaveStore::open(std::filesystem::path dir,
                                                                        std::filesystem::path tmpDir,
                                                                        std::unique_ptr<KeyAgreement> keys,
                                                                        std::unique_ptr<Authenticator> auth) {
    if (!keys || !auth) return host_fail("E_KEYSTORE_UNAVAILABLE", "sin Secure Enclave");
    if (!private_file::makeDir(dir)) return host_fail("E_FS_WRITE", "cd");
    return std::unique_ptr<SecureEnclaveStore>(
        new SecureEnclaveStore(std::move(dir), std::move(tmpDir), std::move(keys), std::move(auth)));
}

SecureEnclaveStore::SecureEnclaveStore(std::filesystem::path dir, std::filesystem::path tmpDir,
                                       std::unique_ptr<KeyAgreement> keys, std::unique_ptr<Authenticator> auth)
    : dir_(std::move(dir)), tmpDir_(std::move(tmpDir)), keys_(std::move(keys)), auth_(std::move(auth)) {}

std::filesystem::path SecureEnclaveStore::userKeyFile(std::string_view userId) const {
    return dir_ / (stem(userId) + ".cd.se");
}

std::filesystem::path SecureEnclaveStore::wrappedFile(std::string_view kind, std::string_view account) const {
    if (kind == "pending") return dir_ / "pending" / (stem(account) + ".bin");
    return dir_ / (stem(account) + "." + std::string(kind) + ".bin");
}

// ---- the fifteen operations ----

HostResult<bool> SecureEnclaveStore::hasCc(std::string_view userId) {
    if (!refuseNul(userId)) return false;
    struct stat st {};
    return ::stat(wrappedFile("cc", userId).c_str(), &st) == 0;
}

HostStatus SecureEnclaveStore::storeCc(std::string_view userId, WipedBytes cc) {
    return storeProtected("cc", userId, std::move(cc));
}

HostResult<std::optional<WipedBytes>> SecureEnclaveStore::loadCc(std::string_view userId, std::string_view reason) {
    return loadProtected("cc", userId, reason);
}

HostStatus SecureEnclaveStore::deleteCc(std::string_view userId) { return deleteProtected("cc", userId); }

HostStatus SecureEnclaveStore::storeDk(std::string_view userId, WipedBytes dk) {
    return storeProtected("dk", userId, std::move(dk));
}

HostResult<std::optional<WipedBytes>> SecureEnclaveStore::loadDk(std::string_view userId, std::string_view reason) {
    return loadProtected("dk", userId, reason);
}

HostStatus SecureEnclaveStore::deleteDk(std::string_view userId) { return deleteProtected("dk", userId); }

HostStatus SecureEnclaveStore::storePendingDevice(std::string_view userId, std::string_view deviceId,
                                                  WipedBytes blob) {
    // `blob` is wiped when it goes out of scope, whatever happens below.
    const std::string account = pendingAccount(userId, deviceId);
    auto key = pendingKey();
    if (!key) return lift(key, "pending");
    auto wrapped = wrap(blob, "pending", account, *key);
    if (!wrapped) return lift(wrapped, "pending");
    return {};
}

HostResult<std::optional<WipedBytes>> SecureEnclaveStore::loadPendingDevice(std::string_view userId,
                                                                            std::string_view deviceId) {
    if (auto ok = refuseNul(userId); !ok) return std::unexpected(ok.error());
    if (auto ok = refuseNul(deviceId); !ok) return std::unexpected(ok.error());
    const std::string account = pendingAccount(userId, deviceId);
    auto file = private_file::read(wrappedFile("pending", account));
    if (!file) {
        if (file.error() == ENOENT) return std::optional<WipedBytes>();
        return std::unexpected(keystoreError(SystemFault{file.error()}, "pending"));
    }
    auto key = pendingKey();
    if (!key) return lift(key, "pending");
    if (file->size() < minimumWrappedBytes) return host_fail("E_KEYSTORE_UNAVAILABLE", "formato");
    auto secret = unwrap(*file, "pending", account, *key);
    if (!secret) return lift(secret, "pending");
    return std::optional<WipedBytes>(std::move(*secret));
}

HostStatus SecureEnclaveStore::deletePendingDevice(std::string_view userId, std::string_view deviceId) {
    if (auto ok = refuseNul(userId); !ok) return ok;
    if (auto ok = refuseNul(deviceId); !ok) return ok;
    if (!private_file::remove(wrappedFile("pending", pendingAccount(userId, deviceId))))
        return host_fail("E_FS_WRITE", "cd");
    return {};
}

HostStatus SecureEnclaveStore::storeLocalState(std::string_view, std::uint8_t, std::vector<std::uint8_t>) {
    return host_fail("E_INTERNAL", "local_state legado");
}

HostResult<std::optional<std::vector<std::uint8_t>>> SecureEnclaveStore::loadLocalState(std::string_view,
                                                                                         std::uint8_t) {
    return std::optional<std::vector<std::uint8_t>>();
}

HostStatus SecureEnclaveStore::deleteLocalState(std::string_view, std::uint8_t) { return {}; }

HostStatus SecureEnclaveStore::clearTemp() {
    std::error_code ec;
    std::filesystem::remove_all(tmpDir_, ec);
    if (ec) return host_fail("E_FS_WRITE", "tmp");
    return {};
}

HostStatus SecureEnclaveStore::authenticate(std::string_view reason) {
    const AuthOutcome outcome = auth_->authenticate(confirmationPurpose(reason), reason);
    if (outcome != AuthOutcome::granted) return std::unexpected(keystoreError(outcome, authStep));
    return {};
}

// ---- slot bodies ----

HostStatus SecureEnclaveStore::storeProtected(std::string_view kind, std::string_view userId, WipedBytes secret) {
    auto key = userKey(userId);
    if (!key) return lift(key, kind);
    auto wrapped = wrap(secret, kind, userId, *key);
    if (!wrapped) return lift(wrapped, kind);
    return {};
}

HostResult<std::optional<WipedBytes>> SecureEnclaveStore::loadProtected(std::string_view kind,
                                                                        std::string_view userId,
                                                                        std::string_view reason) {
    auto secret = unwrapProtected(kind, userId, reason);
    if (!secret) return lift(secret, kind);
    return std::move(*secret);
}

HostStatus SecureEnclaveStore::deleteProtected(std::string_view kind, std::string_view userId) {
    if (auto ok = refuseNul(userId); !ok) return ok;
    if (!private_file::remove(wrappedFile(kind, userId))) return host_fail("E_FS_WRITE", "cd");
    auto dropped = dropUserKeyIfUnused(userId);
    if (!dropped) return lift(dropped, kind);
    return {};
}

// ---- internal steps ----

SecureEnclaveStore::Inner<WipedBytes> SecureEnclaveStore::userKey(std::string_view userId) {
    if (auto ok = validate(userId); !ok) return cause(ok.error());
    return readOrCreateKey(userKeyFile(userId));
}

SecureEnclaveStore::Inner<WipedBytes> SecureEnclaveStore::pendingKey() { return readOrCreateKey(dir_ / "pending.se"); }

SecureEnclaveStore::Inner<WipedBytes> SecureEnclaveStore::readOrCreateKey(const std::filesystem::path& file) {
    std::lock_guard guard(lock_);
    auto existing = private_file::read(file);
    if (existing) return std::move(*existing);
    // Only a key file that does not exist is made. Any other failure
    // (permissions, I/O, a folder in its place) keeps the file: a new key
    // would make everything sealed to the old one unreadable for good.
    if (existing.error() != ENOENT) return sys(existing.error());
    auto blob = keys_->createKey();
    if (!blob) return cause(blob.error());
    auto made = private_file::create(file, *blob);
    if (made) return WipedBytes(blob->begin(), blob->end());
    if (made.error() != EEXIST) return sys(made.error());
    auto raced = private_file::read(file);
    if (!raced) return sys(raced.error());
    return std::move(*raced);
}

SecureEnclaveStore::Inner<void> SecureEnclaveStore::wrap(std::span<const std::uint8_t> secret, std::string_view kind,
                                                         std::string_view account,
                                                         std::span<const std::uint8_t> key) {
    if (auto ok = validate(account); !ok) return cause(ok.error());
    auto steps = [&]() -> Inner<void> {
        auto recipient = keys_->publicKey(key);
        if (!recipient) return cause(recipient.error());
        auto ephemeral = P256PrivateKey::generate();
        if (!ephemeral) return cause(ephemeral.error());
        auto ephemeralPublic = ephemeral->publicKey();
        if (!ephemeralPublic) return cause(ephemeralPublic.error());
        auto shared = ephemeral->agree(*recipient);
        if (!shared) return cause(shared.error());
        const std::string info = wrappingContext(kind, account);
        const std::span<const std::uint8_t> infoBytes(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
        auto symmetric = hkdfSha256(shared->span(), {}, infoBytes, 32);
        if (!symmetric) return cause(symmetric.error());
        const Bytes nonce = randomBytes(gcmNonceBytes);
        auto sealed = aesGcmSeal(symmetric->span(), nonce, secret, infoBytes);
        if (!sealed) return platform("E_KEYSTORE_UNAVAILABLE", "seal");

        const std::filesystem::path target = wrappedFile(kind, account);
        if (auto made = private_file::makeDir(target.parent_path()); !made) return sys(made.error());
        Bytes file(ephemeralPublic->begin(), ephemeralPublic->end());
        file.insert(file.end(), nonce.begin(), nonce.end());
        file.insert(file.end(), sealed->begin(), sealed->end());
        if (auto written = private_file::write(target, file); !written) return sys(written.error());
        return {};
    };
    auto done = steps();
    if (!done) return cause(keystoreError(done.error(), "wrap"));
    return {};
}

SecureEnclaveStore::Inner<std::optional<WipedBytes>> SecureEnclaveStore::unwrapProtected(std::string_view kind,
                                                                                        std::string_view account,
                                                                                        std::string_view reason) {
    if (auto ok = validate(account); !ok) return cause(ok.error());
    auto wrapped = private_file::read(wrappedFile(kind, account));
    if (!wrapped) {
        if (wrapped.error() == ENOENT) return std::optional<WipedBytes>();
        return sys(wrapped.error());
    }
    WipedBytes key;
    {
        std::lock_guard guard(lock_);
        auto read = private_file::read(userKeyFile(account));
        if (!read) {
            // A key file that exists but cannot be read now may be readable
            // later: only a missing one means the wrapped file is lost.
            if (read.error() == ENOENT) return platform("E_KEYSTORE_INVALIDATED", "sin clave CD");
            return sys(read.error());
        }
        key = std::move(*read);
    }
    if (const AuthOutcome outcome = auth_->authenticate(AuthPurpose::useKeys, reason);
        outcome != AuthOutcome::granted)
        return cause(keystoreError(outcome, authStep));
    if (wrapped->size() < minimumWrappedBytes) return platform("E_KEYSTORE_UNAVAILABLE", "formato");
    auto secret = unwrap(*wrapped, kind, account, key);
    if (!secret) return cause(secret.error());
    return std::optional<WipedBytes>(std::move(*secret));
}

SecureEnclaveStore::Inner<WipedBytes> SecureEnclaveStore::unwrap(std::span<const std::uint8_t> wrapped,
                                                                 std::string_view kind, std::string_view account,
                                                                 std::span<const std::uint8_t> key) {
    auto steps = [&]() -> Inner<WipedBytes> {
        auto shared = keys_->agree(key, wrapped.first(p256PublicBytes));
        if (!shared) return cause(shared.error());
        const std::string info = wrappingContext(kind, account);
        const std::span<const std::uint8_t> infoBytes(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
        auto symmetric = hkdfSha256(shared->span(), {}, infoBytes, 32);
        if (!symmetric) return cause(symmetric.error());
        auto plain = aesGcmOpen(symmetric->span(), wrapped.subspan(p256PublicBytes, gcmNonceBytes),
                                wrapped.subspan(p256PublicBytes + gcmNonceBytes), infoBytes);
        if (!plain) return cause(plain.error());
        return toWiped(*plain);
    };
    auto done = steps();
    if (!done) return cause(keystoreError(done.error(), "unwrap"));
    return std::move(*done);
}

SecureEnclaveStore::Inner<void> SecureEnclaveStore::dropUserKeyIfUnused(std::string_view userId) {
    std::lock_guard guard(lock_);
    if (mayExist(wrappedFile("cc", userId)) || mayExist(wrappedFile("dk", userId))) return {};
    if (!private_file::remove(userKeyFile(userId))) return platform("E_FS_WRITE", "cd");
    return {};
}

}  // namespace tolvek
