#pragma once
// The recognition worker: a program of its own (`tolvek-reader`) that the
// agent starts to read documents, so that a hostile file costs at most what
// the agent lets the worker spend and a parser fault never reaches the
// agent's memory. It confines itself first (reader_sandbox.hpp), so that such
// a fault reaches neither the user's files nor the network either. It loads
// its engines once, says so, then reads one job at a time from its socket:
// the job, with the file as an open descriptor, answered with a step note
// after loading and after each page, then the lines and codes or the
// reader's failure.

namespace tolvek {

// Serves jobs on the socket until the agent closes it (0), the worker cannot
// confine itself or a job is malformed (1), or the worker has used half of
// its CPU time and retires after its answer (0). The agent sets its limits; the worker keeps each
// job within the CPU seconds the job allows.
int runReaderWorker(int socket);

}  // namespace tolvek
