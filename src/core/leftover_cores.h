#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/core_platform.h"

namespace brimlox {

// The processes of the core's file name, sorted by the file they run. Only
// those that run the checked core are the start's to end: another program
// of the same name (a user's node.exe, Windows' own dllhost.exe) is left.
struct LeftoverCores {
    std::vector<NamedProcess> ours;  // run the checked file; still held
    std::size_t runOtherFile = 0;
    std::size_t fileUnknown = 0;  // the system would not tell which file they run
};

// `binary` is the core as the checks made it full and `reached` where the
// links on its way lead (the same path without links); a process that runs
// either runs the checked file. The service's own process is never ours.
LeftoverCores sortByFile(CorePlatform& platform, std::vector<NamedProcess> processes, const std::string& binary,
                         const std::string& reached);

// taskkill's arguments that end exactly these processes, by identifier.
std::vector<std::string> taskkillArguments(const std::vector<NamedProcess>& processes);

}  // namespace brimlox
