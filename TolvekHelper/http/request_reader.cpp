#include "TolvekHelper/http/request_reader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/src/canon/text.hpp"
#include "vault-core/src/crypto/primitives.hpp"

namespace tolvek {

// ---- body bytes --------------------------------------------------------------

namespace {

// Up to 1 MiB a body lies on the heap, where the next bodies reuse its pages
// without faulting them in again (the front fixes glibc's own mapping
// threshold there too); past it, in pages of its own.
constexpr std::size_t kMappedFrom = 1u << 20;

std::size_t wholePages(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

void wipe(std::uint8_t* p, std::size_t n) noexcept {
    if (n > 0) vault_core::crypto::primitives::memzero(std::span(p, n));
}

}  // namespace

BodyBytes::BodyBytes(BodyBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

BodyBytes& BodyBytes::operator=(BodyBytes&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void BodyBytes::release() noexcept {
    if (!data_) return;
    // Only what was written is wiped: pages never touched stay untouched.
    wipe(data_, size_);
    if (mapped_) {
        ::munmap(data_, capacity_);
    } else {
        ::operator delete(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

void BodyBytes::reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (n <= kMappedFrom) {
        auto* room = static_cast<std::uint8_t*>(::operator new(n));
        if (size_ > 0) std::memcpy(room, data_, size_);
        const std::size_t size = size_;
        release();
        data_ = room;
        size_ = size;
        capacity_ = n;
        return;
    }
    const std::size_t bytes = wholePages(n);
    if (mapped_) {
        void* moved = ::mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(moved);
        capacity_ = bytes;
        return;
    }
    void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    // A body that outgrew the heap: its few bytes there are copied once.
    if (size_ > 0) std::memcpy(pages, data_, size_);
    const std::size_t size = size_;
    release();
    data_ = static_cast<std::uint8_t*>(pages);
    size_ = size;
    capacity_ = bytes;
    mapped_ = true;
}

void BodyBytes::append(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) reserve(std::max(size_ + n, capacity_ * 2));
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
}

// ---- the head ---------------------------------------------------------------

namespace {

constexpr std::string_view headEnd = "\r\n\r\n";

std::string_view trimSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A decimal integer with an optional sign; nothing for any other text or one
// that does not fit 64 bits.
std::optional<long long> parseLength(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

// Parses the header block (without its blank line).
std::optional<HttpRequest> parseHead(std::string_view head) {
    if (!vault_core::canon::is_valid_utf8(head)) return std::nullopt;
    HttpRequest req;
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    if (tokens.size() != 3) return std::nullopt;
    req.method = tokens[0];
    req.path = tokens[1];
    while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view h = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        req.headers[lower(trimSpaces(h.substr(0, colon)))] = std::string(trimSpaces(h.substr(colon + 1)));
    }
    return req;
}

}  // namespace

// ---- the reader -------------------------------------------------------------

std::size_t RequestReader::headPart(const std::uint8_t* data, std::size_t n) const {
    if (state_ != State::head) return n;
    // The mark may begin in the last three bytes already taken.
    const std::size_t before = std::min<std::size_t>(head_.size(), headEnd.size() - 1);
    auto byte = [&](std::size_t k) {
        return k < before ? head_[head_.size() - before + k] : static_cast<char>(data[k - before]);
    };
    // Each place the mark could end among the new bytes.
    for (std::size_t end = std::max(headEnd.size(), before + 1); end <= before + n; ++end) {
        bool found = true;
        for (std::size_t j = 0; j < headEnd.size() && found; ++j) found = byte(end - headEnd.size() + j) == headEnd[j];
        if (found) return end - before;
    }
    return n;
}

void RequestReader::take(const std::uint8_t* data, std::size_t n) {
    if (state_ == State::body) {
        keep(data, std::min(n, length_ - received_));
        if (received_ == length_) state_ = State::done;
        return;
    }
    if (state_ != State::head) return;
    // Only the new bytes and the three before them can complete the mark.
    const std::size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
    head_.append(reinterpret_cast<const char*>(data), n);
    const std::size_t end = head_.find(headEnd, from);
    if (end == WipedString::npos) {
        if (head_.size() > httpMaxHead) state_ = State::refused;
        return;
    }
    auto req = parseHead(std::string_view(head_).substr(0, end));
    if (!req) {
        state_ = State::refused;
        return;
    }
    const std::size_t limit = req->path == "/v1/capture" ? httpMaxCaptureBody : httpMaxBody;
    if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
        auto v = parseLength(it->second);
        if (!v || *v < 0 || static_cast<unsigned long long>(*v) > limit) {
            state_ = State::refused;
            return;
        }
        length_ = static_cast<std::size_t>(*v);
    }
    window_ = std::min(window_, length_);
    req_ = std::move(*req);
    state_ = State::body;
    const std::size_t bodyStart = end + headEnd.size();
    keep(reinterpret_cast<const std::uint8_t*>(head_.data()) + bodyStart,
         std::min(head_.size() - bodyStart, length_));
    head_ = WipedString();
    if (received_ == length_) state_ = State::done;
}

void RequestReader::keep(const std::uint8_t* data, std::size_t n) {
    received_ += n;
    if (!keep_ || n == 0) return;
    // Doubling, but never past the declared length (a window's room is
    // made when it is given).
    BodyBytes& body = req_.body;
    if (body.capacity() < body.size() + n)
        body.reserve(std::min(length_, std::max(body.size() + n, body.capacity() * 2)));
    body.append(data, n);
}

std::optional<HttpRequest> readRequest(const Receive& receive) {
    // It holds body bytes too, so it is wiped like the body.
    WipedBytes buf(httpReceiveChunk);
    RequestReader reader;
    while (reader.reading()) {
        ssize_t n = receive(buf.data(), reader.room());
        if (n <= 0) return std::nullopt;
        reader.take(buf.data(), static_cast<std::size_t>(n));
    }
    if (reader.state() != RequestReader::State::done) return std::nullopt;
    return std::move(reader.request());
}

}  // namespace tolvek
