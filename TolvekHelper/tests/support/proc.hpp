#pragma once
// What /proc tells the tests about a process: its status lines, limits,
// state, descriptors, and the children it left unreaped. A pid of 0 is this
// process.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek::test {

// The whole of /proc/<pid>/<name> ("" when it cannot be read).
std::string procFile(pid_t pid, const std::string& name);
// What follows `key` on the first line of /proc/<pid>/<file> that starts
// with it ("" when none does).
std::string procLine(pid_t pid, const std::string& file, std::string_view key);
// A size line of /proc/<pid>/status ("VmHWM:", "VmPeak:"), in KiB; 0 when absent.
std::size_t statusKiB(pid_t pid, std::string_view key);
// The soft and hard values of a row of /proc/<pid>/limits ("Max cpu time").
std::pair<std::string, std::string> limitOf(pid_t pid, std::string_view row);
// The state letter of /proc/<pid>/stat ('Z' for ended and not reaped); 0
// when there is no such process.
char procState(pid_t pid);
// Whether the process uses `amount` more CPU time within `limit`: at work,
// which its state cannot tell ('R' too on its way to a wait, 'D' at work in
// a page fault). False as soon as it ends.
bool usesCpu(pid_t pid, std::chrono::milliseconds amount, std::chrono::milliseconds limit);
// User and system time the process used so far, all its threads'; nothing
// when there is no such process.
std::chrono::milliseconds cpuTime(pid_t pid);
// How many descriptors the process holds open.
std::size_t openDescriptors(pid_t pid = 0);
// Children of this process that ended and were never reaped.
std::vector<pid_t> zombies();
// How many times each of `needles` occurs in the readable memory of the
// process (which must be this one's to read: not dumpable means root only).
// Mappings of 64 GiB or more, a sanitizer's shadow, are left out.
std::vector<std::size_t> occurrencesInMemory(pid_t pid, const std::vector<std::string>& needles);

}  // namespace tolvek::test
