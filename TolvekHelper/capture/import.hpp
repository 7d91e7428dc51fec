#pragma once
// Capture import: an uploaded photo, scan, PDF or wallet pass becomes a
// private plaintext file in the capture folder. The kind is told by the
// leading bytes only; PDFs and passes are kept as received, photos are
// re-encoded as an upright JPEG no longer than `tkMaxImagePx` on a side,
// which also drops their metadata.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <variant>

#include "TolvekHelper/bridge/platform_error.hpp"
#include "TolvekHelper/shell/files.hpp"

namespace tolvek {

// A stored capture.
struct PickedDocument {
    std::string path;         // absolute path of the stored file
    std::string contentType;  // "application/pdf", "application/vnd.apple.pkpass" or "image/jpeg"
    std::int64_t size = 0;    // bytes stored

    friend bool operator==(const PickedDocument&, const PickedDocument&) = default;
};

// A refusal of the upload (a `PlatformError` with detail "documento"), or a
// file-system failure passed on unchanged (the HTTP edge sends it as
// "E_INTERNAL").
using CaptureFailure = std::variant<PlatformError, std::error_code>;

// Gives the capture folder, creating it (mode 0700) when missing; the host
// passes `HelperFiles::dir("tmp/capture")`. Asked only once the body passed
// the size checks.
using CaptureFolder = std::function<std::expected<std::filesystem::path, std::error_code>()>;

// Stores the body as a new file "<uuid>.pdf", ".pkpass" or ".jpg" with mode
// 0600 in the capture folder. Reentrant; every call writes a file of its own.
std::expected<PickedDocument, CaptureFailure> importCapture(std::span<const std::uint8_t> body,
                                                            const CaptureFolder& folder);

// True exactly when the bytes begin with a ZIP local file header and contain
// "pass.json" anywhere.
bool isPkpass(std::span<const std::uint8_t> bytes);

}  // namespace tolvek
