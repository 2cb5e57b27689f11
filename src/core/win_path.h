#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// How a path names its place, as the system reads it.
enum class PathForm {
    FullDrivePath,  // "C:\dir\name": a drive letter and its root
    DriveRelative,  // "C:name": relative to that drive's current directory
    RootRelative,   // "\dir\name": the root of the current drive
    Relative,       // "name", ".\name", "..\name": the current directory
    DevicePath,     // "\\?\..." and "\\.\...": the system's own namespaces
    UncPath,        // "\\host\share\...": another machine's share
};
PathForm pathForm(std::string_view path);

// Whether the path holds a character that no file or folder name can hold:
// < > " | ? * and the control characters, or a colon other than the drive's
// (which would name a stream of a file, not a file).
bool holdsCharacterNoNameHolds(std::string_view path);

// Whether the last element ends in the extension (compared without regard to
// ASCII case), with nothing after it: no trailing separator, dot or blank.
bool endsInExtension(std::string_view path, std::string_view extension);

// The length in UTF-16 units of the path's longest element, the text between
// two separators, as written (nothing is cleaned). Costs one pass over the
// path, whatever its length.
std::size_t longestElementUnits(std::string_view path);

// The elements of a cleaned path, its volume name ("C:") first.
std::vector<std::string> pathElements(std::string_view path);

// How a path stands to another, element by element, each pair of names
// compared by `sameName` (as the file system compares them): the same path,
// one within the other (a folder that is no empty path), or neither.
enum class PathRelation { Same, Within, Apart };
PathRelation relationTo(std::string_view path, std::string_view other,
                        const std::function<bool(std::string_view, std::string_view)>& sameName);

}  // namespace brimlox
