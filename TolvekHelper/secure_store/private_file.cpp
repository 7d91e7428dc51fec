#include "TolvekHelper/secure_store/private_file.hpp"
#include "vault-core/src/crypto/primitives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace tolvek::private_file {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::unexpected<int> fail(int e) { return std::unexpected(e); }

}  // namespace

std::expected<vault_platform::WipedBytes, int> read(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    vault_platform::WipedBytes out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[4096];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        out.insert(out.end(), chunk, chunk + n);
    }
    vault_core::crypto::primitives::memzero(chunk);
    if (error != 0) return fail(error);
    return out;
}

namespace {

std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.parent_path().empty() ? "." : path.parent_path();
}

// A flushed 0600 temporary file beside `path`; returns its name.
std::expected<std::string, int> writeTemp(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::string tmpl = (folderOf(path) / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file 0600 with O_EXCL.
    Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(errno);
    auto abandon = [&](int e) {
        ::unlink(tmpl.c_str());
        return fail(e);
    };
    if (::fchmod(fd.get(), 0600) != 0) return abandon(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return abandon(errno);
    if (::close(fd.release()) != 0) return abandon(errno);
    return tmpl;
}

std::expected<void, int> syncFolder(const std::filesystem::path& path) {
    Fd dirFd(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is in place; a folder that cannot be flushed is still an
    // error, so the caller does not count on it surviving a power loss.
    if (dirFd.get() < 0) return fail(errno);
    if (::fsync(dirFd.get()) != 0) return fail(errno);
    return {};
}

}  // namespace

std::expected<void, int> write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               const std::function<void()>& beforeRename) {
    auto tmp = writeTemp(path, bytes);
    if (!tmp) return fail(tmp.error());
    if (beforeRename) beforeRename();
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp->c_str());
        return fail(e);
    }
    return syncFolder(path);
}

std::expected<void, int> create(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto tmp = writeTemp(path, bytes);
    if (!tmp) return fail(tmp.error());
    // link() refuses an existing target, unlike rename().
    const int linked = ::link(tmp->c_str(), path.c_str());
    const int e = errno;
    ::unlink(tmp->c_str());
    if (linked != 0) return fail(e);
    return syncFolder(path);
}

std::expected<void, int> makeDir(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if (::chmod(path.c_str(), 0700) != 0) return fail(errno);
    return {};
}

std::expected<void, int> remove(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno);
    return {};
}

}  // namespace tolvek::private_file
