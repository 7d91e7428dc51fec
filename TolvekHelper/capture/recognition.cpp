#include "TolvekHelper/capture/recognition.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "TolvekHelper/capture/reader_wire.hpp"
#include "TolvekHelper/shell/config.hpp"

extern char** environ;

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool shadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool shadowMemory = true;
#else
constexpr bool shadowMemory = false;
#endif
#else
constexpr bool shadowMemory = false;
#endif

// The descriptor a worker finds its socket on.
constexpr int workerSocket = 3;

std::unexpected<ReaderError> fail(const char* code) { return std::unexpected(ReaderError{code}); }

// What a worker is started with: one thread for Tesseract (its OpenMP teams
// spin while they wait), where the models are when that was set, and the
// sanitizers' settings in a test build. Nothing else of the agent's
// environment.
std::vector<std::string> workerEnvironment() {
    std::vector<std::string> env{"OMP_THREAD_LIMIT=1"};
    for (char** e = environ; e && *e; ++e) {
        const std::string_view v(*e);
        for (std::string_view keep : {"TESSDATA_PREFIX=", "ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS=",
                                      "TSAN_OPTIONS="}) {
            if (v.starts_with(keep)) env.emplace_back(v);
        }
    }
    return env;
}

// Whether the caller's connection has been closed (or failed) by its peer.
bool callerGone(int caller) {
    if (caller < 0) return false;
    pollfd p{caller, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// An idle worker has nothing to say: a readable socket means it ended or
// broke the protocol.
bool quiet(int socket) {
    pollfd p{socket, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

void reap(pid_t pid, int socket) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(socket);
}

// Runs `undo` when the scope ends, unless dismissed first: what a call holds
// is given back on every way out, an exception (no memory) included.
template <typename F>
class OnExit {
public:
    explicit OnExit(F undo) : undo_(std::move(undo)) {}
    ~OnExit() {
        if (armed_) undo_();
    }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    void dismiss() { armed_ = false; }

private:
    F undo_;
    bool armed_ = true;
};

// The worker's messages, one at a time.
class Inbox {
public:
    enum class Failure { timeout, callerGone, broken };

    explicit Inbox(int socket) : socket_(socket), chunk_(1 << 16) {}

    // The next message, waited for until `until`, and no longer than the
    // caller stays.
    std::expected<ReaderWire::Message, Failure> next(Clock::time_point until, int caller) {
        for (;;) {
            if (auto payload = frames_.next()) {
                auto message = ReaderWire::decode(*payload);
                if (!message) return std::unexpected(Failure::broken);
                return std::move(*message);
            }
            const auto now = Clock::now();
            if (now >= until) return std::unexpected(Failure::timeout);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            pollfd fds[2] = {{socket_, POLLIN | POLLPRI, 0}, {caller, POLLRDHUP, 0}};
            const int n = ::poll(fds, caller >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(Failure::broken);
            if (caller >= 0 && fds[1].revents != 0) return std::unexpected(Failure::callerGone);
            if (fds[0].revents == 0) continue;
            // Urgent data is no part of the protocol; a blocking receive
            // would wait past every deadline for the stream behind it.
            if (fds[0].revents & POLLPRI) return std::unexpected(Failure::broken);
            // Never blocking, whatever the worker sent: only the poll above
            // waits, and it is bounded.
            const ssize_t got = ::recv(socket_, chunk_.data(), chunk_.size(), MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) return std::unexpected(Failure::broken);
            if (!frames_.feed(std::span(chunk_.data(), static_cast<std::size_t>(got))))
                return std::unexpected(Failure::broken);
        }
    }

private:
    int socket_;
    WipedBytes chunk_;  // read text passes through it
    ReaderWire::FrameReader frames_;
};

// Sends the job with the file's descriptor beside it.
bool sendJob(int socket, const ReaderWire::Job& job, int file) {
    auto bytes = ReaderWire::encodeJob(job);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{bytes.data(), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &file, sizeof file);
    for (;;) {
        // A worker that took its earlier jobs has room for this one: one
        // that cannot go at once meets a worker that left them unread, and
        // the call must not wait on it.
        const ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Eight bytes on an empty stream socket go in one piece.
        return n == static_cast<ssize_t>(bytes.size());
    }
}

// One line on standard error, unless it was told already.
void tellOnce(std::atomic<bool>& told, const std::string& line) {
    if (!told.exchange(true)) logLine(line);
}

std::filesystem::path besideTheAgent() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("tolvek-reader") : self.parent_path() / "tolvek-reader";
}

}  // namespace

struct RecognitionPool::Spawn {
    const char* program;
    const posix_spawn_file_actions_t* actions;
    const posix_spawnattr_t* attributes;
    char* const* argv;
    char* const* envp;
    pid_t pid = -1;
    int result = 0;
    bool done = false;  // under mu_
};

RecognitionPool::RecognitionPool(Options options) : options_(std::move(options)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    try {
        // Idle workers are never more than the places.
        watched_.reserve(options_.limits.workers + 1);
        watchedPids_.reserve(options_.limits.workers);
        keeper_ = std::thread([this] { keep(); });
    } catch (...) {
        ::close(wake_);
        throw;
    }
}

RecognitionPool::~RecognitionPool() {
    cancelAll();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake();
    keeper_.join();
    ::close(wake_);
}

void RecognitionPool::wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void RecognitionPool::keep() {
    for (;;) {
        Spawn* spawn;
        {
            std::lock_guard lock(mu_);
            spawn = std::exchange(spawning_, nullptr);
            if (!spawn && stopping_) return;
            // Within the capacity reserved: nothing here allocates.
            watched_.clear();
            watchedPids_.clear();
            watched_.push_back({wake_, POLLIN, 0});
            for (const auto& w : idle_) {
                if (watched_.size() == watched_.capacity()) break;
                watched_.push_back({w.socket, POLLIN | POLLRDHUP, 0});
                watchedPids_.push_back(w.pid);
            }
        }
        if (spawn) {
            spawn->result = ::posix_spawn(&spawn->pid, spawn->program, spawn->actions, spawn->attributes,
                                          spawn->argv, spawn->envp);
            {
                std::lock_guard lock(mu_);
                spawn->done = true;
            }
            spawned_.notify_all();
            continue;
        }
        if (::poll(watched_.data(), watched_.size(), -1) <= 0) continue;
        if (watched_[0].revents != 0) {
            std::uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
        }
        // An idle worker has nothing to say: it ended or broke the protocol.
        // One taken meanwhile by a call, or by cancelAll, is theirs.
        for (std::size_t i = 1; i < watched_.size(); ++i) {
            if (watched_[i].revents == 0) continue;
            std::optional<Worker> ended;
            {
                std::lock_guard lock(mu_);
                const auto it = std::ranges::find_if(idle_, [&](const Worker& w) {
                    return w.pid == watchedPids_[i - 1] && w.socket == watched_[i].fd;
                });
                if (it != idle_.end()) {
                    ended = *it;
                    idle_.erase(it);
                }
            }
            if (ended) {
                reap(ended->pid, ended->socket);
                freed_.notify_all();
            }
        }
    }
}

int RecognitionPool::spawnKept(Spawn& spawn) {
    std::lock_guard turn(spawnTurn_);
    std::unique_lock lock(mu_);
    spawning_ = &spawn;
    wake();
    spawned_.wait(lock, [&] { return spawn.done; });
    return spawn.result;
}

std::shared_ptr<RecognitionPool> RecognitionPool::forAgent() {
    // Never destroyed: a worker still starting at exit must not meet a pool
    // being torn down, and workers end by themselves once the agent is gone.
    static const auto* pool = new std::shared_ptr<RecognitionPool>(
        std::make_shared<RecognitionPool>(Options{besideTheAgent()}));
    return *pool;
}

std::vector<pid_t> RecognitionPool::workers() const {
    std::lock_guard lock(mu_);
    std::vector<pid_t> out;
    for (const auto& w : idle_) out.push_back(w.pid);
    for (const auto& [pid, socket] : busy_) out.push_back(pid);
    return out;
}

std::expected<ReadText, ReaderError> RecognitionPool::recognize(const std::filesystem::path& file, int rotate,
                                                                std::string_view region, int caller) {
    try {
        // The machine stays awake while the user waits; released on every return.
        const auto hold = options_.activity ? options_.activity("Leer un documento") : nullptr;
        if (!DocumentReader::validRequest(rotate, region)) return fail("E_ARG");
        // Before the file is opened: a cancellation that comes after this
        // call found the file ends the call, and one that came before has
        // already seen the capture folder cleared.
        std::uint64_t generation;
        {
            std::lock_guard lock(mu_);
            generation = generation_;
        }
        // Opened here and handed over: the worker needs no path and reads
        // only this file. Never blocking, whatever sits at the path.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return fail("E_FS_READ");
        const OnExit closeFile([fd] { ::close(fd); });
        const auto deadline = Clock::now() + options_.limits.call;
        if (auto worker = acquire(deadline, caller, generation))
            return run(*worker, fd, rotate, region, deadline, caller, generation);
        return fail("E_OCR");
    } catch (const std::exception&) {
        // Out of memory on the way: the worker, its place and its
        // descriptors were given back as the call unwound.
        return fail("E_OCR");
    }
}

void RecognitionPool::warmUp() {
    std::uint64_t generation;
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty() || !busy_.empty() || starting_ > 0) return;
        generation = generation_;
    }
    try {
        if (auto worker = acquire(Clock::now() + options_.limits.call, -1, generation)) release(*worker, generation);
    } catch (const std::exception&) {
        // The first call starts a worker instead.
    }
}

void RecognitionPool::cancelAll() {
    std::vector<Worker> idle;
    {
        std::lock_guard lock(mu_);
        ++generation_;
        idle.swap(idle_);
        // Busy workers are reaped by the calls that hold them, which see the
        // socket close; until then their process exists (a zombie at worst),
        // so the number cannot name another process.
        for (const auto& [pid, socket] : busy_) ::kill(pid, SIGKILL);
    }
    freed_.notify_all();
    for (const auto& w : idle) reap(w.pid, w.socket);
}

std::optional<RecognitionPool::Worker> RecognitionPool::acquire(Clock::time_point deadline, int caller,
                                                                std::uint64_t generation) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (generation_ != generation) return std::nullopt;
        while (!idle_.empty()) {
            const Worker w = idle_.back();
            idle_.pop_back();
            if (quiet(w.socket)) {
                try {
                    busy_.emplace(w.pid, w.socket);
                } catch (...) {
                    lock.unlock();
                    reap(w.pid, w.socket);
                    freed_.notify_all();
                    throw;
                }
                return w;
            }
            lock.unlock();
            reap(w.pid, w.socket);
            lock.lock();
            if (generation_ != generation) return std::nullopt;
        }
        if (busy_.size() + starting_ < options_.limits.workers) {
            ++starting_;
            lock.unlock();
            return start(deadline, caller, generation);
        }
        if (Clock::now() >= deadline || callerGone(caller)) return std::nullopt;
        freed_.wait_until(lock, std::min(deadline, Clock::now() + 100ms));
    }
}

std::optional<RecognitionPool::Worker> RecognitionPool::start(Clock::time_point deadline, int caller,
                                                              std::uint64_t generation) {
    // What this start holds until it hands a ready worker over: its place
    // among the workers, the socket pair and the process. Every way out, an
    // exception included, gives back what is still held: the place, the
    // descriptors, and the process, killed and reaped.
    struct Starting {
        RecognitionPool& pool;
        bool place = true;    // counted in starting_
        bool listed = false;  // in busy_
        int mine = -1, theirs = -1;
        pid_t pid = -1;
        ~Starting() {
            if (!place && !listed && pid < 0 && mine < 0 && theirs < 0) return;  // handed over
            if (theirs >= 0) ::close(theirs);
            {
                std::lock_guard lock(pool.mu_);
                if (place) --pool.starting_;
                if (listed) pool.busy_.erase(pid);
            }
            if (pid >= 0) {
                reap(pid, mine);
            } else if (mine >= 0) {
                ::close(mine);
            }
            pool.freed_.notify_all();
        }
    } s{*this};
    // Everything that allocates comes before the spawn's own attributes,
    // which would otherwise need undoing too.
    std::string program = options_.program.string();
    std::vector<std::string> env = workerEnvironment();
    std::vector<char*> argv{program.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    s.mine = pair[0];
    s.theirs = pair[1];
    // The worker's end must not already be the descriptor it is moved to,
    // or it would keep its close-on-exec flag.
    if (s.theirs == workerSocket) {
        const int moved = ::fcntl(s.theirs, F_DUPFD_CLOEXEC, workerSocket + 1);
        ::close(s.theirs);
        s.theirs = moved;
        if (moved < 0) return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Tesseract talks on standard output and error; the agent's own lines
    // stay its own.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, s.theirs, workerSocket);
    posix_spawn_file_actions_addclosefrom_np(&actions, workerSocket + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    Spawn spawn{program.c_str(), &actions, &attributes, argv.data(), envp.data()};
    const int spawned = spawnKept(spawn);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(s.theirs);
    s.theirs = -1;
    if (spawned != 0) {
        tellOnce(toldBroken_, "no se pudo iniciar el lector de documentos " + program + ": " + std::strerror(spawned));
        return std::nullopt;
    }
    const pid_t pid = spawn.pid;
    s.pid = pid;
    // Limits before the worker sees any input. No core file: a worker's
    // memory holds the document it was reading.
    const rlim_t cpu = static_cast<rlim_t>(options_.limits.cpuLifetime.count());
    const rlimit core{0, 0}, cpuLimit{cpu, cpu};
    const rlimit space{static_cast<rlim_t>(options_.limits.addressSpace),
                       static_cast<rlim_t>(options_.limits.addressSpace)};
    bool limited = ::prlimit(pid, RLIMIT_CORE, &core, nullptr) == 0 && ::prlimit(pid, RLIMIT_CPU, &cpuLimit, nullptr) == 0;
    if (!shadowMemory) limited = limited && ::prlimit(pid, RLIMIT_AS, &space, nullptr) == 0;
    bool cancelled;
    {
        std::lock_guard lock(mu_);
        --starting_;
        s.place = false;
        cancelled = generation_ != generation;
        if (!cancelled && limited) {
            busy_.emplace(pid, s.mine);
            s.listed = true;
        }
    }
    if (cancelled || !limited) return std::nullopt;
    // Ready once its engines are loaded, a step like any other; anything
    // else is a broken worker.
    Inbox inbox(s.mine);
    auto first = inbox.next(std::min(deadline, Clock::now() + options_.limits.step), caller);
    const auto* ready = first ? std::get_if<ReaderWire::Ready>(&*first) : nullptr;
    if (!ready) {
        // Ended or said something else, and not because cancelAll killed it:
        // a broken program. (A slow start or a caller gone is not.)
        {
            std::lock_guard lock(mu_);
            cancelled = generation_ != generation;
        }
        if (!cancelled && (first || first.error() == Inbox::Failure::broken))
            tellOnce(toldBroken_, "el lector de documentos " + program + " terminó sin quedar listo");
        return std::nullopt;
    }
    toldBroken_ = false;  // a later breakage is told again
    if (!ready->fileSandbox)
        tellOnce(toldUnsandboxed_,
                 "el lector de documentos funciona sin su aislamiento de archivos: el núcleo no ofrece Landlock");
    const Worker worker{pid, s.mine};
    s.listed = false;
    s.pid = -1;
    s.mine = -1;
    return worker;
}

std::expected<ReadText, ReaderError> RecognitionPool::run(Worker& worker, int file, int rotate,
                                                          std::string_view region, Clock::time_point deadline,
                                                          int caller, std::uint64_t generation) {
    // Out of time, caller gone, cancelled, died, broke the protocol, or an
    // exception on the way: the worker goes, unless kept below.
    OnExit discardIt([&] { discard(worker); });
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(options_.limits.call).count();
    const ReaderWire::Job job{rotate, region == "bottom", static_cast<std::uint32_t>(seconds)};
    if (!sendJob(worker.socket, job, file)) return fail("E_OCR");
    Inbox inbox(worker.socket);
    auto stepDeadline = Clock::now() + options_.limits.step;
    int steps = 0;
    for (;;) {
        auto message = inbox.next(std::min(deadline, stepDeadline), caller);
        if (!message || std::holds_alternative<ReaderWire::Ready>(*message)) break;
        if (std::holds_alternative<ReaderWire::StepDone>(*message)) {
            // Loading, then at most two pages: a worker claiming more steps
            // is not doing the job it was given.
            if (++steps > 3) break;
            stepDeadline = Clock::now() + options_.limits.step;
            continue;
        }
        auto& answer = std::get<ReaderWire::Answer>(*message);
        if (!answer.retiring) {
            discardIt.dismiss();
            release(worker, generation);
        }
        return std::move(answer.read);
    }
    return fail("E_OCR");
}

void RecognitionPool::release(Worker worker, std::uint64_t generation) {
    bool keep;
    {
        std::lock_guard lock(mu_);
        busy_.erase(worker.pid);
        keep = generation_ == generation;
        if (keep) {
            try {
                idle_.push_back(worker);
            } catch (const std::bad_alloc&) {
                keep = false;  // no room to keep it: it goes
            }
        }
    }
    // A worker that read during a cancellation holds what it read.
    if (keep) {
        wake();  // so that the pool's thread watches it from now on
    } else {
        reap(worker.pid, worker.socket);
    }
    freed_.notify_all();
}

void RecognitionPool::discard(Worker worker) {
    {
        std::lock_guard lock(mu_);
        busy_.erase(worker.pid);
    }
    reap(worker.pid, worker.socket);
    freed_.notify_all();
}

}  // namespace tolvek
