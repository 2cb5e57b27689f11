#pragma once

// File helpers shared by the Windows tests and benchmarks: where the build's
// files are as Windows sees them, a scratch folder, whole-file reads and writes.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"
#include "base/write_all_win.h"

namespace brimlox::testsupport {

// A path the build names (on Linux a host path such as /work/...) as Wine's
// Windows side sees it: the host's root is drive Z:. A Windows path comes back
// with backslashes only.
inline std::string windowsPathOfBuildFile(std::string path) {
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    if (!path.empty() && path.front() == '\\' && (path.size() < 2 || path[1] != '\\')) path = "Z:" + path;
    return path;
}

// The user's temporary folder, without a trailing backslash.
inline std::wstring temporaryDirectoryW() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring directory(buffer, length);
    while (!directory.empty() && directory.back() == L'\\') directory.pop_back();
    return directory;
}

inline std::string temporaryDirectory() { return fromWide(temporaryDirectoryW()); }

inline bool writeWholeFile(const std::wstring& path, std::string_view bytes) {
    UniqueFileHandle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && writeAll(file.get(), bytes).ok();
}

inline bool writeWholeFile(const std::string& path, std::string_view bytes) {
    return writeWholeFile(toWide(path), bytes);
}

inline std::optional<std::string> readWholeFile(const std::wstring& path) {
    UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    std::string contents;
    char chunk[65536];
    DWORD got = 0;
    while (::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) contents.append(chunk, got);
    return contents;
}

}  // namespace brimlox::testsupport
