#include "TolvekHelper/capture/reader_sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifdef TOLVEK_TEST_HOOKS
#include <netinet/in.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <system_error>
#include <thread>
#endif

// Newer than this system's kernel headers; the numbers are the kernel's.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
// Landlock's scopes (version 6): signals and abstract Unix sockets reach
// no process outside the worker's own domain.
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace tolvek {
namespace {

// The Landlock version the kernel offers; 0 when it has none or it is off.
int landlockAbi() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

// Every file right this kernel's Landlock knows: whatever the rules below
// do not grant is refused.
__u64 handledRights(int abi) {
    __u64 rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the first version's, up to making symlinks
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

constexpr __u64 fileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                             LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                             LANDLOCK_ACCESS_FS_IOCTL_DEV;
constexpr __u64 readRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// Grants `rights` on the file or tree at `path`; a path that is not there
// needs no rule.
bool grant(int ruleset, const std::string& path, __u64 rights, __u64 handled) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == EACCES;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        if (!S_ISDIR(st.st_mode)) rights &= fileRights;
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = rights & handled;
        beneath.parent_fd = fd;
        ok = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
    }
    ::close(fd);
    return ok;
}

// Read-only access to what the engines load, nothing else. Fails only when
// the kernel refuses a ruleset it said it offers.
bool confineFiles(int abi) {
    const __u64 handled = handledRights(abi);
    // The ruleset as kernels from version 6 on read it; this system's
    // header knows only the first field. An older kernel takes the longer
    // struct as long as what it does not know is zero.
    struct {
        __u64 handledFiles;
        __u64 handledNetwork;
        __u64 scoped;
    } attr{handled, 0, abi >= 6 ? LANDLOCK_SCOPE_SIGNAL | LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET : 0};
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (ruleset < 0) return false;
    const int fd = static_cast<int>(ruleset);
    std::vector<std::string> readable{
        "/usr",                   // libraries, Tesseract's models, poppler's data, fonts
        "/etc/fonts",             // fontconfig's configuration
        "/etc/ld.so.cache",       // a library loaded late
        "/var/cache/fontconfig",  // fontconfig's cache of the fonts
        "/proc/self",             // the sanitizers' and the C library's look at the process itself
    };
    // The models where the agent was told they are.
    if (const char* models = std::getenv("TESSDATA_PREFIX"); models && *models) readable.emplace_back(models);
    // The program itself, for a sanitizer's stack traces.
    std::error_code ec;
    if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) readable.push_back(self.string());
    bool ok = true;
    for (const auto& path : readable) ok = ok && grant(fd, path, readRights, handled);
    // Tesseract writes its debug output there.
    ok = ok && grant(fd, "/dev/null",
                     LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE,
                     handled);
    ok = ok && ::syscall(SYS_landlock_restrict_self, fd, 0) == 0;
    ::close(fd);
    return ok;
}

// What a confined worker may call, and on what. Everything else fails with
// EPERM: a new socket, process, program or tracer, another process's memory,
// limits, priority or signals, a file's mode, owner or extended attributes
// (Landlock governs opening files only), notifications of file activity,
// the kernel's keyrings, namespaces and mounts. The list is what the engines
// do when they load and read a PDF, a JPEG, a PNG, barcodes and a passport's
// zone, in the release and the sanitizer builds, traced call by call.
enum class Only {
    any,              // touches only the worker's own memory, descriptors, threads or clock
    ownProcess,       // argument 0 is a pid: 0 (the caller) or the worker's own
    ownPid,           // argument 0 is the worker's own pid: 0 and negative pids name groups
    ownOrNotThere,    // as ownProcess; any other pid fails with ENOSYS, for the C library reads
                      // each thread's CPU set by the thread's id and carries on without it then
    threads,          // clone with CLONE_THREAD: a thread, never a process
    descriptorFlags,  // fcntl's F_GETFD, F_SETFD, F_GETFL, F_SETFL: no F_SETOWN, F_NOTIFY or leases
    terminalQuery,    // ioctl's TCGETS, isatty's question
    plainSend,        // sendto's flags MSG_NOSIGNAL alone: no out-of-band byte, which the
                      // agent's end would keep aside from the stream it reads
    plainReceive,     // recvmsg's flags MSG_CMSG_CLOEXEC alone, as the worker takes its jobs
};

struct AllowedCall {
    int call;
    Only only;
};

const AllowedCall allowedCalls[] = {
    // memory
    {SCMP_SYS(brk), Only::any},
    {SCMP_SYS(mmap), Only::any},
    {SCMP_SYS(munmap), Only::any},
    {SCMP_SYS(mremap), Only::any},  // realloc of a large block
    {SCMP_SYS(mprotect), Only::any},
    {SCMP_SYS(madvise), Only::any},
    // files, as Landlock lets it open them, and its own descriptors
    {SCMP_SYS(open), Only::any},  // the sanitizers' own (a report reads /proc/self/maps)
    {SCMP_SYS(openat), Only::any},
    {SCMP_SYS(close), Only::any},
    {SCMP_SYS(read), Only::any},
    {SCMP_SYS(pread64), Only::any},
    {SCMP_SYS(write), Only::any},
    {SCMP_SYS(writev), Only::any},  // the C library's last words before an abort
    {SCMP_SYS(lseek), Only::any},
    {SCMP_SYS(stat), Only::any},  // stat, lstat, fstat: the sanitizers' own
    {SCMP_SYS(lstat), Only::any},
    {SCMP_SYS(fstat), Only::any},
    {SCMP_SYS(newfstatat), Only::any},
    {SCMP_SYS(fstatfs), Only::any},
    {SCMP_SYS(access), Only::any},
    {SCMP_SYS(readlink), Only::any},
    {SCMP_SYS(getdents64), Only::any},
    {SCMP_SYS(fadvise64), Only::any},
    {SCMP_SYS(pipe2), Only::any},  // the sanitizers' probe of readable memory
    {SCMP_SYS(fcntl), Only::descriptorFlags},
    {SCMP_SYS(ioctl), Only::terminalQuery},
    // the agent's socket
    {SCMP_SYS(sendto), Only::plainSend},
    {SCMP_SYS(recvmsg), Only::plainReceive},
    // threads (Tesseract's OpenMP team)
    {SCMP_SYS(clone), Only::threads},
    {SCMP_SYS(set_robust_list), Only::any},
    {SCMP_SYS(rseq), Only::any},
    {SCMP_SYS(futex), Only::any},
    {SCMP_SYS(sched_yield), Only::any},
    {SCMP_SYS(sched_getaffinity), Only::ownOrNotThere},
    {SCMP_SYS(gettid), Only::any},
    {SCMP_SYS(exit), Only::any},
    // signals, to itself only (abort, a sanitizer's report)
    {SCMP_SYS(rt_sigaction), Only::any},
    {SCMP_SYS(rt_sigprocmask), Only::any},
    {SCMP_SYS(rt_sigreturn), Only::any},
    {SCMP_SYS(sigaltstack), Only::any},
    {SCMP_SYS(kill), Only::ownPid},
    {SCMP_SYS(tgkill), Only::ownPid},
    // time, its own limits and use, randomness, the end
    {SCMP_SYS(clock_gettime), Only::any},
    {SCMP_SYS(getrusage), Only::any},
    {SCMP_SYS(prlimit64), Only::ownProcess},
    {SCMP_SYS(sysinfo), Only::any},
    {SCMP_SYS(getpid), Only::any},
    {SCMP_SYS(getrandom), Only::any},
    {SCMP_SYS(restart_syscall), Only::any},
    {SCMP_SYS(exit_group), Only::any},
};

// The kernel reads pids, commands and clone's flags as 32-bit values: only
// those bits are compared, so garbage above them can neither slip a call
// past a rule nor turn an allowed one away.
scmp_arg_cmp low32(unsigned arg, std::uint32_t value) { return {arg, SCMP_CMP_MASKED_EQ, 0xFFFF'FFFFu, value}; }

bool allow(scmp_filter_ctx ctx, int call, std::initializer_list<scmp_arg_cmp> only = {}) {
    return seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, call, static_cast<unsigned>(only.size()), std::data(only)) == 0;
}

bool allowCall(scmp_filter_ctx ctx, const AllowedCall& a, std::uint32_t self) {
    switch (a.only) {
        case Only::any: return allow(ctx, a.call);
        case Only::ownProcess: return allow(ctx, a.call, {low32(0, 0)}) && allow(ctx, a.call, {low32(0, self)});
        case Only::ownPid: return allow(ctx, a.call, {low32(0, self)});
        case Only::ownOrNotThere: {
            // Compared whole: anything but the two exact values is "not there".
            const scmp_arg_cmp another{0, SCMP_CMP_NE, 0, 0};
            return allow(ctx, a.call, {{0, SCMP_CMP_EQ, 0, 0}}) && allow(ctx, a.call, {{0, SCMP_CMP_EQ, self, 0}}) &&
                   seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(ENOSYS), a.call, 1, &another) == 0;
        }
        case Only::threads: return allow(ctx, a.call, {{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD}});
        case Only::descriptorFlags: {
            bool ok = true;
            for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_SETFL})
                ok = ok && allow(ctx, a.call, {low32(1, static_cast<std::uint32_t>(command))});
            return ok;
        }
        case Only::terminalQuery: return allow(ctx, a.call, {low32(1, TCGETS)});
        case Only::plainSend: return allow(ctx, a.call, {low32(3, MSG_NOSIGNAL)});
        case Only::plainReceive: return allow(ctx, a.call, {low32(2, MSG_CMSG_CLOEXEC)});
    }
    return false;
}

bool filterCalls() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!ctx) return false;
    bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (const auto& a : allowedCalls) ok = ok && allowCall(ctx, a, self);
    // clone3's flags lie in memory the filter cannot read: "not there", so
    // the C library makes its threads with clone.
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

// Landlock binds only the calling thread, so nothing may run beside it yet.
bool aloneInProcess() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8) == 1;
    return false;
}

bool agentGone(int socket) {
    pollfd p{socket, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

std::expected<ReaderConfinement, std::string> confineReader(int socket) {
    // The agent starts workers from one thread that lives as long as it
    // does. One that died before this line closed the socket.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return std::unexpected("PR_SET_PDEATHSIG");
    if (agentGone(socket)) return std::unexpected("the agent is gone");
    // Out of core files, and of other processes' reach, as the agent is.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) return std::unexpected("PR_SET_DUMPABLE");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected("PR_SET_NO_NEW_PRIVS");
    if (!aloneInProcess()) return std::unexpected("threads run already");
    ReaderConfinement confinement;
    if (const int abi = landlockAbi(); abi > 0) {
        if (!confineFiles(abi)) return std::unexpected("Landlock");
        confinement.files = true;
    }
    if (!filterCalls()) return std::unexpected("seccomp");
    return confinement;
}

#ifdef TOLVEK_TEST_HOOKS
namespace {

std::string refusal() {
    const char* name = ::strerrorname_np(errno);
    return "refused " + (name ? std::string(name) : std::to_string(errno));
}

// A pid from a probe's argument.
pid_t pidOf(const std::string& arg) { return static_cast<pid_t>(std::atol(arg.c_str())); }

}  // namespace

std::string probeCall(int socket, std::string_view probe) {
    const std::string line(probe);
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    long result = -1;
    errno = 0;
    if (verb == "read") {
        result = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
        if (result >= 0) ::close(static_cast<int>(result));
    } else if (verb == "chmod") {
        result = ::chmod(arg.c_str(), 0644);
    } else if (verb == "connect") {
        result = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (result >= 0) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(arg.c_str())));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int s = static_cast<int>(result);
            result = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            const int err = errno;
            ::close(s);
            errno = err;
        }
    } else if (verb == "fork") {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        if (child > 0) ::waitpid(child, nullptr, 0);
        result = child < 0 ? -1 : 0;
    } else if (verb == "exec") {
        char* argv[] = {const_cast<char*>(arg.c_str()), nullptr};
        char* envp[] = {nullptr};
        result = ::execve(arg.c_str(), argv, envp);  // returns only when refused
    } else if (verb == "outlive") {
        // Also as injected code would try it: the option with bits set
        // above the 32 the kernel reads.
        const unsigned long wide = (1UL << 32) | PR_SET_PDEATHSIG;
        result = ::syscall(SYS_prctl, wide, 0UL, 0UL, 0UL, 0UL);
        if (result != 0) result = ::prctl(PR_SET_PDEATHSIG, 0);
    } else if (verb == "dumpable") {
        result = ::prctl(PR_SET_DUMPABLE, 1);
    } else if (verb == "status") {
        // A line of /proc/self/status, its value alone.
        std::ifstream status("/proc/self/status");
        for (std::string l; std::getline(status, l);) {
            if (l.starts_with(arg + ":")) {
                const auto value = l.find_first_not_of(" \t", arg.size() + 1);
                return value == std::string::npos ? std::string() : l.substr(value);
            }
        }
        return "absent";
    } else if (verb == "thread") {
        try {
            std::thread([] {}).join();
            result = 0;
        } catch (const std::system_error& e) {
            errno = e.code().value();
        }
    } else if (verb == "kill") {  // "kill self" is the worker's own pid
        result = ::kill(arg == "self" ? ::getpid() : pidOf(arg), 0);
    } else if (verb == "tgkill") {
        result = ::syscall(SYS_tgkill, pidOf(arg), pidOf(arg), 0);
    } else if (verb == "tkill") {
        result = ::syscall(SYS_tkill, pidOf(arg), 0);
    } else if (verb == "sigqueue") {
        siginfo_t info{};
        info.si_code = SI_QUEUE;
        result = ::syscall(SYS_rt_sigqueueinfo, pidOf(arg), 0, &info);
    } else if (verb == "pidfd") {
        result = ::syscall(SYS_pidfd_open, pidOf(arg), 0);
        if (result >= 0) ::close(static_cast<int>(result));
    } else if (verb == "prlimit") {
        const rlimit eight{8, 8};
        result = ::prlimit(pidOf(arg), RLIMIT_NOFILE, &eight, nullptr);
    } else if (verb == "setpriority") {
        result = ::setpriority(PRIO_PROCESS, static_cast<id_t>(pidOf(arg)), 19);
    } else if (verb == "affinity") {
        // Its own set, which it shares with the agent: nothing changes even
        // where the call gets through.
        cpu_set_t cpus;
        result = ::sched_getaffinity(0, sizeof cpus, &cpus);
        if (result == 0) result = ::sched_setaffinity(pidOf(arg), sizeof cpus, &cpus);
    } else if (verb == "ioprio") {
        constexpr int whoProcess = 1, classIdle = 3, classShift = 13;
        result = ::syscall(SYS_ioprio_set, whoProcess, pidOf(arg), classIdle << classShift);
    } else if (verb == "setowner") {
        result = ::fcntl(socket, F_SETOWN, pidOf(arg));
    } else if (verb == "oob") {  // one out-of-band byte to the agent
        result = ::send(socket, "x", 1, MSG_OOB | MSG_NOSIGNAL);
    } else if (verb == "peek") {  // a receive with flags of its own choosing
        char byte;
        iovec iov{&byte, 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        result = ::recvmsg(socket, &msg, MSG_PEEK | MSG_DONTWAIT);
    } else if (verb == "inotify") {
        result = ::inotify_init1(IN_CLOEXEC);
        if (result >= 0) {
            const int fd = static_cast<int>(result);
            result = ::inotify_add_watch(fd, arg.c_str(), IN_OPEN);
            const int err = errno;
            ::close(fd);
            errno = err;
        }
    } else if (verb == "fanotify") {
        result = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC, O_RDONLY);
        if (result >= 0) ::close(static_cast<int>(result));
    } else if (verb == "keyctl") {
        constexpr long getKeyringId = 0, userKeyring = -4;
        result = ::syscall(SYS_keyctl, getKeyringId, userKeyring, 0L);
    } else if (verb == "add_key") {
        constexpr long threadKeyring = -1;
        result = ::syscall(SYS_add_key, "user", "tolvek-probe", "x", 1UL, threadKeyring);
    } else if (verb == "request_key") {
        constexpr long threadKeyring = -1;
        result = ::syscall(SYS_request_key, "user", "tolvek-probe", nullptr, threadKeyring);
    } else if (verb == "unshare") {
        result = ::unshare(CLONE_NEWUSER);
    } else if (verb == "setns") {
        result = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
        if (result >= 0) {
            const int fd = static_cast<int>(result);
            result = ::setns(fd, CLONE_NEWUSER);
            const int err = errno;
            ::close(fd);
            errno = err;
        }
    } else if (verb == "mount") {
        result = ::mount("none", "/tmp", "tmpfs", 0, nullptr);
    } else {
        errno = EINVAL;
    }
    return result >= 0 ? "allowed" : refusal();
}

int probeConfinement(int socket, std::string_view probes) {
    std::string report;
    while (!probes.empty()) {
        const auto end = probes.find('\n');
        const std::string_view probe = probes.substr(0, end);
        probes = end == std::string_view::npos ? std::string_view() : probes.substr(end + 1);
        if (probe.empty()) continue;
        report += std::string(probe) + ": " + probeCall(socket, probe) + "\n";
    }
    for (std::size_t at = 0; at < report.size();) {
        const ssize_t n = ::send(socket, report.data() + at, report.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return 1;
        at += static_cast<std::size_t>(n);
    }
    return 0;
}
#endif

}  // namespace tolvek
