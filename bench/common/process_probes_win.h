#pragma once

// What a benchmark reads of a process from outside it: processes by image
// name, threads, working set, and what the platform keeps per thread.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace brimlox::bench {

std::vector<DWORD> processesNamed(const std::string& image);
int threadsOf(DWORD processId);
double workingSetKiB(HANDLE process);

// What this platform keeps of a process's memory for every thread the
// process has had running at once, measured in this program before anything
// else runs: Wine keeps each thread's bookkeeping for reuse rather than
// freeing it, so a process's working set after a load includes that much for
// each thread of its peak, whatever the process itself gave back.
double keptPerThreadKiB();

// The Linux process that runs a Wine process, found by its command line
// (Wine shows a process's Windows command line as its Linux one): the one
// whose arguments, NULs read as blanks and letter case ignored, contain
// every one of `parts`. Empty outside Wine, or when none or several match.
std::optional<int> linuxProcessWith(const std::vector<std::string>& parts);

// The voluntary context switches of every thread of a Linux process, summed:
// under Wine each Windows thread is a Linux thread, and a thread that waits
// switches once each time it wakes. Empty when they cannot be read.
std::optional<long long> voluntaryWakeUps(int linuxPid);

}  // namespace brimlox::bench
