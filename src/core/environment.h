#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlox {

// The value of a variable in an environment list, the name compared without
// regard to letter case; nullopt when it is not set.
std::optional<std::string> findVariable(const std::vector<std::string>& environment, std::string_view name);

// The core's environment: the service's list, in its order, with
// "PATH=<configDir>;<binaryDir>;<service PATH>" appended; then reduced so each
// name occurs once (case-insensitive, the last occurrence kept at its own
// position; an entry starting with '=' takes its name up to the second '=';
// entries without '=' kept unchanged); then "SYSTEMROOT=<service value>"
// appended when no entry of that name remains.
std::vector<std::string> buildCoreEnvironment(const std::vector<std::string>& serviceEnvironment,
                                              std::string_view configDir, std::string_view binaryDir);

// The reduction step alone.
std::vector<std::string> deduplicateEnvironment(const std::vector<std::string>& environment);

}  // namespace brimlox
