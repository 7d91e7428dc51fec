#include "TolvekHelper/capture/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "TolvekHelper/capture/image.hpp"
#include "vault-core/src/crypto/random.hpp"
#include "vault-platform/src/uuid.hpp"

namespace tolvek {
namespace {

constexpr int jpegQuality = 85;

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

std::unexpected<CaptureFailure> refused(const char* code) {
    return std::unexpected(CaptureFailure{PlatformError::Vault(code, "documento")});
}

std::unexpected<CaptureFailure> fsFailure(int err) {
    return std::unexpected(CaptureFailure{std::error_code(err, std::generic_category())});
}

// The picture re-encoded upright, at most tkMaxImagePx on a side, with
// no metadata of the source; nothing when it cannot be decoded or encoded.
std::optional<WipedBytes> recodeJpeg(std::span<const std::uint8_t> bytes) {
    auto picture = decodeThumbnail(bytes, tkMaxImagePx);
    if (!picture) return std::nullopt;
    return encodeJpeg(*picture, jpegQuality);
}

std::error_code writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        at += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes a temporary file beside the target (created 0600, so the plaintext
// is never readable by others even for a moment) and renames it into place:
// a reader sees no file or the whole one. Nothing is flushed: the scratch
// tree is deleted at every start, so a flush would add no durability; it
// would only put the plaintext on the disk at once, and make deleting the
// file after sealing (which frees its blocks) several times dearer.
std::error_code writeAtomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path part = target.string() + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code ec = writeAll(fd, bytes);
    if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
    if (!ec && ::rename(part.c_str(), target.c_str()) != 0) ec = {errno, std::generic_category()};
    if (ec) {
        ::unlink(part.c_str());
        return ec;
    }
    return {};
}

}  // namespace

bool isPkpass(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view needle = "pass.json";
    if (!startsWith(bytes, std::string_view("\x50\x4B\x03\x04", 4))) return false;
    return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end(),
                       [](std::uint8_t b, char n) { return b == static_cast<std::uint8_t>(n); }) != bytes.end();
}

std::expected<PickedDocument, CaptureFailure> importCapture(std::span<const std::uint8_t> body,
                                                            const CaptureFolder& folder) {
    if (body.empty()) return refused("E_FS_READ");
    if (body.size() > tkMaxBlobBytes) return refused("E_BLOB_TOO_LARGE");
    auto dir = folder();
    if (!dir) return std::unexpected(CaptureFailure{dir.error()});
    std::string stem = vault_platform::uuid::format(vault_core::crypto::random::uuid_v4());
    std::ranges::transform(stem, stem.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    std::span<const std::uint8_t> stored = body;
    WipedBytes recoded;
    std::string extension;
    std::string contentType;
    if (startsWith(body, "%PDF-")) {
        extension = ".pdf";
        contentType = "application/pdf";
    } else if (isPkpass(body)) {
        extension = ".pkpass";
        contentType = "application/vnd.apple.pkpass";
    } else if (startsWith(body, "\xFF\xD8\xFF") || startsWith(body, "\x89PNG\r\n\x1A\n")) {
        auto jpeg = recodeJpeg(body);
        if (!jpeg) return refused("E_BLOB_TYPE");
        if (jpeg->size() > tkMaxBlobBytes) return refused("E_BLOB_TOO_LARGE");
        recoded = std::move(*jpeg);
        stored = recoded;
        extension = ".jpg";
        contentType = "image/jpeg";
    } else {
        return refused("E_BLOB_TYPE");
    }

    std::error_code absErr;
    const std::filesystem::path target = std::filesystem::absolute(*dir / (stem + extension), absErr);
    if (absErr) return std::unexpected(CaptureFailure{absErr});
    if (auto ec = writeAtomic(target, stored)) return std::unexpected(CaptureFailure{ec});
    if (::chmod(target.c_str(), 0600) != 0) return fsFailure(errno);
    return PickedDocument{target.string(), contentType, static_cast<std::int64_t>(stored.size())};
}

}  // namespace tolvek
