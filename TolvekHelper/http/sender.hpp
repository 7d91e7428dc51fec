#pragma once
// Writing answers: their bytes, header lines in their fixed order, and the
// sender that puts them on a connection within one deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TolvekHelper/bridge/wiped.hpp"
#include "TolvekHelper/http/handler.hpp"
#include "TolvekHelper/http/json.hpp"

namespace tolvek {

// One complete response, header lines in their fixed order.
WipedString responseBytes(int status, std::span<const std::uint8_t> body, const std::optional<std::string>& type,
                          const std::optional<std::string>& origin);

// Everything before the body.
std::string responseHead(int status, std::size_t bodySize, const std::optional<std::string>& type,
                         const std::optional<std::string>& origin);

// A JSON answer as bytes, ready to send.
WipedString jsonAnswer(int status, const Json& json, const std::optional<std::string>& origin);

Json errorBody(std::string_view code);
Json okBody(Json result);

// The MIME type comes from a sealed document header written by another
// family member: only a plain "type/subtype" of token characters is sent as
// written, anything else (a line break adding headers of its own, parameters,
// a second slash) as a neutral type.
std::string safeType(const std::string& mime);

// One answer's bytes on their way out, within one deadline for the whole
// answer: an allowance plus its length at the lowest rate a browser reads
// at, so a client that reads a few bytes now and then cannot hold a worker
// for longer than a fast one would need. Each send on the non-blocking
// socket takes what fits; between them the sender waits for room, never
// past the deadline. A send that fails, or the deadline, ends the answer
// silently.
class Sender {
public:
    Sender(int fd, std::uint64_t total, std::chrono::milliseconds allowance, std::size_t lowestRate);

    bool send(std::string_view bytes);

    // Sends `file` whole as it lies in the kernel's cache. sendfile cannot be
    // told not to raise SIGPIPE: the signal is held back on this thread
    // while it runs, and one raised by a browser that went away is taken
    // back before the mask returns.
    bool sendFile(const UnlinkedFile& file);

private:
    // Waits until the socket takes more bytes: false once the deadline
    // passed or the connection failed.
    bool room() const;

    int fd_;
    std::chrono::steady_clock::time_point deadline_;
    bool ok_ = true;
};

}  // namespace tolvek
