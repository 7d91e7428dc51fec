#pragma once
// The recognition worker's confinement, which the worker sets up on itself
// first thing, before it loads an engine or reads a job: a fault in poppler,
// libpng, libjpeg or Tesseract on a hostile file then runs in a process that
// reads only what the engines load, makes no socket and no process, and
// dies with the agent.

#include <expected>
#include <string>
#include <string_view>

namespace tolvek {

struct ReaderConfinement {
    // Whether the file sandbox (Landlock) holds; false on a kernel without
    // it or with it turned off, where the rest still does.
    bool files = false;
};

// Dies with the agent's thread that started it (SIGKILL, a death signal it
// cannot drop), is not dumpable, gains no privileges, may read only the
// libraries, the shared data under /usr, the font configuration and cache,
// its own /proc entries and program file and /dev/null (which it may also
// write), and may make only the system calls its engines need (the list in
// reader_sandbox.cpp): threads but no process, socket or program, nothing
// aimed at another process (signals, limits, priority, memory, tracing),
// no change to a file's mode, owner or attributes. Where the kernel offers
// Landlock's scopes, its signals and abstract sockets stay within it too.
// `socket` is its connection to the agent: when the agent is already gone
// the worker goes too. An error when any of it cannot be set up (other than
// a kernel without Landlock): the worker must not run then.
std::expected<ReaderConfinement, std::string> confineReader(int socket);

#ifdef TOLVEK_TEST_HOOKS
// Test builds only: what a confined worker may still do. `probes` holds one
// probe per line: "read <path>", "chmod <path>", "connect <port>" on
// 127.0.0.1, "fork", "exec <path>", "thread", "outlive" (drop the death
// signal), "dumpable" (become so), "status <field>" (a line of its
// /proc/self/status), calls aimed at a process by pid ("kill <pid>" or
// "kill self", "tgkill", "tkill", "sigqueue", "pidfd", "prlimit" lowering
// its descriptor limit to 8, "setpriority", "affinity", "ioprio",
// "setowner" of the worker's socket), "oob" (an out-of-band byte to the
// agent), "peek" (a receive with other flags) and "inotify <path>", "fanotify",
// "keyctl", "add_key", "request_key", "unshare", "setns", "mount". Each
// result goes to `socket` as one line ("fork: refused EPERM", "read /x:
// allowed", "status NoNewPrivs: 1"). Returns the worker's exit status.
int probeConfinement(int socket, std::string_view probes);
// One such probe's result ("allowed", "refused EPERM", a value).
std::string probeCall(int socket, std::string_view probe);
#endif

}  // namespace tolvek
