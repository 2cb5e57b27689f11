#include "base/process_image_win.h"

#include "base/system_error_win.h"

namespace brimlox {

namespace {

// The longest path the system has; a process's image path is never longer.
constexpr DWORD kLongestPath = 32768;

}  // namespace

Result<std::wstring> processImagePath(HANDLE process) {
    std::wstring path(kLongestPath, L'\0');
    DWORD length = kLongestPath;
    if (!::QueryFullProcessImageNameW(process, 0, path.data(), &length)) return lastSystemError();
    path.resize(length);
    return path;
}

Result<std::wstring> systemProgramPath(std::wstring_view fileName) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // The length with its terminating NUL when the buffer is too small,
        // the length without it when the path fitted.
        const UINT length = ::GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
        if (length == 0) return lastSystemError();
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length);
    }
    if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
    path += fileName;
    return path;
}

bool runsSystemProgram(HANDLE process, std::wstring_view fileName) {
    const Result<std::wstring> image = processImagePath(process);
    if (image.failed()) return false;
    const Result<std::wstring> program = systemProgramPath(fileName);
    if (program.failed()) return false;
    return ::CompareStringOrdinal(image->c_str(), static_cast<int>(image->size()), program->c_str(),
                                  static_cast<int>(program->size()), TRUE) == CSTR_EQUAL;
}

}  // namespace brimlox
