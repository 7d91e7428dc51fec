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
// write), and may not make a socket or a process, run a program, trace or
// reach another process's memory, or change a file's mode, owner or
// extended attributes. `socket` is its connection to the agent: when the
// agent is already gone the worker goes too. An error when any of it cannot
// be set up (other than a kernel without Landlock): the worker must not run
// then.
std::expected<ReaderConfinement, std::string> confineReader(int socket);

#ifdef TOLVEK_TEST_HOOKS
// Test builds only: what a confined worker may still do. `probes` holds one
// probe per line ("read <path>", "chmod <path>", "connect <port>" on
// 127.0.0.1, "fork", "exec <path>", "outlive" to drop the death signal, and
// "dumpable", "pdeathsig", "nonewprivs" for the process's own settings);
// each result goes to `socket` as one line ("fork: refused EPERM",
// "read /x: allowed", "dumpable: 0"). Returns the worker's exit status.
int probeConfinement(int socket, std::string_view probes);
#endif

}  // namespace tolvek
