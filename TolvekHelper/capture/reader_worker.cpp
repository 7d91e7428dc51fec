#include "TolvekHelper/capture/reader_worker.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "TolvekHelper/capture/reader.hpp"
#include "TolvekHelper/capture/reader_sandbox.hpp"
#include "TolvekHelper/capture/reader_wire.hpp"

namespace tolvek {
namespace {

// The worker's one engine of each kind, lent to every recognition: loading
// Tesseract's models costs more than reading a small page.
class LentText final : public TextRecognizer {
public:
    explicit LentText(TextRecognizer& engine) : engine_(engine) {}
    std::vector<std::string> supportedLanguages() override { return engine_.supportedLanguages(); }
    std::expected<std::vector<TextObservation>, std::string> recognize(const Image& image,
                                                                       const TextRequest& request) override {
        return engine_.recognize(image, request);
    }

private:
    TextRecognizer& engine_;
};

class LentBarcodes final : public BarcodeDetector {
public:
    explicit LentBarcodes(BarcodeDetector& engine) : engine_(engine) {}
    std::expected<std::vector<BarcodeObservation>, std::string> detect(
        const Image& image, const std::vector<std::string>& symbologies) override {
        return engine_.detect(image, symbologies);
    }

private:
    BarcodeDetector& engine_;
};

#ifdef TOLVEK_TEST_HOOKS
// Test builds only (TK_TEST_READER_PAGE_PROBE="fail <probe>" or "abort
// <probe>"): the first page's text recognition first makes a call outside
// what the sandbox allows, as an engine on a hostile page might, and fails
// or aborts when it is refused.
class ProbingText final : public TextRecognizer {
public:
    ProbingText(TextRecognizer& engine, int socket, std::string_view probe)
        : engine_(engine), socket_(socket), probe_(probe) {}
    std::vector<std::string> supportedLanguages() override { return engine_.supportedLanguages(); }
    std::expected<std::vector<TextObservation>, std::string> recognize(const Image& image,
                                                                       const TextRequest& request) override {
        static bool probed = false;
        if (!std::exchange(probed, true)) {
            const bool aborts = probe_.starts_with("abort ");
            if (probeCall(socket_, probe_.substr(probe_.find(' ') + 1)) != "allowed") {
                if (aborts) std::abort();
                return std::unexpected("refused");
            }
        }
        return engine_.recognize(image, request);
    }

private:
    TextRecognizer& engine_;
    int socket_;
    std::string_view probe_;
};
#endif

bool sendAll(int socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool sendMessage(int socket, const ReaderWire::Message& message) {
    auto frame = ReaderWire::encode(message);
    if (!frame) return false;
    return sendAll(socket, *frame);
}

// The next job and its file: nothing at the end of the stream or on anything
// malformed (no descriptor, more than one, a short or unknown job).
struct Received {
    ReaderWire::Job job;
    int file = -1;
};

std::optional<Received> receiveJob(int socket, bool& ended) {
    std::array<std::uint8_t, ReaderWire::jobBytes> bytes{};
    std::size_t got = 0;
    int file = -1;
    bool malformed = false;
    while (got < bytes.size()) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        iovec iov{bytes.data() + got, bytes.size() - got};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = n == 0 && got == 0 && file < 0;
            malformed = true;
            break;
        }
        if (msg.msg_flags & MSG_CTRUNC) malformed = true;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < fds; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (file < 0 && !malformed) {
                    file = fd;
                } else {
                    ::close(fd);
                    malformed = true;
                }
            }
        }
        got += static_cast<std::size_t>(n);
    }
    const auto job = ReaderWire::decodeJob(bytes);
    if (malformed || !job || file < 0) {
        if (file >= 0) ::close(file);
        return std::nullopt;
    }
    return Received{*job, file};
}

double cpuSecondsUsed() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The soft CPU limit at what is used plus the job's budget, within the hard
// limit the agent set: a job that runs past it is ended by SIGXCPU, also
// when no agent is left to end it.
void limitJob(std::uint32_t seconds) {
    rlimit cpu{};
    if (::getrlimit(RLIMIT_CPU, &cpu) != 0) return;
    rlim_t soft = static_cast<rlim_t>(cpuSecondsUsed()) + seconds + 1;
    if (cpu.rlim_max != RLIM_INFINITY && soft > cpu.rlim_max) soft = cpu.rlim_max;
    cpu.rlim_cur = soft;
    ::setrlimit(RLIMIT_CPU, &cpu);
}

// Whether half of the CPU time the agent allows has gone: the worker then
// ends after its answer, and the agent starts a new one when needed.
bool retiring() {
    rlimit cpu{};
    if (::getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_max == RLIM_INFINITY) return false;
    return cpuSecondsUsed() * 2 > static_cast<double>(cpu.rlim_max);
}

}  // namespace

int runReaderWorker(int socket) {
    // Before anything of a document, or an engine, is read.
    const auto confined = confineReader(socket);
    if (!confined) return 1;
#ifdef TOLVEK_TEST_HOOKS
    if (const char* probes = std::getenv("TK_TEST_READER_PROBE")) return probeConfinement(socket, probes);
#endif
    auto text = makeTesseractRecognizer();
    auto barcodes = makeZxingDetector();
    ReaderEngines engines;
    engines.text = [&] { return std::unique_ptr<TextRecognizer>(std::make_unique<LentText>(*text)); };
    engines.barcodes = [&] { return std::unique_ptr<BarcodeDetector>(std::make_unique<LentBarcodes>(*barcodes)); };
    engines.activity = nullptr;  // the agent holds it while it waits
    engines.zone = [&](std::vector<std::string> lines, const Image& page) {
        return MrzStrip::merge(std::move(lines), page, {},
                               [&] { return std::unique_ptr<TextRecognizer>(std::make_unique<LentText>(*text)); });
    };
    // Both sets of models, the page's and the zone strip's, before the first
    // job.
    DocumentReader::warmUp(engines);
    (void)text->recognize(Image::blank(320, 80), TextRequest{{"en-US"}});
#ifdef TOLVEK_TEST_HOOKS  // after the warm-up: on a page
    if (const char* probe = std::getenv("TK_TEST_READER_PAGE_PROBE"))
        engines.text = [&, probe] {
            return std::unique_ptr<TextRecognizer>(std::make_unique<ProbingText>(*text, socket, probe));
        };
#endif
    if (!sendMessage(socket, ReaderWire::Ready{confined->files})) return 0;

    bool stepFailed = false;
    engines.stepDone = [&] {
        if (!sendMessage(socket, ReaderWire::StepDone{})) stepFailed = true;
    };
    for (;;) {
        bool ended = false;
        auto received = receiveJob(socket, ended);
        if (!received) return ended ? 0 : 1;
        limitJob(received->job.cpuSeconds);
        ReaderWire::Answer answer;
        {
            auto bytes = DocumentReader::readAll(received->file);
            ::close(received->file);
            if (!bytes) {
                answer.read = std::unexpected(ReaderError{"E_FS_READ"});
            } else {
                answer.read = DocumentReader::recognizeBytes(*bytes, received->job.rotate,
                                                             received->job.bottom ? "bottom" : "full", engines);
            }
        }
        if (stepFailed) return 0;  // the agent has gone
        answer.retiring = retiring();
        if (!sendMessage(socket, answer)) {
            // Too much to send (over a megabyte of text): the reader's failure.
            answer.read = std::unexpected(ReaderError{"E_OCR"});
            if (!sendMessage(socket, answer)) return 0;
        }
        if (answer.retiring) return 0;
    }
}

}  // namespace tolvek
