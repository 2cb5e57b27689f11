#include "core/leftover_cores.h"

#include <utility>

#include "core/win_path.h"

namespace brimlox {
namespace {

// Whether two full paths name the same file, element by element, as the file
// system compares names.
bool sameFile(CorePlatform& platform, const std::string& a, const std::string& b) {
    const auto sameName = [&](std::string_view x, std::string_view y) { return platform.sameName(x, y); };
    return relationTo(a, b, sameName) == PathRelation::Same;
}

}  // namespace

LeftoverCores sortByFile(CorePlatform& platform, std::vector<NamedProcess> processes, const std::string& binary,
                         const std::string& reached) {
    LeftoverCores sorted;
    const std::int64_t service = platform.serviceProcessId();
    for (NamedProcess& process : processes) {
        if (process.id == service) continue;
        if (process.imagePath.empty()) {
            ++sorted.fileUnknown;
        } else if (sameFile(platform, process.imagePath, binary) || sameFile(platform, process.imagePath, reached)) {
            sorted.ours.push_back(std::move(process));
        } else {
            ++sorted.runOtherFile;
        }
    }
    return sorted;
}

std::vector<std::string> taskkillArguments(const std::vector<NamedProcess>& processes) {
    std::vector<std::string> arguments{"/F"};
    for (const NamedProcess& process : processes)
        arguments.insert(arguments.end(), {"/PID", std::to_string(process.id)});
    return arguments;
}

}  // namespace brimlox
