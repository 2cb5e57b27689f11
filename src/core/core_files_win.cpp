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
    if (::GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return FileStatus::Exists;
    return fileStatusForError(::GetLastError());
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

}  // namespace brimlox
