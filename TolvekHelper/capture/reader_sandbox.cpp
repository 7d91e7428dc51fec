#include "TolvekHelper/capture/reader_sandbox.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifdef TOLVEK_TEST_HOOKS
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#endif

// Newer than this system's kernel headers; the numbers are the kernel's.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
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
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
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

// No new socket, process, program or tracer; threads only. Landlock does
// not govern a file's mode, owner or extended attributes (an ACL), and a
// handle opened by number passes it by (root may), so those go too, as does
// io_uring, whose requests pass the filter by. Refused calls fail with an
// error, so a library that tries one goes on.
bool filterCalls() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return false;
    bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
    for (const int call :
         {SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(ptrace),
          SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(socket), SCMP_SYS(socketpair),
          SCMP_SYS(io_uring_setup), SCMP_SYS(open_by_handle_at), SCMP_SYS(chmod), SCMP_SYS(fchmod),
          SCMP_SYS(fchmodat), SCMP_SYS(fchmodat2), SCMP_SYS(chown), SCMP_SYS(fchown), SCMP_SYS(lchown),
          SCMP_SYS(fchownat), SCMP_SYS(setxattr), SCMP_SYS(lsetxattr), SCMP_SYS(fsetxattr),
          SCMP_SYS(removexattr), SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr)})
        ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0) == 0;
    // clone without CLONE_THREAD makes a process; clone3's flags lie in
    // memory the filter cannot read, so it is "not there" and the C library
    // makes its threads with clone.
    const scmp_arg_cmp notAThread{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};  // flags & CLONE_THREAD == 0
    ok = ok && seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, &notAThread) == 0;
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    // The death signal stays: a worker taken over would otherwise drop it
    // and outlive the agent. The kernel reads prctl's option as an int, so
    // only its low 32 bits are compared: garbage above them must not slip by.
    const scmp_arg_cmp deathSignal{0, SCMP_CMP_MASKED_EQ, 0xFFFF'FFFFu, PR_SET_PDEATHSIG};
    ok = ok && seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1, &deathSignal) == 0;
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
int probeConfinement(int socket, std::string_view probes) {
    std::string report;
    while (!probes.empty()) {
        const auto end = probes.find('\n');
        const std::string probe(probes.substr(0, end));
        probes = end == std::string_view::npos ? std::string_view() : probes.substr(end + 1);
        if (probe.empty()) continue;
        const auto space = probe.find(' ');
        const std::string verb = probe.substr(0, space);
        const std::string arg = space == std::string::npos ? std::string() : probe.substr(space + 1);
        std::optional<long> value;
        int result = -1;
        errno = 0;
        if (verb == "read") {
            result = ::open(arg.c_str(), O_RDONLY | O_CLOEXEC);
            if (result >= 0) ::close(result);
        } else if (verb == "chmod") {
            result = ::chmod(arg.c_str(), 0644);
        } else if (verb == "connect") {
            result = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (result >= 0) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(arg.c_str())));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const int s = result;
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
            result = static_cast<int>(::syscall(SYS_prctl, wide, 0UL, 0UL, 0UL, 0UL));
            if (result != 0) result = ::prctl(PR_SET_PDEATHSIG, 0);
        } else if (verb == "dumpable") {
            value = ::prctl(PR_GET_DUMPABLE);
        } else if (verb == "pdeathsig") {
            int signal = 0;
            ::prctl(PR_GET_PDEATHSIG, &signal);
            value = signal;
        } else if (verb == "nonewprivs") {
            value = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
        } else {
            errno = EINVAL;
        }
        report += probe + ": ";
        if (value) {
            report += std::to_string(*value);
        } else if (result >= 0) {
            report += "allowed";
        } else {
            const char* name = ::strerrorname_np(errno);
            report += "refused ";
            report += name ? std::string(name) : std::to_string(errno);
        }
        report += '\n';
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
