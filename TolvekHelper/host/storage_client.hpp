#pragma once
// Transfers of sealed document blobs to and from the backend's object
// storage, with the web application's credentials. Only URLs of one family
// blob in the bucket "vault", on the configured backend and below its path,
// are accepted; the credentials go into the headers of that one transfer and
// are never kept. Every transfer uses a fresh libcurl handle: no cookies,
// netrc, credential cache, redirects or verbose output. A transfer ends when
// it stalls, when it overruns a deadline set by its size, or when it is
// cancelled.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "TolvekHelper/http/json_args.hpp"
#include "TolvekHelper/shell/files.hpp"

namespace tolvek {

// The largest blob envelope: the largest capture sealed (plaintext + 46).
// A download answer above it is refused without being held.
inline constexpr std::size_t tkMaxBlobEnvelopeBytes = tkMaxBlobBytes + 46;

// Tells a running transfer to stop, from any thread. The transfer notices
// within about a second and ends as if the service had not answered.
class TransferCancel {
public:
    void cancel() noexcept { flag_.store(true, std::memory_order_release); }
    bool cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

class StorageClient {
public:
    struct Timeouts {
        // Connecting, and a transfer that moves no byte for this long
        // (stalled).
        std::chrono::seconds connect{60};
        std::chrono::seconds idle{60};
        // The whole transfer may take `idle` plus the time its bytes need at
        // this rate, so a service that trickles just fast enough never to
        // stall still cannot hold a transfer open for long. The bytes are the
        // file's for an upload, and for a download the length the answer
        // announces or the bytes received so far, whichever is larger.
        std::uint64_t minBytesPerSecond = 32 * 1024;
    };

    // One checked transfer, ready to go: its URL, the caller's credentials
    // (wiped on release) and, for an upload, the file's bytes. Made before
    // any traffic; sent later, possibly from another thread.
    class Request {
    public:
        struct Parts;
        explicit Request(std::unique_ptr<Parts> parts);
        Request(Request&&) noexcept;
        Request& operator=(Request&&) noexcept;
        ~Request();
        const Parts& parts() const { return *parts_; }

    private:
        std::unique_ptr<Parts> parts_;
    };

    // `base`: the backend's base URL (the configuration's `supabaseURL`);
    // `dataRoot`: the data root whose "tk/outbox" holds the blobs to upload.
    StorageClient(std::string base, std::filesystem::path dataRoot, Timeouts timeouts);
    StorageClient(std::string base, std::filesystem::path dataRoot)
        : StorageClient(std::move(base), std::move(dataRoot), Timeouts{}) {}

    // GET of the source's "url" with its "authorization" and "apikey"; the
    // URL must name this document's blob. Returns the body as sent. Fails
    // "E_ARG" ("url" or the missing key) before any traffic; "E_NET"
    // "descarga" without an answer (also when stalled, past its deadline or
    // cancelled); "E_SRV_FORBIDDEN", "E_SRV_AUTH" or "E_SRV_NETWORK" with
    // detail "storage" for the service's refusals, an empty body and a body
    // over `tkMaxBlobEnvelopeBytes`.
    PResult<Bytes> download(const Dict& source, std::string_view documentId, std::string_view blobId) const;
    // The same in two steps: the checks, then the transfer.
    PResult<Request> prepareDownload(const Dict& source, std::string_view documentId, std::string_view blobId) const;
    PResult<Bytes> download(const Request& request, const TransferCancel* cancel = nullptr) const;

    // POST of the outbox file at `path` to the target's "url" with
    // "x-upsert: false". The file must lie in a folder directly inside the
    // outbox ("E_ARG" "outbox"), and the URL must name the object after it:
    // the folder is the document id, the file name without ".bin" the blob
    // id. A duplicate counts as uploaded. Fails "E_ARG" before any traffic;
    // "E_NETWORK" "subida" without an answer (also when stalled, past its
    // deadline or cancelled); "E_AUTH", "E_RLS" or "E_STORAGE" with detail
    // "storage" for the service's refusals.
    // A file that cannot be read is no `PlatformError`: its
    // std::filesystem::filesystem_error is thrown, before any request.
    PStatus upload(std::string_view path, const Dict& target) const;
    // The same in two steps: the checks and the file's reading, then the
    // transfer.
    PResult<Request> prepareUpload(std::string_view path, const Dict& target) const;
    PStatus upload(const Request& request, const TransferCancel* cancel = nullptr) const;

private:
    std::string base_;
    std::filesystem::path dataRoot_;
    Timeouts timeouts_;
};

}  // namespace tolvek
