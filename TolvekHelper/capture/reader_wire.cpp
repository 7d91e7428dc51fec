/*
 * Turns the agent–worker messages into bytes and back. A job goes to the worker as eight fixed
 * bytes: tag, version, rotation index, region flag and a big-endian CPU budget. Worker messages
 * are framed: `encode` writes a placeholder length, the tag and the fields, then patches the
 * length in. `decode` runs a sticky-failure `Reader` over one payload and demands every byte be
 * used. `FrameReader` gathers stream bytes through `feed`, and each `next` call then cuts out one
 * whole frame.
 */
#include "TolvekHelper/capture/reader_wire.hpp"

#include <algorithm>
#include <string_view>

#include "vault-core/src/canon/text.hpp"

namespace tolvek::ReaderWire {
namespace {

// Message tags.
constexpr std::uint8_t tagReady = 'R';
constexpr std::uint8_t tagStep = 'S';
constexpr std::uint8_t tagText = 'T';
constexpr std::uint8_t tagFailure = 'F';
constexpr std::uint8_t tagJob = 'J';
// decodeJob refuses any job whose second byte is not this value.
constexpr std::uint8_t jobVersion = 1;

// The reader's failure codes, by number on the wire.
constexpr std::array<std::string_view, 4> codes{"E_ARG", "E_FS_READ", "E_BLOB_TYPE", "E_OCR"};
// Rotations travel as their index in this list, so 270 goes on the wire as 3.
constexpr std::array<int, 4> rotations{0, 90, 180, 270};
// A recognition reads at most two pages.
constexpr std::uint32_t maxPages = 2;

// Appends big-endian fields to a wiped buffer; `text` writes a 4-byte length and then the raw
// bytes.
class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) {
        // 0x01020304 is pushed as the bytes 01 02 03 04.
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    std::size_t size() const { return out_.size(); }
    WipedBytes& bytes() { return out_; }

private:
    WipedBytes out_;
};

// Reads a payload front to back; the first failure sticks.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    bool done() const { return ok_ && at_ == bytes_.size(); }
    std::size_t left() const { return bytes_.size() - at_; }

    std::uint8_t u8() {
        if (!need(1)) return 0;
        return bytes_[at_++];
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | bytes_[at_++];
        return v;
    }
    // A count of items each at least `itemBytes` long: never more than the
    // bytes left could hold, so nothing is reserved for absent items.
    std::uint32_t count(std::uint32_t max, std::size_t itemBytes) {
        const std::uint32_t n = u32();
        // With 10 bytes left and `itemBytes` of 4, any count above 2 fails, even one under `max`.
        if (n > max || n > left() / itemBytes) ok_ = false;
        return ok_ ? n : 0;
    }
    std::string text() {
        const std::uint32_t n = u32();
        // A length running past the end fails here without moving `at_`.
        if (!need(n)) return {};
        const std::string_view s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
        // The bytes are consumed before the UTF-8 check, but a failure sticks, so the position no
        // longer matters.
        at_ += n;
        if (!vault_core::canon::is_valid_utf8(s)) {
            ok_ = false;
            return {};
        }
        return std::string(s);
    }
    bool flag() {
        const std::uint8_t v = u8();
        // Only 0 and 1 are accepted; any other byte fails the read and yields false.
        if (v > 1) ok_ = false;
        return v == 1;
    }

private:
    // Once a read has failed, every later read fails too, even when bytes remain, and returns 0 or
    // empty.
    bool need(std::size_t n) {
        if (ok_ && n > left()) ok_ = false;
        return ok_;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// A code's position in `codes` is its number on the wire; for an unknown code, `encode` refuses
// the message.
std::optional<std::uint8_t> codeIndex(std::string_view code) {
    const auto it = std::ranges::find(codes, code);
    if (it == codes.end()) return std::nullopt;
    return static_cast<std::uint8_t>(it - codes.begin());
}

std::optional<std::uint8_t> symbologyIndex(std::string_view format) {
    const auto& all = DocumentReader::barcodeSymbologies();
    const auto it = std::ranges::find(all, format);
    if (it == all.end()) return std::nullopt;
    return static_cast<std::uint8_t>(it - all.begin());
}

// The big-endian length in front of a frame.
std::size_t frameLength(const std::uint8_t* p) { return Reader(std::span(p, 4)).u32(); }

// `text` picks the layout: tag T carries pages and codes, and tag F carries only a code byte. Both
// start with the retiring flag.
std::optional<Message> decodeAnswer(Reader& r, bool text) {
    Answer answer;
    answer.retiring = r.flag();
    if (!text) {
        const std::uint8_t code = r.u8();
        // A failure number with no entry in `codes` rejects the message rather than inventing an
        // error.
        if (code >= codes.size()) return std::nullopt;
        answer.read = std::unexpected(ReaderError{std::string(codes[code])});
        return answer;
    }
    ReadText read;
    // Each page's line count takes 4 bytes, each line at least 4, each code 5.
    const std::uint32_t pages = r.count(maxPages, 4);
    for (std::uint32_t p = 0; p < pages && r.ok(); ++p) {
        ReadPage page;
        const std::uint32_t lines = r.count(maxLinesPerPage, 4);
        page.lines.reserve(lines);
        for (std::uint32_t l = 0; l < lines && r.ok(); ++l) page.lines.push_back(r.text());
        read.pages.push_back(std::move(page));
    }
    // Each code takes at least 5 bytes: one symbology byte and a 4-byte text length.
    const std::uint32_t found = r.count(maxCodes, 5);
    const auto& symbologies = DocumentReader::barcodeSymbologies();
    read.codes.reserve(found);
    for (std::uint32_t c = 0; c < found && r.ok(); ++c) {
        const std::uint8_t symbology = r.u8();
        // An unknown symbology rejects the whole answer at once, not just this code.
        if (symbology >= symbologies.size()) return std::nullopt;
        read.codes.push_back(ReadCode{symbologies[symbology], r.text()});
    }
    answer.read = std::move(read);
    return answer;
}

}  // namespace

std::array<std::uint8_t, jobBytes> encodeJob(const Job& job) {
    const auto rotation = std::ranges::find(rotations, job.rotate) - rotations.begin();
    return {tagJob,
            jobVersion,
            static_cast<std::uint8_t>(rotation),
            static_cast<std::uint8_t>(job.bottom ? 1 : 0),
            static_cast<std::uint8_t>(job.cpuSeconds >> 24),
            static_cast<std::uint8_t>(job.cpuSeconds >> 16),
            static_cast<std::uint8_t>(job.cpuSeconds >> 8),
            static_cast<std::uint8_t>(job.cpuSeconds)};
}

std::optional<Job> decodeJob(std::span<const std::uint8_t> bytes) {
    // Rejects a wrong length, tag or version, a rotation index past the list, and any region byte
    // other than 0 or 1.
    if (bytes.size() != jobBytes || bytes[0] != tagJob || bytes[1] != jobVersion || bytes[2] >= rotations.size() ||
        bytes[3] > 1)
        return std::nullopt;
    Job job{};
    job.rotate = rotations[bytes[2]];
    job.bottom = bytes[3] == 1;
    // Bytes 4 to 7 rebuild the budget big-endian, matching what encodeJob wrote.
    job.cpuSeconds = std::uint32_t{bytes[4]} << 24 | std::uint32_t{bytes[5]} << 16 | std::uint32_t{bytes[6]} << 8 |
                     bytes[7];
    return job;
}

std::optional<WipedBytes> encode(const Message& message) {
    Writer w;
    w.u32(0);  // the length, filled in below
    if (const auto* ready = std::get_if<Ready>(&message)) {
        w.u8(tagReady);
        w.u8(ready->fileSandbox ? 1 : 0);
    } else if (std::holds_alternative<StepDone>(message)) {
        w.u8(tagStep);
    } else {
        const auto& answer = std::get<Answer>(message);
        if (!answer.read) {
            const auto code = codeIndex(answer.read.error().code);
            if (!code) return std::nullopt;
            w.u8(tagFailure);
            w.u8(answer.retiring ? 1 : 0);
            w.u8(*code);
        } else {
            const ReadText& read = *answer.read;
            // The same caps that `decode` applies are checked before writing, so nothing is sent
            // that the agent would reject.
            if (read.pages.size() > maxPages || read.codes.size() > maxCodes) return std::nullopt;
            w.u8(tagText);
            w.u8(answer.retiring ? 1 : 0);
            w.u32(static_cast<std::uint32_t>(read.pages.size()));
            for (const auto& page : read.pages) {
                if (page.lines.size() > maxLinesPerPage) return std::nullopt;
                w.u32(static_cast<std::uint32_t>(page.lines.size()));
                for (const auto& line : page.lines) {
                    // A single line longer than a frame is refused before it is copied.
                    if (line.size() > maxFrameBytes) return std::nullopt;
                    w.text(line);
                }
                // `w` includes the 4-byte length prefix, so the limit is `maxFrameBytes + 4`.
                // Checking after every page stops an oversized buffer from growing.
                if (w.size() > maxFrameBytes + 4) return std::nullopt;
            }
            w.u32(static_cast<std::uint32_t>(read.codes.size()));
            for (const auto& code : read.codes) {
                const auto symbology = symbologyIndex(code.format);
                if (!symbology || code.value.size() > maxFrameBytes) return std::nullopt;
                w.u8(*symbology);
                w.text(code.value);
                if (w.size() > maxFrameBytes + 4) return std::nullopt;
            }
        }
    }
    WipedBytes& out = w.bytes();
    // The frame length counts the tag and fields but not the 4-byte prefix itself.
    const std::size_t length = out.size() - 4;
    if (length > maxFrameBytes) return std::nullopt;
    // Writes the length big-endian into the placeholder: i = 0 takes bits 24 to 31.
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return std::move(out);
}

std::optional<Message> decode(std::span<const std::uint8_t> payload) {
    // The payload includes the tag byte. An empty payload has no tag, and anything over
    // `maxFrameBytes` could not have come from a valid frame.
    if (payload.empty() || payload.size() > maxFrameBytes) return std::nullopt;
    // Fields start after the tag byte.
    Reader r(payload.subspan(1));
    std::optional<Message> message;
    switch (payload[0]) {
        case tagReady: message = Ready{r.flag()}; break;
        case tagStep: message = StepDone{}; break;
        case tagText: message = decodeAnswer(r, true); break;
        case tagFailure: message = decodeAnswer(r, false); break;
        default: return std::nullopt;
    }
    // `done` needs no failure and no bytes left over. A StepDone payload must therefore be exactly
    // its one tag byte, and a Ready payload the tag plus one flag.
    if (!message || !r.done()) return std::nullopt;
    return message;
}

bool FrameReader::feed(std::span<const std::uint8_t> bytes) {
    if (broken_) return false;
    // What was already handed out goes first, so the buffer holds at most
    // one frame and the bytes after it.
    if (at_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // Only the frame at the front of the buffer is checked here; later frames are checked when
    // `next` reaches them.
    if (buffer_.size() >= 4 && frameLength(buffer_.data()) > maxFrameBytes) broken_ = true;
    return !broken_;
}

std::optional<WipedBytes> FrameReader::next() {
    // Fewer than 4 unread bytes means the next length has not fully arrived.
    if (broken_ || buffer_.size() - at_ < 4) return std::nullopt;
    const std::uint8_t* p = buffer_.data() + at_;
    const std::size_t length = frameLength(p);
    if (length > maxFrameBytes) {
        broken_ = true;
        return std::nullopt;
    }
    // The frame is still incomplete, so nothing is taken; a later `feed` adds the rest.
    if (buffer_.size() - at_ - 4 < length) return std::nullopt;
    // The payload is copied out because the next `feed` erases the consumed bytes from the buffer.
    WipedBytes payload(p + 4, p + 4 + length);
    at_ += 4 + length;
    return payload;
}

}  // namespace tolvek::ReaderWire
