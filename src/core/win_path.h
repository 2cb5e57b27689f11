#pragma once

#include <string>
#include <string_view>

namespace brimlox {

// Windows path rules on UTF-8 text: both '\' and '/' separate elements.

// The last element, trailing separators ignored; "." for an empty path and
// "\" for a path that is only a root (or a volume name).
std::string pathBaseName(std::string_view path);

// The path without its last element, cleaned; "." when there is no directory
// part ("C:." after a bare drive).
std::string pathDirectory(std::string_view path);

// Slashes become backslashes, runs of separators become one, "." elements are
// dropped and ".." removes the element before it. A volume name (C:,
// \\host\share) is kept; ".." never climbs above a root, and an empty
// result is ".".
std::string cleanPath(std::string_view path);

// One backslash between, then cleaned; an empty directory yields the bare
// name. A bare drive ("C:") is joined without a backslash, so the name stays
// in that drive's current directory rather than moving to its root.
std::string joinPath(std::string_view directory, std::string_view name);

}  // namespace brimlox
