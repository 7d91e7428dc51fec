#pragma once
// What the agent and a recognition worker say to each other over their
// socket. The worker reads hostile documents and may have been taken over by
// one, so the agent reads everything it sends strictly: a bounded frame,
// known tags and codes only, counts checked against the bytes present and
// against what a page holds, text that is valid UTF-8, and nothing left over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "TolvekHelper/bridge/wiped.hpp"
#include "TolvekHelper/capture/reader.hpp"

namespace tolvek::ReaderWire {

// Agent to worker: one job in a fixed number of bytes; the file travels
// beside it as an open descriptor.
struct Job {
    int rotate = 0;            // 0, 90, 180 or 270
    bool bottom = false;       // the region "bottom" (else "full")
    std::uint32_t cpuSeconds;  // the worker's CPU budget for this job
    friend bool operator==(const Job&, const Job&) = default;
};
inline constexpr std::size_t jobBytes = 8;
std::array<std::uint8_t, jobBytes> encodeJob(const Job& job);
std::optional<Job> decodeJob(std::span<const std::uint8_t> bytes);

// Worker to agent: frames of a 4-byte big-endian length and that many bytes.
inline constexpr std::size_t maxFrameBytes = 1 << 20;
// What one answer may hold: far more than a real page (some hundreds of
// lines, a few codes), and far less than a frame of empty items, each of
// which costs the agent a hundred times its bytes once decoded and answered.
inline constexpr std::uint32_t maxLinesPerPage = 3000;
inline constexpr std::uint32_t maxCodes = 1000;

struct Ready {     // the engines are loaded; sent once, first
    bool fileSandbox = true;  // false: the kernel had no Landlock for the worker
    friend bool operator==(const Ready&, const Ready&) = default;
};
struct StepDone {  // the pages are loaded, or one more page was read
    friend bool operator==(const StepDone&, const StepDone&) = default;
};
struct Answer {    // the job's outcome; the worker ends after it when retiring
    std::expected<ReadText, ReaderError> read;
    bool retiring = false;
    friend bool operator==(const Answer&, const Answer&) = default;
};
using Message = std::variant<Ready, StepDone, Answer>;

// One whole frame, its length first; nothing when the message would not fit
// in `maxFrameBytes` or the caps above, or holds a code or symbology the
// reader does not have.
std::optional<WipedBytes> encode(const Message& message);
// One frame's payload (without its length); nothing unless it is exactly one
// well-formed message.
std::optional<Message> decode(std::span<const std::uint8_t> payload);

// Cuts frames out of the bytes as they arrive.
class FrameReader {
public:
    // False once a frame announces more than `maxFrameBytes`; the stream is
    // then unusable.
    bool feed(std::span<const std::uint8_t> bytes);
    // The payload of the next whole frame, if one has arrived.
    std::optional<WipedBytes> next();

private:
    WipedBytes buffer_;
    std::size_t at_ = 0;
    bool broken_ = false;
};

}  // namespace tolvek::ReaderWire
