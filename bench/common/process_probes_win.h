#pragma once

// What a benchmark reads of a process from outside it: processes by image
// name, threads, working set, and what the platform keeps per thread.
#include <windows.h>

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

}  // namespace brimlox::bench
