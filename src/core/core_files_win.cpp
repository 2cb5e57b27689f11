#include "core/core_files_win.h"

#include <algorithm>

#include "base/system_error_win.h"
#include "base/text.h"
#include "base/unique_handle_win.h"
#include "base/write_all_win.h"

namespace brimlox {
namespace {

// Marks a file this process created, through its handle, to go when the
// handle closes: nothing of a write cut short is left, and what goes is the
// file we wrote, whatever has happened to its name meanwhile.
void deleteOnClose(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    (void)::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

FileStatus fileStatusForError(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NET_NAME: return FileStatus::Missing;
    default: return FileStatus::Unknown;
    }
}

FileStatus queryFileStatus(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fileStatusForError(::GetLastError());
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileStatus::Folder : FileStatus::Exists;
}

namespace {

// Calls a function that fills a buffer of UTF-16 units and returns the units
// written, or the size it needs when the buffer is too small, or 0 on failure.
template <typename Fill>
Result<std::wstring> filledText(Fill fill) {
    std::wstring text(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD units = fill(text.data(), static_cast<DWORD>(text.size()));
        if (units == 0) return lastSystemError();
        if (units < text.size()) {
            text.resize(units);
            return text;
        }
        text.assign(units, L'\0');
    }
    return Error::failure("the path kept growing while it was read");
}

}  // namespace

Result<std::string> queryFullPath(const std::string& path) {
    const std::wstring wide = toWide(path);
    Result<std::wstring> full = filledText(
        [&](wchar_t* buffer, DWORD size) { return ::GetFullPathNameW(wide.c_str(), size, buffer, nullptr); });
    if (full.failed()) return full.error();
    // Short names (PROGRA~1) of the elements that exist are written long, so
    // that the checks compare the names the files have. Where the file does
    // not exist the full path stands as it is.
    Result<std::wstring> longForm =
        filledText([&](wchar_t* buffer, DWORD size) { return ::GetLongPathNameW(full->c_str(), buffer, size); });
    return fromWide(longForm.ok() ? *longForm : *full);
}

Result<std::string> queryResolvedPath(const std::string& fullPath) {
    // No access beyond the attributes is asked for, so that the file's own
    // list does not decide whether it can be followed; a folder needs the
    // backup flag to be opened at all.
    const UniqueFileHandle file(::CreateFileW(toWide(fullPath).c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return lastSystemError();
    Result<std::wstring> resolved = filledText([&](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(file.get(), buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    if (resolved.failed()) return resolved.error();
    constexpr std::wstring_view kShare = L"\\\\?\\UNC\\";
    constexpr std::wstring_view kLocal = L"\\\\?\\";
    std::wstring& path = *resolved;
    if (path.starts_with(kShare)) return fromWide(L"\\\\" + path.substr(kShare.size()));
    if (path.starts_with(kLocal)) return fromWide(std::wstring_view(path).substr(kLocal.size()));
    return fromWide(path);
}

bool isOnNetworkDrive(const std::string& fullPath) {
    if (fullPath.size() < 3) return false;
    const std::wstring root = toWide(fullPath.substr(0, 3));
    return ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
}

std::string systemWindowsFolder() {
    // The system's own Windows folder, not the per-user one that
    // GetWindowsDirectoryW gives under a terminal server.
    Result<std::wstring> folder =
        filledText([](wchar_t* buffer, DWORD size) { return ::GetSystemWindowsDirectoryW(buffer, size); });
    return folder.ok() ? fromWide(*folder) : std::string("C:\\Windows");
}

bool sameFileName(std::string_view a, std::string_view b) {
    const std::wstring wideA = toWide(a);
    const std::wstring wideB = toWide(b);
    // The ordinal comparison without case uses the system's own table of
    // upper-case letters, as the file system does; a locale's rules would not.
    return ::CompareStringOrdinal(wideA.c_str(), static_cast<int>(wideA.size()), wideB.c_str(),
                                  static_cast<int>(wideB.size()), TRUE) == CSTR_EQUAL;
}

Result<std::string> readFileBytes(const std::string& path) {
    UniqueFileHandle file(::CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return lastSystemError();
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    for (;;) {
        if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) return lastSystemError();
        if (got == 0) return bytes;
        bytes.append(chunk, got);
    }
}

Error writeNewFile(const std::string& path, std::string_view bytes) {
    // CREATE_NEW: an existing file, or a link planted under the name, is left
    // alone. DELETE access lets a failed write remove the file it created.
    UniqueFileHandle file(::CreateFileW(toWide(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return lastSystemError();
    const Error written = writeAll(file.get(), bytes);
    if (written.failed()) deleteOnClose(file.get());
    return written;
}

Error moveWithoutReplacing(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing file of the new name
    // stays, and without MOVEFILE_COPY_ALLOWED the move is a rename that
    // either happens whole or not at all.
    if (!::MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), 0)) return lastSystemError();
    return {};
}

Error deleteFile(const std::string& path) {
    if (!::DeleteFileW(toWide(path).c_str())) return lastSystemError();
    return {};
}

bool nativeMachineIsArm64() {
    // IsWow64Process2 came with Windows 10 1709; a system without it has no
    // arm64 edition that runs x64 programs.
    using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return false;
    const auto query =
        reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "IsWow64Process2")));
    USHORT processMachine = 0, nativeMachine = 0;
    if (query == nullptr || !query(::GetCurrentProcess(), &processMachine, &nativeMachine)) return false;
    return nativeMachine == IMAGE_FILE_MACHINE_ARM64;
}

}  // namespace brimlox
