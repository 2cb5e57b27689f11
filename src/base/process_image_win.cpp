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

bool runsSystemProgram(HANDLE process, std::wstring_view fileName) {
    const Result<std::wstring> image = processImagePath(process);
    if (image.failed()) return false;
    wchar_t directory[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    std::wstring program(directory, length);
    program += L'\\';
    program += fileName;
    return ::CompareStringOrdinal(image->c_str(), static_cast<int>(image->size()), program.c_str(),
                                  static_cast<int>(program.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace brimlox
