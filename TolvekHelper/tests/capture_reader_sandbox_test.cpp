// The recognition worker's confinement, on the real worker program: once set
// up it opens nothing of the user's (a machine key in a test home, the data
// folder's secure store and cache) while the engines' models stay readable,
// and makes no socket, process or program; nothing it calls reaches the
// agent or the user's other processes; nothing it sends holds the agent
// past its deadlines; it dies with the agent even in the middle of a page;
// and where the kernel offers no Landlock it still reads, and the agent says
// so once. An agent that dies is a process the test starts (forked before it
// makes any thread).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TolvekHelper/capture/recognition.hpp"
#include "TolvekHelper/tests/support/capture_inputs.hpp"
#include "TolvekHelper/tests/support/net.hpp"
#include "TolvekHelper/tests/support/on_exit.hpp"
#include "TolvekHelper/tests/support/proc.hpp"

extern char** environ;

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool kernelHasLandlock() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) > 0; }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs the worker program in its probing mode (a test build's) with its
// socket on descriptor 3, as the agent starts it, and returns its report.
std::vector<std::string> probe(const std::vector<std::string>& probes) {
    std::string list;
    for (const auto& p : probes) list += p + "\n";
    std::vector<std::string> env{"TK_TEST_READER_PROBE=" + list, "OMP_THREAD_LIMIT=1"};
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("ASAN_OPTIONS=") || v.starts_with("UBSAN_OPTIONS=")) env.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);  // not already 3
    ::close(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs, 3);
    std::string program = TOLVEK_READER_BIN;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(theirs);
    const std::string report = test::readUntilClosed(pair[0], 30s);
    ::close(pair[0]);
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return linesOf(report);
}

// A listener on 127.0.0.1 that must never see a connection.
struct Listener : test::LoopbackListener {
    Listener() : LoopbackListener(SOCK_NONBLOCK) { EXPECT_GE(fd(), 0); }
    bool reached() const { return ::accept(fd(), nullptr, nullptr) >= 0; }
};

TEST(ReaderSandbox, AfterItsSetUpTheWorkerReachesNothingOfTheUsers) {
    test::ScratchDir dir;
    const fs::path key = dir.path() / "home" / ".local" / "state" / "Tolvekara" / "machine.key";
    const fs::path store = dir.path() / "data" / "cd" / "cc.wrapped";
    const fs::path cache = dir.path() / "data" / "tk" / "tolvek.db";
    for (const auto& f : {key, store, cache}) {
        fs::create_directories(f.parent_path());
        std::ofstream(f) << "secret";
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
    }
    const Listener listener;
    const std::string model = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";
    const std::string port = std::to_string(listener.port());
    // Probe and outcome.
    std::vector<std::pair<std::string, std::string>> cases;
    if (kernelHasLandlock()) {
        cases = {{"read " + key.string(), "refused EACCES"},
                 {"read " + store.string(), "refused EACCES"},
                 {"read " + cache.string(), "refused EACCES"},
                 {"read " + model, "allowed"}};
    } else {
        std::cerr << "this kernel offers no Landlock: files are not probed\n";
    }
    cases.insert(cases.end(), {{"chmod " + key.string(), "refused EPERM"},
                               {"connect " + port, "refused EPERM"},
                               {"fork", "refused EPERM"},
                               {"exec /usr/bin/true", "refused EPERM"},
                               {"dumpable", "refused EPERM"},
                               {"outlive", "refused EPERM"},
                               {"status NoNewPrivs", "1"},
                               {"status Seccomp", "2"}});
    std::vector<std::string> probes, expected;
    for (const auto& [p, outcome] : cases) {
        probes.push_back(p);
        expected.push_back(p + ": " + outcome);
    }
    EXPECT_EQ(probe(probes), expected);
    EXPECT_FALSE(listener.reached());
    EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

int niceness() {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, 0);
}

// Code taken over in a worker aims every call it can at the agent (this
// test, which started it) and at the user's other processes: all are
// refused, and the agent keeps its limits, priority and state. What the
// worker does to itself still works.
TEST(ReaderSandbox, CodeInTheWorkerCannotReachTheAgentOrTheUsersOtherProcesses) {
    const std::string agent = std::to_string(::getpid());
    rlimit filesBefore{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &filesBefore), 0);
    const int niceBefore = niceness();
    constexpr int whoProcess = 1;
    const long ioBefore = ::syscall(SYS_ioprio_get, whoProcess, 0);
    test::ScratchDir home;
    // Probe and outcome.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"kill " + agent, "refused EPERM"},
        {"kill 0", "refused EPERM"},  // its process group, the agent's
        {"kill -1", "refused EPERM"},  // every process of the user
        {"tgkill " + agent, "refused EPERM"},
        {"tkill " + agent, "refused EPERM"},
        {"sigqueue " + agent, "refused EPERM"},
        {"pidfd " + agent, "refused EPERM"},
        {"prlimit " + agent, "refused EPERM"},
        {"setpriority " + agent, "refused EPERM"},
        {"affinity " + agent, "refused EPERM"},
        {"ioprio " + agent, "refused EPERM"},
        {"setowner " + agent, "refused EPERM"},
        {"oob", "refused EPERM"},  // a byte the agent's end would keep aside
        {"peek", "refused EPERM"},
        {"dumpable", "refused EPERM"},
        {"inotify " + home.path().string(), "refused EPERM"},
        {"fanotify", "refused EPERM"},
        {"keyctl", "refused EPERM"},
        {"add_key", "refused EPERM"},
        {"request_key", "refused EPERM"},
        {"unshare", "refused EPERM"},
        {"setns", "refused EPERM"},
        {"mount", "refused EPERM"},
        // Its own.
        {"kill self", "allowed"},
        {"thread", "allowed"},
    };
    std::vector<std::string> probes, expected;
    for (const auto& [p, outcome] : cases) {
        probes.push_back(p);
        expected.push_back(p + ": " + outcome);
    }
    EXPECT_EQ(probe(probes), expected);
    rlimit filesAfter{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &filesAfter), 0);
    EXPECT_EQ(filesAfter.rlim_cur, filesBefore.rlim_cur);
    EXPECT_EQ(filesAfter.rlim_max, filesBefore.rlim_max);
    EXPECT_EQ(niceness(), niceBefore);
    EXPECT_EQ(::syscall(SYS_ioprio_get, whoProcess, 0), ioBefore);
    EXPECT_EQ(test::procState(::getpid()), 'R');
}

// Whatever a worker sends on its socket, the agent never waits past its
// deadlines for more: a stand-in worker (the confined one may no longer send
// urgent data) answers its first job with an out-of-band byte, half a
// frame, or a step and then nothing. Each call fails "E_OCR" within the step
// deadline, the worker goes, and a new one reads the next page.
TEST(ReaderSandbox, NothingAWorkerSendsHoldsTheAgentPastItsDeadline) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"out-of-band byte", "s.send(b'x', socket.MSG_OOB)\n"},
        {"half a frame", "s.sendall(struct.pack('>I', 9) + b'T\\0')\n"},
        {"a step, then nothing", "frame(b'S')\n"},
    };
    test::ScratchDir capture;
    std::ofstream(capture.path() / "page.png") << "not read by these";
    const fs::path page = capture.path() / "page.png";
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        test::ScratchDir dir;
        // Only the first worker started misbehaves; the ones after it answer
        // an empty text.
        const fs::path worker = test::workerScript(
            dir.path(), "worker",
            "first = not os.path.exists(sys.argv[0] + '.started')\n"
            "open(sys.argv[0] + '.started', 'w').close()\n"
            "frame(b'R\\1')\n"
            "while s.recv(8):\n"
            "    if first:\n"
            "        " + answer +
            "        time.sleep(60)\n"
            "    frame(b'T\\0' + struct.pack('>II', 0, 0))\n");
        RecognitionLimits limits;
        limits.step = 2s;
        limits.call = 30s;
        RecognitionPool::Options options{worker, limits};
        options.activity = nullptr;
        RecognitionPool pool(options);
        pool.warmUp();
        const auto first = pool.workers();
        ASSERT_EQ(first.size(), 1u);
        const auto t = Clock::now();
        auto call = std::async(std::launch::async, [&] { return pool.recognize(page, 0, "full"); });
        if (call.wait_for(limits.step + 3s) != std::future_status::ready) {
            ADD_FAILURE() << "the call still waits on its worker";
            pool.cancelAll();  // ends the worker, and with it the wait
        }
        const auto answered = call.get();
        EXPECT_LT(Clock::now() - t, limits.step + 1500ms);
        ASSERT_FALSE(answered.has_value());
        EXPECT_EQ(answered.error().code, "E_OCR");
        EXPECT_TRUE(pool.workers().empty());
        EXPECT_TRUE(test::zombies().empty());
        const auto next = pool.recognize(page, 0, "full");
        EXPECT_TRUE(next.has_value()) << next.error().code;
        ASSERT_EQ(pool.workers().size(), 1u);
        EXPECT_NE(pool.workers(), first);
    }
}

// A page of form XObjects nested twelve deep: hours of drawing.
fs::path bomb() { return test::captureInput("nested_forms.pdf"); }

RecognitionPool::Options workerOptions(RecognitionLimits limits = {}) {
    RecognitionPool::Options o{TOLVEK_READER_BIN, limits};
    o.activity = nullptr;
    return o;
}

// A channel from a forked stand-in agent: [0] the test's end, [1] its.
bool channel(int (&ends)[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0; }

TEST(ReaderSandbox, AWorkerDiesWithTheAgentEvenInTheMiddleOfAPage) {
    (void)bomb();  // made before the fork
    int report[2];
    ASSERT_TRUE(channel(report));
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        // The stand-in agent: one worker, warmed up by a thread that has
        // ended since, then given a page that costs hours. It tells the
        // warmed worker's pid, and the test watches that worker draw.
        ::close(report[0]);
        RecognitionLimits limits;
        limits.call = limits.step = 120s;
        RecognitionPool pool(workerOptions(limits));
        std::thread([&] { pool.warmUp(); }).join();
        const auto warmed = pool.workers();
        std::thread([&] { (void)pool.recognize(bomb(), 0, "full"); }).detach();
        const std::string pid = warmed.size() == 1 ? std::to_string(warmed[0]) : "none";
        (void)!::write(report[1], pid.data(), pid.size());
        ::close(report[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    bool reaped = false;
    const auto killAgent = [&] {
        if (reaped) return;
        ::kill(agent, SIGKILL);
        ::waitpid(agent, nullptr, 0);
        reaped = true;
    };
    const test::OnExit killed(killAgent);
    const std::string told = test::readUntilClosed(report[0], 60s);
    ::close(report[0]);
    ASSERT_NE(told, "none") << "the warm-up left no worker";
    ASSERT_FALSE(told.empty());
    const pid_t worker = std::stoi(told);
    // Drawing, which only its CPU time shows: just past its warm-up the
    // worker is running too, before it waits for the job that a thread of
    // the agent sends once it gets a core.
    ASSERT_TRUE(test::usesCpu(worker, 200ms, 20s))
        << "the warmed-up worker never drew the page: it died with the thread that warmed it, or never got the job";

    killAgent();
    const auto t = Clock::now();
    auto dead = [&] { return test::procState(worker) == 0 || test::procState(worker) == 'Z'; };
    while (!dead() && Clock::now() - t < 2s) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(dead()) << "the worker reads on without its agent";
}

TEST(ReaderSandbox, WithoutLandlockTheWorkerStillReadsAndTheAgentSaysSoOnce) {
    (void)test::captureInput("qr.png");  // made before the fork
    int out[2], err[2];
    ASSERT_TRUE(channel(out));
    ASSERT_TRUE(channel(err));
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        ::close(out[0]);
        ::close(err[0]);
        ::dup2(err[1], STDERR_FILENO);
        // A kernel without Landlock, for the stand-in agent and its workers.
        scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !ctx ||
            seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(landlock_create_ruleset), 0) != 0 ||
            seccomp_load(ctx) != 0)
            ::_exit(3);
        std::string read;
        {
            RecognitionPool pool(workerOptions());
            for (int i = 0; i < 2; ++i) {
                auto qr = pool.recognize(test::captureInput("qr.png"), 0, "full");
                read += qr && !qr->codes.empty() ? qr->codes[0].value : "failed";
                read += ' ';
                pool.cancelAll();  // the second call starts another worker
            }
        }
        (void)!::write(out[1], read.data(), read.size());
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(err[1]);
    const std::string read = test::readUntilClosed(out[0], 120s);
    const std::string told = test::readUntilClosed(err[0], 10s);
    ::close(out[0]);
    ::close(err[0]);
    int status = -1;
    ::waitpid(agent, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read, "QR-TOLVEK-1 QR-TOLVEK-1 ");
    const std::string line =
        "tolvek-helper: el lector de documentos funciona sin su aislamiento de archivos: el núcleo no ofrece Landlock\n";
    std::size_t times = 0;
    for (auto at = told.find(line); at != std::string::npos; at = told.find(line, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << told;
}

}  // namespace
}  // namespace tolvek
