#include "TolvekHelper/host/storage_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "TolvekHelper/shell/files.hpp"
#include "vault-core/src/canon/text.hpp"
#include "vault-core/src/crypto/primitives.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

PlatformError urlError() { return argError("url"); }

void wipe(std::string& s) {
    vault_core::crypto::primitives::memzero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
    s.clear();
}

// Parsed with dot segments kept as written, so that the check sees them.
UrlHandle parseUrl(std::string_view text) {
    UrlHandle url(nullptr, &curl_url_cleanup);
    if (text.find('\0') != std::string_view::npos) return url;
    url.reset(curl_url());
    if (!url) return url;
    std::string owned(text);
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) url.reset();
    return url;
}

// One part of a parsed URL: a value, absent, or unreadable.
struct Part {
    bool ok = true;
    std::optional<std::string> value;
    friend bool operator==(const Part&, const Part&) = default;
};

Part partOf(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    CURLUcode rc = curl_url_get(url, which, &out, flags);
    Part p;
    if (rc == CURLUE_OK) {
        p.value = std::string(out);
        curl_free(out);
        return p;
    }
    switch (rc) {
        case CURLUE_NO_SCHEME:
        case CURLUE_NO_USER:
        case CURLUE_NO_PASSWORD:
        case CURLUE_NO_OPTIONS:
        case CURLUE_NO_HOST:
        case CURLUE_NO_PORT:
        case CURLUE_NO_QUERY:
        case CURLUE_NO_FRAGMENT:
        case CURLUE_NO_ZONEID:
            return p;
        default:
            p.ok = false;
            return p;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]);
            int lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The check reads the decoded path while the server resolves the raw one: a
// segment that decodes to a "/" or that is a dot segment would let the two
// name different objects.
bool rawPathIsPlain(std::string_view raw) {
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('/', start);
        if (end == std::string_view::npos) end = raw.size();
        std::string seg = percentDecoded(raw.substr(start, end - start));
        if (seg.find('/') != std::string::npos || seg == "." || seg == "..") return false;
        start = end + 1;
    }
    return true;
}

bool isFamilyId(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Accepts exactly <base path>/storage/v1/<prefix>/vault/family/<family>/
// <document>/<blob> on the base's scheme, host and port (an absent port
// equals only an absent port), with no query, fragment or user information.
PStatus checkUrl(std::string_view text, CURLU* url, const std::string& base, std::string_view prefix,
                 std::string_view documentId, std::string_view blobId) {
    UrlHandle b = parseUrl(base);
    if (!b) return std::unexpected(urlError());
    for (CURLUPart p : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_ZONEID, CURLUPART_PORT}) {
        Part mine = partOf(url, p);
        if (!mine.ok || mine != partOf(b.get(), p)) return std::unexpected(urlError());
    }
    // Credentials in the URL would be sent besides the caller's own.
    for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        Part mine = partOf(url, p);
        if (!mine.ok || mine.value) return std::unexpected(urlError());
    }
    // An empty "?" or "#" is still a query or a fragment.
    if (text.find_first_of("?#") != std::string_view::npos) return std::unexpected(urlError());

    Part raw = partOf(url, CURLUPART_PATH);
    Part path = partOf(url, CURLUPART_PATH, CURLU_URLDECODE);
    Part basePath = partOf(b.get(), CURLUPART_PATH, CURLU_URLDECODE);
    if (!raw.value || !path.value || !basePath.value) return std::unexpected(urlError());
    if (!rawPathIsPlain(*raw.value)) return std::unexpected(urlError());

    std::string head = *basePath.value;
    while (!head.empty() && head.back() == '/') head.pop_back();
    head += "/storage/v1/";
    head += prefix;
    head += "/vault/family/";
    std::string_view p = *path.value;
    if (!p.starts_with(head)) return std::unexpected(urlError());
    p.remove_prefix(head.size());
    if (p.size() < 36 || !isFamilyId(p.substr(0, 36))) return std::unexpected(urlError());
    p.remove_prefix(36);
    std::string tail = "/";
    tail += documentId;
    tail += '/';
    tail += blobId;
    if (p != tail) return std::unexpected(urlError());
    return {};
}

// "Name: value", or "Name;" for an empty value (libcurl drops a header
// written "Name:"). A value with a line break or NUL would add headers of its
// own, so it is refused with the key.
PResult<std::string> headerLine(std::string_view name, std::string value, std::string_view key) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        wipe(value);
        return std::unexpected(argError(key));
    }
    std::string line(name);
    if (value.empty()) {
        line += ';';
    } else {
        line += ": ";
        line += value;
    }
    wipe(value);
    return line;
}

// The caller's credentials as request headers; each copy is wiped on release.
class Headers {
public:
    Headers() = default;
    ~Headers() {
        for (curl_slist* n = list_; n; n = n->next) {
            auto* data = reinterpret_cast<std::uint8_t*>(n->data);
            vault_core::crypto::primitives::memzero(std::span<std::uint8_t>(data, std::strlen(n->data)));
        }
        curl_slist_free_all(list_);
    }
    Headers(const Headers&) = delete;
    Headers& operator=(const Headers&) = delete;

    bool add(std::string line) {
        curl_slist* next = curl_slist_append(list_, line.c_str());
        wipe(line);
        if (!next) return false;
        list_ = next;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

PResult<Headers*> credentials(const Dict& d, Headers& h) {
    for (auto [key, name] : {std::pair<std::string_view, std::string_view>{"authorization", "Authorization"},
                             {"apikey", "apikey"}}) {
        auto value = d.string(key);
        if (!value) return std::unexpected(value.error());
        auto line = headerLine(name, std::move(*value), key);
        if (!line) return std::unexpected(line.error());
        if (!h.add(std::move(*line))) return std::unexpected(PlatformError("E_INTERNAL", "memoria"));
    }
    return &h;
}

struct Answer {
    long status = 0;     // 0: no HTTP answer
    Bytes body;
    bool overflow = false;  // the body passed the cap and was dropped
};

struct Sink {
    Bytes body;
    std::size_t cap = 0;
    bool overflow = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    if (len > sink->cap - sink->body.size()) {
        sink->overflow = true;
        return 0;  // ends the transfer
    }
    sink->body.insert(sink->body.end(), data, data + len);
    return len;
}

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The overall deadline and the caller's cancellation, looked at by libcurl's
// progress callback: at least once a second, and whenever data moves.
struct Budget {
    const TransferCancel* cancel = nullptr;
    std::chrono::steady_clock::time_point start;
    double allowance = 0;      // seconds every transfer gets, whatever its size
    double bytesPerSecond = 1;
    curl_off_t known = 0;      // the upload's size
    curl_off_t cap = 0;        // the largest download counted
};

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    const auto* b = static_cast<const Budget*>(user);
    if (b->cancel && b->cancel->cancelled()) return 1;
    // An announced length beyond the cap is refused on its own; below it,
    // it buys its time from the start.
    const curl_off_t received = std::min(std::max(dltotal, dlnow), b->cap);
    const curl_off_t bytes = std::max({b->known, received, ultotal, ulnow});
    const double allowed = b->allowance + static_cast<double>(bytes) / b->bytesPerSecond;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - b->start).count();
    return elapsed > allowed ? 1 : 0;
}

// One transfer on a fresh handle. Any transport failure, a transfer cut
// short included (stalled, over its deadline, cancelled), counts as no
// answer: a partial body is never taken for the whole one.
Answer send(CURLU* url, const Headers& headers, const std::optional<std::span<const std::uint8_t>>& body,
            const StorageClient::Timeouts& t, const TransferCancel* cancel) {
    initCurl();
    Answer answer;
    if (cancel && cancel->cancelled()) return answer;
    EasyHandle h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return answer;
    Sink sink;
    sink.cap = tkMaxBlobEnvelopeBytes;
    Budget budget;
    budget.cancel = cancel;
    budget.allowance = static_cast<double>(t.idle.count());
    budget.bytesPerSecond = static_cast<double>(std::max<std::uint64_t>(t.minBytesPerSecond, 1));
    budget.known = body ? static_cast<curl_off_t>(body->size()) : 0;
    budget.cap = static_cast<curl_off_t>(tkMaxBlobEnvelopeBytes);
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_CURLU, url);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(t.connect.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.idle.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(tkMaxBlobEnvelopeBytes));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &budget);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->empty() ? "" : reinterpret_cast<const char*>(body->data()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    budget.start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
        answer.status = status;
        answer.overflow = true;
    } else if (rc == CURLE_OK) {
        answer.status = status;
        answer.body = std::move(sink.body);
    }
    return answer;
}

bool containsNoCase(std::string_view text, std::string_view needle) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// The service's ways of saying the object already exists.
bool saysDuplicate(const Bytes& body) {
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (!vault_core::canon::is_valid_utf8(text)) return false;
    return containsNoCase(text, R"("statusCode":"409")") || containsNoCase(text, "duplicate") ||
           containsNoCase(text, "already exists");
}

// Absolute, "." and ".." removed, symbolic links resolved: the same form in
// which the outbox check judged the path.
fs::path resolved(std::string_view path) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(path), ec);
    if (ec) return fs::path(path);
    fs::path out = fs::weakly_canonical(abs.lexically_normal(), ec);
    return ec ? abs.lexically_normal() : out;
}

Bytes readWhole(const fs::path& path) {
    auto fail = [&](int err) {
        throw fs::filesystem_error("lectura", path, std::error_code(err, std::system_category()));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) fail(EINVAL);
    Bytes out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

}  // namespace

// What a checked request carries until it is sent.
struct StorageClient::Request::Parts {
    UrlHandle url{nullptr, &curl_url_cleanup};
    Headers headers;
    std::optional<Bytes> body;  // an upload's file
};

StorageClient::Request::Request(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StorageClient::Request::Request(Request&&) noexcept = default;
StorageClient::Request& StorageClient::Request::operator=(Request&&) noexcept = default;
StorageClient::Request::~Request() = default;

StorageClient::StorageClient(std::string base, fs::path dataRoot, Timeouts timeouts)
    : base_(std::move(base)), dataRoot_(std::move(dataRoot)), timeouts_(timeouts) {}

PResult<StorageClient::Request> StorageClient::prepareDownload(const Dict& source, std::string_view documentId,
                                                               std::string_view blobId) const {
    auto text = source.string("url");
    if (!text) return std::unexpected(text.error());
    auto parts = std::make_unique<Request::Parts>();
    parts->url = parseUrl(*text);
    if (!parts->url) return std::unexpected(urlError());
    if (auto ok = checkUrl(*text, parts->url.get(), base_, "object/authenticated", documentId, blobId); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = credentials(source, parts->headers); !ok) return std::unexpected(ok.error());
    if (!parts->headers.add("Cache-Control: no-cache")) return std::unexpected(PlatformError("E_INTERNAL", "memoria"));
    return Request(std::move(parts));
}

PResult<Bytes> StorageClient::download(const Request& request, const TransferCancel* cancel) const {
    const Request::Parts& r = request.parts();
    if (r.body) return std::unexpected(PlatformError("E_INTERNAL", "storage"));  // an upload's request
    Answer a = send(r.url.get(), r.headers, std::nullopt, timeouts_, cancel);
    if (a.overflow) return std::unexpected(PlatformError("E_SRV_NETWORK", "storage"));
    switch (a.status) {
        case 0:
            return std::unexpected(PlatformError("E_NET", "descarga"));
        case 200:
            if (a.body.empty()) return std::unexpected(PlatformError("E_SRV_NETWORK", "storage"));
            return std::move(a.body);
        case 400:
        case 404:
            return std::unexpected(PlatformError("E_SRV_FORBIDDEN", "storage"));
        case 401:
            return std::unexpected(PlatformError("E_SRV_AUTH", "storage"));
        default:
            return std::unexpected(PlatformError("E_SRV_NETWORK", "storage"));
    }
}

PResult<Bytes> StorageClient::download(const Dict& source, std::string_view documentId,
                                       std::string_view blobId) const {
    auto request = prepareDownload(source, documentId, blobId);
    if (!request) return std::unexpected(request.error());
    return download(*request);
}

PResult<StorageClient::Request> StorageClient::prepareUpload(std::string_view path, const Dict& target) const {
    if (!HelperFiles::isOutboxBlobUnder(path, dataRoot_)) return std::unexpected(argError("outbox"));
    auto text = target.string("url");
    if (!text) return std::unexpected(text.error());
    auto parts = std::make_unique<Request::Parts>();
    parts->url = parseUrl(*text);
    if (!parts->url) return std::unexpected(urlError());
    // The object is named after the file: its folder and its name.
    const fs::path file = resolved(path);
    const std::string blobId = file.stem().string();
    const std::string documentId = file.parent_path().filename().string();
    if (auto ok = checkUrl(*text, parts->url.get(), base_, "object", documentId, blobId); !ok) {
        return std::unexpected(ok.error());
    }
    parts->body = readWhole(file);

    if (auto ok = credentials(target, parts->headers); !ok) return std::unexpected(ok.error());
    for (const char* line : {"Content-Type: application/octet-stream", "x-upsert: false", "Cache-Control: no-cache",
                             // No wait for a "100 Continue" that the service may never send.
                             "Expect:"}) {
        if (!parts->headers.add(line)) return std::unexpected(PlatformError("E_INTERNAL", "memoria"));
    }
    return Request(std::move(parts));
}

PStatus StorageClient::upload(const Request& request, const TransferCancel* cancel) const {
    const Request::Parts& r = request.parts();
    if (!r.body) return std::unexpected(PlatformError("E_INTERNAL", "storage"));  // a download's request
    Answer a = send(r.url.get(), r.headers, std::span<const std::uint8_t>(*r.body), timeouts_, cancel);
    if (a.status == 0) return std::unexpected(PlatformError("E_NETWORK", "subida"));
    if (a.status == 200 || a.status == 409) return {};
    // A body over the cap was not kept: it reads as no body.
    if (saysDuplicate(a.body)) return {};
    if (a.status == 401) return std::unexpected(PlatformError("E_AUTH", "storage"));
    if (a.status == 403) return std::unexpected(PlatformError("E_RLS", "storage"));
    return std::unexpected(PlatformError("E_STORAGE", "storage"));
}

PStatus StorageClient::upload(std::string_view path, const Dict& target) const {
    auto request = prepareUpload(path, target);
    if (!request) return std::unexpected(request.error());
    return upload(*request);
}

}  // namespace tolvek
