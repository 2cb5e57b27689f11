#include "core/win_path.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/text.h"

namespace brimlox {
namespace {

constexpr char kSeparator = '\\';

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the volume name at the start of a path: "C:" for a drive,
// "\\host\share" for a UNC path (which also covers "\\?\C:" and "\\.\pipe"),
// 0 when there is none.
std::size_t volumeNameLength(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
    if (path.size() < 5 || !isSeparator(path[0]) || !isSeparator(path[1]) || isSeparator(path[2])) return 0;
    std::size_t hostEnd = 2;
    while (hostEnd < path.size() && !isSeparator(path[hostEnd])) ++hostEnd;
    if (hostEnd + 1 >= path.size() || isSeparator(path[hostEnd + 1])) return 0;
    std::size_t shareEnd = hostEnd + 1;
    while (shareEnd < path.size() && !isSeparator(path[shareEnd])) ++shareEnd;
    return shareEnd;
}

bool isUncVolume(std::string_view volume) { return volume.size() > 2; }

std::string withBackslashes(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '/') c = kSeparator;
    }
    return out;
}

std::vector<std::string_view> splitElements(std::string_view path) {
    std::vector<std::string_view> elements;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        elements.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return elements;
}

// Cleans the part of a path after its volume name. A rooted path cannot climb
// above its root, so ".." there is dropped; a relative one keeps leading "..".
std::string cleanAfterVolume(std::string_view volume, std::string_view rest) {
    std::string out = withBackslashes(volume);
    if (rest.empty()) {
        // "\\host\share" names its root already; "C:" alone means the current
        // directory on that drive, written "C:.".
        if (!isUncVolume(volume)) out.push_back('.');
        return out;
    }
    const bool rooted = isSeparator(rest.front());
    std::vector<std::string_view> kept;
    for (const std::string_view element : splitElements(rest)) {
        if (element.empty() || element == ".") continue;
        if (element == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (rooted) continue;
        }
        kept.push_back(element);
    }
    if (rooted) out.push_back(kSeparator);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i != 0) out.push_back(kSeparator);
        out += kept[i];
    }
    if (!rooted && kept.empty()) out.push_back('.');
    return out;
}

}  // namespace

std::string pathBaseName(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
    path.remove_prefix(volumeNameLength(path));
    std::size_t start = path.size();
    while (start > 0 && !isSeparator(path[start - 1])) --start;
    path.remove_prefix(start);
    // Only separators (and perhaps a volume name) were left: that is the root.
    if (path.empty()) return std::string(1, kSeparator);
    return std::string(path);
}

std::string pathDirectory(std::string_view path) {
    const std::size_t volumeLength = volumeNameLength(path);
    const std::string_view volume = path.substr(0, volumeLength);
    std::string_view rest = path.substr(volumeLength);
    std::size_t lastElementStart = rest.size();
    while (lastElementStart > 0 && !isSeparator(rest[lastElementStart - 1])) --lastElementStart;
    rest = rest.substr(0, lastElementStart);
    return cleanAfterVolume(volume, rest);
}

std::string cleanPath(std::string_view path) {
    const std::size_t volumeLength = volumeNameLength(path);
    return cleanAfterVolume(path.substr(0, volumeLength), path.substr(volumeLength));
}

PathForm pathForm(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) {
        return path.size() >= 3 && isSeparator(path[2]) ? PathForm::FullDrivePath : PathForm::DriveRelative;
    }
    if (path.empty() || !isSeparator(path[0])) return PathForm::Relative;
    if (path.size() < 2 || !isSeparator(path[1])) return PathForm::RootRelative;
    // "\\?\" and "\\.\" lead into the system's namespaces; so does "\\?"
    // or "\\." alone, which no share name can be.
    if (path.size() >= 3 && (path[2] == '?' || path[2] == '.') && (path.size() == 3 || isSeparator(path[3]))) {
        return PathForm::DevicePath;
    }
    return PathForm::UncPath;
}

bool holdsCharacterNoNameHolds(std::string_view path) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20) return true;
        if (std::string_view("<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return true;
        const bool drivesColon = i == 1 && isDriveLetter(path[0]);
        if (c == ':' && !drivesColon) return true;
    }
    return false;
}

bool endsInExtension(std::string_view path, std::string_view extension) {
    if (path.size() <= extension.size()) return false;
    const std::string_view tail = path.substr(path.size() - extension.size());
    for (std::size_t i = 0; i < extension.size(); ++i) {
        if (asciiLower(tail[i]) != asciiLower(extension[i])) return false;
    }
    // A name that is only the extension (".exe") has no name before it.
    return !isSeparator(path[path.size() - extension.size() - 1]);
}

std::size_t longestElementUnits(std::string_view path) {
    std::size_t longest = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        const std::string_view element = path.substr(start, end - start);
        // A UTF-8 byte is at most one UTF-16 unit, so only an element of more
        // bytes than the longest so far can be longer.
        if (element.size() > longest) longest = std::max(longest, utf8ToUtf16(element).size());
        start = end + 1;
    }
    return longest;
}

std::vector<std::string> pathElements(std::string_view path) {
    const std::string cleaned = cleanPath(path);
    const std::size_t volumeLength = volumeNameLength(cleaned);
    std::vector<std::string> elements;
    if (volumeLength != 0) elements.push_back(cleaned.substr(0, volumeLength));
    for (const std::string_view element : splitElements(std::string_view(cleaned).substr(volumeLength))) {
        if (!element.empty()) elements.emplace_back(element);
    }
    return elements;
}

PathRelation relationTo(std::string_view path, std::string_view other,
                        const std::function<bool(std::string_view, std::string_view)>& sameName) {
    const std::vector<std::string> pathParts = pathElements(path);
    const std::vector<std::string> otherParts = pathElements(other);
    const bool same = pathParts.size() == otherParts.size();
    if (!same && (otherParts.empty() || pathParts.size() < otherParts.size())) return PathRelation::Apart;
    for (std::size_t i = 0; i < otherParts.size(); ++i) {
        if (!sameName(pathParts[i], otherParts[i])) return PathRelation::Apart;
    }
    return same ? PathRelation::Same : PathRelation::Within;
}

std::string joinPath(std::string_view directory, std::string_view name) {
    if (directory.empty()) return name.empty() ? std::string() : cleanPath(name);
    std::string joined(directory);
    // A bare drive ("C:") means that drive's current directory; a backslash
    // after it would move the file to the drive's root instead.
    if (volumeNameLength(directory) != 2 || directory.size() != 2) joined.push_back(kSeparator);
    joined += name;
    return cleanPath(joined);
}

}  // namespace brimlox
