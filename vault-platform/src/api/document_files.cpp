#include "vault-platform/src/api/document_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vault-core/src/canon/text.hpp"
#include "vault-platform/src/document.hpp"

namespace vault_platform::docfiles {

namespace {

std::unexpected<PlatformError> write_err() { return std::unexpected(document::fs_err(VaultError::FsWrite)); }

// Creates `dir` and its missing parents with mode 0700.
bool make_dirs(const stdfs::path& dir) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    const stdfs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !make_dirs(parent)) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fsync_dir(const stdfs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::string blob_name(const vault_core::Id& blob_id) { return uuid::format(blob_id) + ".bin"; }

Seen look(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return Seen::Present;
    return errno == ENOENT ? Seen::Missing : Seen::Error;
}

std::optional<std::uint64_t> regular_size(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

PStatus remove_blobs(const stdfs::path& dir, std::span<const vault_core::Id> ids) {
    for (const auto& id : ids) {
        const stdfs::path file = dir / blob_name(id);
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) return write_err();
    }
    remove_if_empty(dir);
    return {};
}

PStatus sweep(const stdfs::path& dir, const std::set<vault_core::Id>& keep) {
    std::set<std::string> names;
    for (const auto& id : keep) names.insert(blob_name(id));
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return ec == std::errc::no_such_file_or_directory ? PStatus{} : write_err();
    std::vector<stdfs::path> doomed;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return write_err();
        if (!names.contains(it->path().filename().string())) doomed.push_back(it->path());
    }
    if (ec) return write_err();
    for (const auto& path : doomed) {
        // Not followed: a link is removed, never what it points to.
        stdfs::remove_all(path, ec);
        if (ec) return write_err();
    }
    remove_if_empty(dir);
    return {};
}

void remove_if_empty(const stdfs::path& dir) { (void)::rmdir(dir.c_str()); }

PStatus move_blobs(const stdfs::path& from_dir, const stdfs::path& to_dir, std::span<const vault_core::Id> ids) {
    bool moved = false;
    for (const auto& id : ids) {
        const stdfs::path from = from_dir / blob_name(id);
        switch (look(from)) {
            case Seen::Missing:
                continue;
            case Seen::Error:
                return write_err();
            case Seen::Present:
                break;
        }
        if (!make_dirs(to_dir)) return write_err();
        const stdfs::path to = to_dir / blob_name(id);
        if (::rename(from.c_str(), to.c_str()) != 0) return write_err();
        moved = true;
    }
    if (moved && !fsync_dir(to_dir)) return write_err();
    return {};
}

PStatus delete_input(const stdfs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return write_err();
    return {};
}

PStatus prune(const stdfs::path& dir, const std::set<std::string>& keep) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return {};
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) return {};
        const stdfs::path entry = it->path();
        if (keep.contains(entry.filename().string())) continue;
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return write_err();
    }
    return {};
}

std::optional<std::vector<std::uint8_t>> read_all(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Read straight into a buffer of the file's size; a file that grew
    // meanwhile keeps being read to its end.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

std::string path_text(const stdfs::path& path) {
    const std::string& raw = path.native();
    if (vault_core::canon::is_valid_utf8(raw)) return raw;
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t len = 0;
        for (std::size_t n = 1; n <= 4 && i + n <= raw.size(); ++n) {
            if (vault_core::canon::is_valid_utf8(std::string_view(raw).substr(i, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace vault_platform::docfiles
