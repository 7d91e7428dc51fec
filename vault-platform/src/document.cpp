#include "vault-platform/src/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include "vault-core/src/crypto/random.hpp"

namespace vault_platform::document {
namespace {

namespace stdfs = std::filesystem;

// Closes a descriptor on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Hands the descriptor over without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports whether close succeeded.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool fsync_dir(const stdfs::path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.ok() && ::fsync(fd.get()) == 0;
}

// Creates `dir` and its missing parents with mode 0700 and adds the folders
// it made to `made`, outermost first; flushing their entries is the caller's.
bool make_dirs(const stdfs::path& dir, std::vector<stdfs::path>& made) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    stdfs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !make_dirs(parent, made)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno != EEXIST) return false;
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    made.push_back(dir);
    return true;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates the temporary sibling of `target` that one write fills:
// "<stem>.<16 hex digits>.part", a fresh name per write, so that writers
// racing on one target never share a file and the rename installs one whole
// input. Created exclusively and never through a symbolic link, mode 0600
// whatever the umask (the bytes may be plaintext).
std::optional<std::pair<stdfs::path, Fd>> create_part(const stdfs::path& target) {
    static constexpr char kHex[] = "0123456789abcdef";
    // A name taken by another file is drawn again; a handful of 64-bit draws
    // colliding means the folder is not ours to write in.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const auto random = vault_core::crypto::random::bytes32();
        std::string suffix;
        for (std::size_t i = 0; i < 8; ++i) {
            suffix += kHex[random[i] >> 4];
            suffix += kHex[random[i] & 0x0F];
        }
        stdfs::path part = target;
        part.replace_filename(target.stem().native() + "." + suffix + ".part");
        Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok()) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        if (::fchmod(fd.get(), 0600) != 0) {
            ::unlink(part.c_str());
            return std::nullopt;
        }
        return std::make_optional(std::make_pair(std::move(part), std::move(fd)));
    }
    return std::nullopt;
}

struct TrimRecord {
    std::uint64_t mtime;
    std::uint64_t size;
    stdfs::path path;
    bool kept;
};

}  // namespace

stdfs::path blob_file(const stdfs::path& root, const vault_core::Id& document_id, const vault_core::Id& blob_id) {
    return root / uuid::format(document_id) / (uuid::format(blob_id) + ".bin");
}

PlatformError fs_err(VaultError code) { return PlatformError(code, "documento"); }

namespace {

// Fills `out` from the descriptor; false when the file ends first or a read
// fails.
bool read_exactly(int fd, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::pair<int, std::uint64_t>> open_regular(const stdfs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    return std::make_pair(fd.release(), static_cast<std::uint64_t>(st.st_size));
}

PResult<vault_core::SecretBytes> read_secret(const stdfs::path& path) { return read_secret_framed(path, 0, 0); }

PResult<vault_core::SecretBytes> read_secret_framed(const stdfs::path& path, std::size_t before, std::size_t after) {
    const auto file = open_regular(path);
    if (!file) return std::unexpected(fs_err(VaultError::FsRead));
    const Fd fd(file->first);
    const std::uint64_t size = file->second;
    if (size > kMaxPlaintextBytes) return std::unexpected(PlatformError::from(vault_core::VaultError::BlobTooLarge));

    // Every byte is written below: the frame zeroed, the rest read.
    auto out = vault_core::SecretBytes::for_overwrite(before + static_cast<std::size_t>(size) + after);
    if (!out) return std::unexpected(PlatformError::from(out.error()));
    std::memset(out->data(), 0, before);
    std::memset(out->data() + before + size, 0, after);
    // A failure releases `out`, which wipes it.
    if (!read_exactly(fd.get(), out->mut_span().subspan(before, static_cast<std::size_t>(size))))
        return std::unexpected(fs_err(VaultError::FsRead));
    return std::move(*out);
}

PResult<vault_core::SecretBytes> read_envelope(const stdfs::path& path, std::size_t limit) {
    const auto file = open_regular(path);
    if (!file) return std::unexpected(fs_err(VaultError::FsRead));
    const Fd fd(file->first);
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(file->second, limit + 1));
    auto out = vault_core::SecretBytes::for_overwrite(size);
    if (!out) return std::unexpected(PlatformError::from(out.error()));
    if (!read_exactly(fd.get(), out->mut_span())) return std::unexpected(fs_err(VaultError::FsRead));
    return std::move(*out);
}

PStatus write_atomic(const stdfs::path& target, std::span<const std::uint8_t> bytes, Durability durability) {
    const stdfs::path parent = target.parent_path();
    std::vector<stdfs::path> new_dirs;
    if (!make_dirs(parent, new_dirs)) return std::unexpected(fs_err(VaultError::FsWrite));

    auto made = create_part(target);
    if (!made) return std::unexpected(fs_err(VaultError::FsWrite));
    auto& [part, fd] = *made;
    const bool flush = durability == Durability::Flushed;
    // A failed write leaves no half-written temporary file behind.
    if (!write_all(fd.get(), bytes) || (flush && ::fsync(fd.get()) != 0) || !fd.close() ||
        ::rename(part.c_str(), target.c_str()) != 0) {
        ::unlink(part.c_str());
        return std::unexpected(fs_err(VaultError::FsWrite));
    }
    if (flush) {
        // The file's folder, then the entry of each folder made for it,
        // innermost first. Flushed only now, after the file: where the file
        // system commits all its pending changes at once (ext4's journal),
        // the file's own flush has carried them already.
        if (!fsync_dir(parent)) return std::unexpected(fs_err(VaultError::FsWrite));
        for (auto it = new_dirs.rbegin(); it != new_dirs.rend(); ++it) {
            if (!fsync_dir(it->parent_path())) return std::unexpected(fs_err(VaultError::FsWrite));
        }
    }
    return {};
}

void touch(const stdfs::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.ok()) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    (void)::futimens(fd.get(), times);
}

PStatus remove_dir(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(fs_err(VaultError::FsWrite));
    return {};
}

PResult<BlobList> blobs_in(const std::vector<DocBlob>& blobs) {
    BlobList out;
    out.reserve(blobs.size());
    for (const auto& b : blobs) {
        auto id = uuid::parse(b.blob_id);
        if (!id) return std::unexpected(id.error());
        out.push_back(BlobRef{*id, b.size});
    }
    return out;
}

std::vector<DocBlob> blobs_out(const BlobList& blobs) {
    std::vector<DocBlob> out;
    out.reserve(blobs.size());
    for (const auto& b : blobs) out.push_back(DocBlob{uuid::format(b.blob_id), b.size});
    return out;
}

PResult<CacheTrimmed> trim_dir(const stdfs::path& cache_dir, const std::set<vault_core::Id>& keep, std::uint64_t now,
                               std::uint64_t max_age, std::uint64_t max_bytes) {
    std::error_code ec;
    stdfs::directory_iterator top(cache_dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return CacheTrimmed{};
        return std::unexpected(fs_err(VaultError::FsRead));
    }

    std::vector<TrimRecord> records;
    for (; top != stdfs::directory_iterator(); top.increment(ec)) {
        if (ec) return std::unexpected(fs_err(VaultError::FsRead));
        const stdfs::path folder = top->path();
        auto doc = uuid::parse(folder.filename().native());
        if (!doc) continue;
        // Only real folders: a link named like a document must not lead the
        // trimmer into deleting files outside the cache.
        struct stat fst {};
        if (::lstat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) continue;
        const bool kept = keep.contains(*doc);

        std::error_code sub_ec;
        stdfs::directory_iterator files(folder, sub_ec);
        if (sub_ec) continue;
        for (; files != stdfs::directory_iterator(); files.increment(sub_ec)) {
            if (sub_ec) break;
            struct stat st {};
            if (::lstat(files->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const std::uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
            records.push_back(TrimRecord{mtime, static_cast<std::uint64_t>(st.st_size), files->path(), kept});
        }
    }

    std::stable_sort(records.begin(), records.end(),
                     [](const TrimRecord& a, const TrimRecord& b) { return a.mtime < b.mtime; });

    std::uint64_t total = 0;
    for (const auto& r : records) total += r.size;
    std::uint64_t remaining = total;
    const std::uint64_t low = (max_bytes / 10) * 8;
    CacheTrimmed out;

    for (const auto& r : records) {
        if (r.kept) continue;
        const bool size_rule = remaining > low && total > max_bytes;
        if (!size_rule) {
            const std::uint64_t age = now > r.mtime ? now - r.mtime : 0;
            if (age <= max_age) continue;
        }
        if (::unlink(r.path.c_str()) != 0) continue;
        if (out.removed_files < std::numeric_limits<std::uint32_t>::max()) ++out.removed_files;
        out.freed_bytes += r.size;
        remaining -= r.size;
        (void)::rmdir(r.path.parent_path().c_str());  // only succeeds once the folder is empty
    }
    out.kept_bytes = remaining;
    return out;
}

}  // namespace vault_platform::document
