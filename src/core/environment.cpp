#include "core/environment.h"

#include <cstddef>
#include <unordered_set>

#include "base/text.h"

namespace brimlox {
namespace {

constexpr std::string_view kPathName = "PATH";
constexpr std::string_view kSystemRootName = "SYSTEMROOT";

// Windows compares variable names without regard to case. Only ASCII letters
// are folded: the names the service deals with are ASCII, and the system keeps
// its own block free of duplicates, so no two real entries differ only in the
// case of other letters.
bool sameName(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

// The name of an entry, or nullopt for an entry without '='. Entries such as
// "=C:=C:\dir" (the per-drive current directories) start with '=', so their
// name runs to the second '='.
std::optional<std::string_view> entryName(std::string_view entry) {
    const std::size_t equals = entry.find('=', entry.empty() ? 0 : 1);
    if (equals == std::string_view::npos) return std::nullopt;
    return entry.substr(0, equals);
}

}  // namespace

std::optional<std::string> findVariable(const std::vector<std::string>& environment, std::string_view name) {
    // The last entry wins, as it does when the list is reduced for a launch.
    for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
        const std::optional<std::string_view> entry = entryName(*it);
        if (entry && sameName(*entry, name)) return it->substr(entry->size() + 1);
    }
    return std::nullopt;
}

std::vector<std::string> deduplicateEnvironment(const std::vector<std::string>& environment) {
    // Walk from the end so the first time a name is seen is its last occurrence.
    std::vector<bool> keep(environment.size(), true);
    std::unordered_set<std::string> seen;
    for (std::size_t i = environment.size(); i-- > 0;) {
        const std::optional<std::string_view> name = entryName(environment[i]);
        if (name && !seen.insert(asciiLowered(*name)).second) keep[i] = false;
    }
    std::vector<std::string> reduced;
    reduced.reserve(environment.size());
    for (std::size_t i = 0; i < environment.size(); ++i) {
        if (keep[i]) reduced.push_back(environment[i]);
    }
    return reduced;
}

std::vector<std::string> buildCoreEnvironment(const std::vector<std::string>& serviceEnvironment,
                                              std::string_view configDir, std::string_view binaryDir) {
    std::vector<std::string> environment = serviceEnvironment;
    const std::string servicePath = findVariable(serviceEnvironment, kPathName).value_or("");
    std::string pathEntry(kPathName);
    pathEntry += '=';
    pathEntry += configDir;
    pathEntry += ';';
    pathEntry += binaryDir;
    pathEntry += ';';
    pathEntry += servicePath;
    environment.push_back(std::move(pathEntry));

    environment = deduplicateEnvironment(environment);
    if (!findVariable(environment, kSystemRootName)) {
        // Many programs fail in odd ways without SYSTEMROOT, so the name is
        // always there, with whatever value the service has.
        std::string systemRoot(kSystemRootName);
        systemRoot += '=';
        systemRoot += findVariable(serviceEnvironment, kSystemRootName).value_or("");
        environment.push_back(std::move(systemRoot));
    }
    return environment;
}

}  // namespace brimlox
