// Recognition in worker processes: what crosses between the agent and a
// worker and how strictly the agent reads it; the real worker program over
// the real engines (one worker reused, only the reader's own failures kept
// apart from its death, started with nothing of the agent, reading every
// kind of page within its sandbox, a call the sandbox refuses costing one
// page); the call's budget and cancellation against a PDF whose page costs
// hours to draw; the cap on workers; and workers that lie, babble or die,
// none of which may leave a zombie or take the agent with it. The step budget and a client
// that hangs up are tested through the HTTP front (host_reading_test).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TolvekHelper/capture/reader_wire.hpp"
#include "TolvekHelper/capture/recognition.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"
#include "TolvekHelper/tests/support/net.hpp"
#include "TolvekHelper/tests/support/proc.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::captureInput;

const std::vector<std::string> specimenZone{"P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                                            "L898902C36UTO7408122F1204159ZE184226B<<<<<10"};

// ---- the wire ---------------------------------------------------------------

WipedBytes payloadOf(const ReaderWire::Message& m) {
    auto frame = ReaderWire::encode(m);
    EXPECT_TRUE(frame.has_value());
    return frame ? WipedBytes(frame->begin() + 4, frame->end()) : WipedBytes{};
}

TEST(ReaderWire, EveryMessageComesBackAsSent) {
    ReadText text{{ReadPage{{"PASAPORTE", "Ñandú ñ", ""}}, ReadPage{}},
                  {ReadCode{symbologyQR, "QR-TOLVEK-1"}, ReadCode{symbologyCodabar, "A123456B"}}};
    const std::vector<ReaderWire::Message> messages{
        ReaderWire::Ready{}, ReaderWire::Ready{false}, ReaderWire::StepDone{}, ReaderWire::Answer{text, false},
        ReaderWire::Answer{ReadText{}, true}, ReaderWire::Answer{std::unexpected(ReaderError{"E_BLOB_TYPE"}), true}};
    for (const auto& m : messages) EXPECT_EQ(ReaderWire::decode(payloadOf(m)), m);

    for (const ReaderWire::Job job : {ReaderWire::Job{0, false, 40}, ReaderWire::Job{270, true, 0xFFFFFFFF}}) {
        const auto bytes = ReaderWire::encodeJob(job);
        EXPECT_EQ(ReaderWire::decodeJob(bytes), job);
    }
    // Nothing is sent that the agent could not read back.
    EXPECT_FALSE(ReaderWire::encode(ReaderWire::Answer{std::unexpected(ReaderError{"E_OTHER"})}));
    EXPECT_FALSE(ReaderWire::encode(ReaderWire::Answer{ReadText{{}, {ReadCode{"QR", "x"}}}}));
    EXPECT_FALSE(
        ReaderWire::encode(ReaderWire::Answer{ReadText{{ReadPage{{std::string(ReaderWire::maxFrameBytes, 'a')}}}, {}}}));
}

TEST(ReaderWire, AnythingMalformedIsRefused) {
    const auto answer = payloadOf(ReaderWire::Answer{ReadText{{ReadPage{{"AB"}}}, {ReadCode{symbologyQR, "q"}}}, false});
    // T, retiring, 1 page, 1 line of 2 "AB", 1 code: QR (0), 1 byte "q".
    ASSERT_EQ(answer, (WipedBytes{'T', 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 'A', 'B', 0, 0, 0, 1, 0, 0, 0, 0, 1, 'q'}));
    const auto with = [&](std::size_t at, std::uint8_t v) {
        WipedBytes b = answer;
        b[at] = v;
        return b;
    };
    WipedBytes trailing = answer;
    trailing.push_back(0);
    WipedBytes cut(answer.begin(), answer.end() - 1);
    const std::vector<std::pair<const char*, WipedBytes>> cases{
        {"empty", {}},
        {"unknown tag", with(0, 'X')},
        {"retiring flag not 0 or 1", with(1, 2)},
        {"three pages", with(5, 3)},
        {"more lines than bytes", with(9, 200)},
        {"a line past the end", with(13, 9)},
        {"not UTF-8", with(14, 0xFF)},
        {"unknown symbology", with(20, 11)},
        {"bytes left over", trailing},
        {"cut short", cut},
        {"unknown failure code", {'F', 0, 4}},
        {"a step with a body", {'S', 0}},
        {"ready without its sandbox flag", {'R'}},
        {"sandbox flag not 0 or 1", {'R', 2}},
    };
    for (const auto& [name, payload] : cases) EXPECT_FALSE(ReaderWire::decode(payload)) << name;

    for (const std::array<std::uint8_t, 8> job : {std::array<std::uint8_t, 8>{'J', 2, 0, 0, 0, 0, 0, 1},
                                                  std::array<std::uint8_t, 8>{'J', 1, 4, 0, 0, 0, 0, 1},
                                                  std::array<std::uint8_t, 8>{'J', 1, 0, 2, 0, 0, 0, 1}})
        EXPECT_FALSE(ReaderWire::decodeJob(job));
    EXPECT_FALSE(ReaderWire::decodeJob(std::array<std::uint8_t, 7>{'J', 1, 0, 0, 0, 0, 0}));
}

// A text answer of one page with `lines` empty lines and `codes` empty QR
// codes, as a worker could send it.
WipedBytes emptyItems(std::uint32_t lines, std::uint32_t codes) {
    WipedBytes b{'T', 0};
    const auto u32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    u32(1);
    u32(lines);
    for (std::uint32_t i = 0; i < lines; ++i) u32(0);
    u32(codes);
    for (std::uint32_t i = 0; i < codes; ++i) {
        b.push_back(0);
        u32(0);
    }
    return b;
}

// A megabyte of empty items would cost the agent a hundred times as much
// once decoded and answered: no more than a page can hold crosses, either way.
TEST(ReaderWire, AnAnswerHoldsNoMoreThanAPageCan) {
    const auto lines = ReaderWire::maxLinesPerPage;
    const auto codes = ReaderWire::maxCodes;
    const auto most = ReaderWire::decode(emptyItems(lines, codes));
    ASSERT_TRUE(most.has_value());
    const ReadText& full = *std::get<ReaderWire::Answer>(*most).read;
    EXPECT_EQ(full.pages.at(0).lines.size(), lines);
    EXPECT_EQ(full.codes.size(), codes);
    EXPECT_TRUE(ReaderWire::encode(ReaderWire::Answer{full}));

    EXPECT_FALSE(ReaderWire::decode(emptyItems(lines + 1, 0)));
    EXPECT_FALSE(ReaderWire::decode(emptyItems(0, codes + 1)));
    ReadText more = full;
    more.pages[0].lines.emplace_back();
    EXPECT_FALSE(ReaderWire::encode(ReaderWire::Answer{more}));
    more = full;
    more.codes.push_back(full.codes.back());
    EXPECT_FALSE(ReaderWire::encode(ReaderWire::Answer{more}));
}

TEST(ReaderWire, FramesAreCutFromPiecesAndBoundedInSize) {
    auto ready = ReaderWire::encode(ReaderWire::Ready{}).value();
    auto step = ReaderWire::encode(ReaderWire::StepDone{}).value();
    WipedBytes stream = ready;
    stream.insert(stream.end(), step.begin(), step.end());
    ReaderWire::FrameReader frames;
    std::vector<WipedBytes> out;
    for (std::uint8_t b : stream) {  // one byte at a time
        ASSERT_TRUE(frames.feed(std::span(&b, 1)));
        while (auto f = frames.next()) out.push_back(std::move(*f));
    }
    EXPECT_EQ(out, (std::vector<WipedBytes>{{'R', 1}, {'S'}}));

    ReaderWire::FrameReader huge;
    const std::uint8_t claim[] = {0x00, 0x10, 0x00, 0x01};  // 1 MiB + 1
    EXPECT_FALSE(huge.feed(claim));
    EXPECT_FALSE(huge.next());
}

// ---- the real worker ------------------------------------------------------

RecognitionPool::Options workerOptions(RecognitionLimits limits = {}) {
    RecognitionPool::Options o{TOLVEK_READER_BIN, limits};
    o.activity = nullptr;
    return o;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(Recognition, TheWorkerReadsWithEnginesItKeeps) {
    const test::EnvVariable secret("TK_TEST_SECRET_SETTING", "not for workers");
    RecognitionPool pool(workerOptions());
    pool.warmUp();
    const auto started = pool.workers();
    ASSERT_EQ(started.size(), 1u);
    const pid_t worker = started.front();
    EXPECT_NE(worker, ::getpid());

    auto read = pool.recognize(captureInput("passport_td3.png"), 0, "full");
    ASSERT_TRUE(read.has_value()) << read.error().code;
    ASSERT_EQ(read->pages.size(), 1u);
    const auto& lines = read->pages[0].lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Apellidos ERIKSSON"), lines.end());
    ASSERT_GE(lines.size(), 2u);
    // The zone, whatever recognition made of the nationality.
    EXPECT_EQ(lines[lines.size() - 2], specimenZone[0]);
    EXPECT_EQ(lines.back().substr(0, 10), specimenZone[1].substr(0, 10));

    // Barcodes come back too; the reader's own failures keep the worker, and
    // every call was served by the one started first.
    auto qr = pool.recognize(captureInput("qr.png"), 0, "full");
    ASSERT_TRUE(qr.has_value()) << qr.error().code;
    EXPECT_EQ(qr->codes, (std::vector<ReadCode>{{symbologyQR, "QR-TOLVEK-1"}}));
    test::ScratchDir dir;
    std::ofstream(dir.path() / "pass.pkpass") << "PK\x03\x04 pass.json";
    EXPECT_EQ(pool.recognize(dir.path() / "pass.pkpass", 0, "full").error().code, "E_BLOB_TYPE");
    // Refused in the agent, before a file is opened or a worker asked.
    EXPECT_EQ(pool.recognize(dir.path() / "missing.png", 45, "full").error().code, "E_ARG");
    EXPECT_EQ(pool.recognize(dir.path() / "missing.png", 0, "Full").error().code, "E_ARG");
    EXPECT_EQ(pool.recognize(dir.path() / "missing.png", 0, "full").error().code, "E_FS_READ");
    EXPECT_EQ(pool.recognize(dir.path(), 0, "full").error().code, "E_FS_READ");  // a folder is opened, not read
    EXPECT_EQ(pool.workers(), started);

    // Started with nothing of the agent: its socket and the standard streams
    // only, none of the agent's settings, no core file, a bounded CPU time.
    // (Tesseract opens its debug file, /dev/null, itself.) The worker is not
    // dumpable, so only root may look at its descriptors and environment.
    if (::geteuid() == 0) {
        for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(worker) / "fd")) {
            const std::string target = fs::read_symlink(e.path()).string();
            if (e.path().filename() == "3") {
                EXPECT_TRUE(target.starts_with("socket:")) << target;
            } else {
                EXPECT_EQ(target, "/dev/null") << e.path().filename();
            }
        }
        const std::string environ = test::procFile(worker, "environ");
        EXPECT_NE(environ.find("OMP_THREAD_LIMIT=1"), std::string::npos);
        EXPECT_EQ(environ.find("TK_TEST_SECRET_SETTING"), std::string::npos);
    }
    // Hard limits (the worker keeps its soft CPU limit at each job's budget).
    EXPECT_EQ(test::limitOf(worker, "Max core file size").second, "0");
    EXPECT_EQ(test::limitOf(worker, "Max cpu time").second, "1800");
    // It confined itself before it read: no new privileges, a system call
    // filter (what it can reach: capture_reader_sandbox_test).
    EXPECT_EQ(test::procLine(worker, "status", "NoNewPrivs:"), "\t1");
    EXPECT_EQ(test::procLine(worker, "status", "Seccomp:"), "\t2");
}

// Every kind of input a user captures, read by the confined worker: the
// engines load and read each within the calls its sandbox allows.
TEST(Recognition, TheConfinedWorkerReadsEveryKindOfPage) {
    struct Case {
        const char* file;
        int rotate;
        const char* region;
        std::vector<std::string> linesWith;  // one per page, in order ("" for any)
        std::vector<ReadCode> codes;
    };
    const std::vector<Case> cases{
        {"three_pages.pdf", 0, "full", {"PAGINA 1", "PAGINA 2"}, {}},
        {"text_sideways.jpg", 0, "full", {"PASAPORTE"}, {}},
        {"text_ccw.png", 90, "full", {"PASAPORTE"}, {}},
        {"passport_td3.png", 0, "bottom", {specimenZone[0]}, {}},
        {"qr.png", 0, "full", {""}, {{symbologyQR, "QR-TOLVEK-1"}}},
        {"pdf417.png", 0, "full", {""}, {{symbologyPDF417, "PDF417 TOLVEK"}}},
    };
    RecognitionPool pool(workerOptions());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto read = pool.recognize(captureInput(c.file), c.rotate, c.region);
        ASSERT_TRUE(read.has_value()) << read.error().code;
        ASSERT_EQ(read->pages.size(), c.linesWith.size());
        for (std::size_t i = 0; i < c.linesWith.size(); ++i) {
            if (c.linesWith[i].empty()) continue;
            const auto& lines = read->pages[i].lines;
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(c.linesWith[i]) != std::string::npos; }))
                << "page " << i << " lacks " << c.linesWith[i];
        }
        EXPECT_EQ(read->codes, c.codes);
    }
    // One worker read them all: none was refused a call it needed and died.
    EXPECT_EQ(pool.workers().size(), 1u);
}

// Code on a page that makes a call the sandbox refuses (here: a signal to
// the agent) costs that page alone, whether the engine then fails or
// aborts: the call answers "E_OCR" at once, and the agent reads on.
TEST(Recognition, ACallTheSandboxRefusesCostsOnlyThatPage) {
    struct Case {
        const char* engine;  // what it does when refused
        bool workerKept;
    };
    const fs::path qrPage = captureInput("qr.png");  // made before the clock runs
    for (const Case c : {Case{"fail", true}, Case{"abort", false}}) {
        SCOPED_TRACE(c.engine);
        test::ScratchDir dir;
        const fs::path program = dir.path() / "reader";
        std::ofstream(program) << "#!/bin/sh\nTK_TEST_READER_PAGE_PROBE='" << c.engine << " kill " << ::getpid()
                               << "' exec '" TOLVEK_READER_BIN "'\n";
        fs::permissions(program, fs::perms::owner_all);
        RecognitionPool::Options options{program, {}};
        options.activity = nullptr;
        RecognitionPool pool(options);
        pool.warmUp();
        const auto first = pool.workers();
        const auto t = Clock::now();
        const auto refused = pool.recognize(qrPage, 0, "full");
        EXPECT_LT(secondsSince(t), 5.0);
        ASSERT_FALSE(refused.has_value()) << "the call got through";
        EXPECT_EQ(refused.error().code, "E_OCR");
        EXPECT_EQ(pool.workers() == first, c.workerKept);
        EXPECT_TRUE(test::zombies().empty());
        if (c.workerKept) {
            auto qr = pool.recognize(qrPage, 0, "full");
            ASSERT_TRUE(qr.has_value()) << qr.error().code;
            EXPECT_EQ(qr->codes, (std::vector<ReadCode>{{symbologyQR, "QR-TOLVEK-1"}}));
        }
    }
}

// A page of form XObjects nested twelve deep: hours of drawing.
fs::path bomb() { return captureInput("nested_forms.pdf"); }

TEST(Recognition, ACallPastItsBudgetFailsAndTheWorkerGoes) {
    RecognitionLimits limits;
    limits.call = 2s;
    limits.step = 30s;
    RecognitionPool pool(workerOptions(limits));
    const auto t = Clock::now();  // the worker's start counts too
    EXPECT_EQ(pool.recognize(bomb(), 0, "full").error().code, "E_OCR");
    EXPECT_LT(secondsSince(t), 4.0);
    EXPECT_TRUE(pool.workers().empty());
    EXPECT_TRUE(test::zombies().empty());
}

TEST(Recognition, CancellingEndsEveryWorkerAtOnce) {
    RecognitionLimits limits;
    limits.call = limits.step = 60s;
    RecognitionPool pool(workerOptions(limits));
    pool.warmUp();
    const auto warmed = pool.workers();
    ASSERT_EQ(warmed.size(), 1u);
    auto running = std::async(std::launch::async, [&] { return pool.recognize(bomb(), 0, "full"); });
    // Cancelled in the middle of the page, not before the call took the
    // worker: waiting for its job, it uses no CPU time.
    EXPECT_TRUE(test::usesCpu(warmed[0], 200ms, 20s)) << "the worker never drew the page";
    const auto t = Clock::now();
    pool.cancelAll();
    ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
    EXPECT_LT(secondsSince(t), 1.0);
    EXPECT_EQ(running.get().error().code, "E_OCR");
    EXPECT_TRUE(pool.workers().empty());
    EXPECT_TRUE(test::zombies().empty());
}

TEST(Recognition, NoMoreWorkersThanTheCapAndWaitersKeepTheirBudget) {
    RecognitionLimits limits;
    limits.workers = 2;
    limits.call = 2500ms;
    limits.step = 60s;
    RecognitionPool pool(workerOptions(limits));
    std::vector<std::future<std::expected<ReadText, ReaderError>>> calls;
    const auto t = Clock::now();
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return pool.recognize(bomb(), 0, "full"); }));
    std::size_t most = 0;
    while (secondsSince(t) < 2.0) {
        most = std::max(most, pool.workers().size());
        std::this_thread::sleep_for(20ms);
    }
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(3s), std::future_status::ready);
        EXPECT_EQ(c.get().error().code, "E_OCR");
    }
    EXPECT_EQ(most, 2u);
    EXPECT_LT(secondsSince(t), 4.0);  // the third waited within its own budget
    EXPECT_TRUE(pool.workers().empty());
    EXPECT_TRUE(test::zombies().empty());
}

// ---- workers that misbehave ----------------------------------------------

TEST(Recognition, AWorkerThatLiesBabblesOrDiesIsAReaderFailure) {
    test::ScratchDir dir;
    const std::string job = "s.recv(8)\n";
    const std::vector<std::pair<const char*, std::string>> cases{
        {"exits at once", "sys.exit(0)\n"},
        {"never ready", "time.sleep(60)\n"},
        {"says something else first", "frame(b'S')\n"},
        {"crashes on the job", "frame(b'R\\1')\n" + job + "os.kill(os.getpid(), 11)\n"},
        {"claims a huge frame", "frame(b'R\\1')\n" + job + "s.sendall(struct.pack('>I', 1 << 30))\ntime.sleep(60)\n"},
        {"answers text that is not UTF-8",
         "frame(b'R\\1')\n" + job + "frame(b'T\\0\\0\\0\\0\\1\\0\\0\\0\\1\\0\\0\\0\\1\\xff\\0\\0\\0\\0')\n"},
        {"goes silent", "frame(b'R\\1')\n" + job + "time.sleep(60)\n"},
        {"claims step after step", "frame(b'R\\1')\n" + job + "while True:\n    frame(b'S')\n    time.sleep(0.2)\n"},
        {"answers more codes than a page holds",
         "frame(b'R\\1')\n" + job + "frame(b'T\\0' + struct.pack('>II', 0, 1001) + b'\\0' * 5 * 1001)\n"},
    };
    test::ScratchDir capture;
    std::ofstream(capture.path() / "page.png") << "not read by these";
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        RecognitionLimits limits;
        limits.call = 20s;
        limits.step = 1s;
        RecognitionPool::Options o{test::workerScript(dir.path(), "worker", body), limits};
        o.activity = nullptr;
        RecognitionPool pool(o);
        const auto t = Clock::now();
        EXPECT_EQ(pool.recognize(capture.path() / "page.png", 0, "full").error().code, "E_OCR");
        EXPECT_LT(secondsSince(t), 2.5);
        EXPECT_TRUE(pool.workers().empty());
        EXPECT_TRUE(test::zombies().empty());
    }
    // A program that cannot be started at all.
    RecognitionPool missing(RecognitionPool::Options{dir.path() / "no-such-worker", {}, nullptr});
    EXPECT_EQ(missing.recognize(capture.path() / "page.png", 0, "full").error().code, "E_OCR");
    missing.warmUp();
    EXPECT_TRUE(missing.workers().empty());
}

// A worker that cannot be started, that ends before it is ready, or that
// runs without its file sandbox is told once on standard error, however many
// calls meet it; a call still fails only as a reader failure, and the
// unsandboxed worker still reads.
TEST(Recognition, AWorkerThatCannotStartOrRunsUnsandboxedIsToldOnce) {
    test::ScratchDir dir;
    std::ofstream(dir.path() / "page.png") << "read by nobody";
    const fs::path page = dir.path() / "page.png";
    const std::string answers = "while s.recv(8):\n    frame(b'T\\0' + struct.pack('>II', 0, 0))\n";
    struct Case {
        const char* what;
        fs::path program;
        const char* line;  // the line told
        bool reads;
    };
    const Case cases[] = {
        {"missing", dir.path() / "no-such-worker",
         "no se pudo iniciar el lector de documentos ", false},
        {"ends at once", test::workerScript(dir.path(), "ends", "sys.exit(1)\n"),
         "terminó sin quedar listo", false},
        {"no file sandbox", test::workerScript(dir.path(), "unsandboxed", "frame(b'R\\0')\n" + answers),
         "el lector de documentos funciona sin su aislamiento de archivos", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecognitionPool pool(RecognitionPool::Options{c.program, {}, nullptr});
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pool.recognize(page, 0, "full").has_value(), c.reads);
            pool.cancelAll();  // a new worker for each call
        }
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(told.find(c.line), std::string::npos) << told;
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
        if (!c.reads) {
            EXPECT_NE(told.find(c.program.string()), std::string::npos) << told;
        }
    }
}

TEST(Recognition, AnIdleWorkerThatDiesIsReapedAtOnceAndReplaced) {
    RecognitionPool pool(workerOptions());
    pool.warmUp();
    ASSERT_EQ(pool.workers().size(), 1u);
    const pid_t first = pool.workers().front();
    ::kill(first, SIGKILL);
    // Gone, not a zombie of ours waiting for the next call.
    const auto t = Clock::now();
    while ((test::procState(first) != 0 || !pool.workers().empty()) && secondsSince(t) < 2)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::procState(first), 0) << "still there";
    EXPECT_TRUE(pool.workers().empty());
    EXPECT_TRUE(test::zombies().empty());
    auto read = pool.recognize(captureInput("qr.png"), 0, "full");
    EXPECT_TRUE(read.has_value());
    ASSERT_EQ(pool.workers().size(), 1u);
    EXPECT_NE(pool.workers().front(), first);
    EXPECT_FALSE(alive(first));  // reaped, not a zombie
}

}  // namespace
}  // namespace tolvek
