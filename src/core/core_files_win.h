#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/core_platform.h"

namespace brimlox {

// How a failed file status query reads: missing when the error says the path
// cannot exist (not found; a name no file can have, such as one holding <, >
// or |; a drive or share that is not there), unknown otherwise.
FileStatus fileStatusForError(DWORD error);

FileStatus queryFileStatus(const std::string& path);
// GetFullPathNameW, then GetLongPathNameW where the path exists.
Result<std::string> queryFullPath(const std::string& path);
// GetFinalPathNameByHandleW of the file opened for its attributes only, in
// the ordinary form ("C:\\...", "\\\\host\\share\\...").
Result<std::string> queryResolvedPath(const std::string& fullPath);
// Whether the drive of a full path ("C:\\...") is a network drive.
bool isOnNetworkDrive(const std::string& fullPath);
std::string systemWindowsFolder();
// Two names compared as the file system compares them, without regard to case.
bool sameFileName(std::string_view a, std::string_view b);
Result<std::string> readFileBytes(const std::string& path);
// Creates the file, which must not exist yet, with these bytes; a write cut
// short leaves nothing behind.
Error writeNewFile(const std::string& path, std::string_view bytes);
// Renames `from` to `to` unless a file of that name exists.
Error moveWithoutReplacing(const std::string& from, const std::string& to);
Error deleteFile(const std::string& path);
// Whether the machine itself (not the emulation a process may run under) is
// an arm64 one.
bool nativeMachineIsArm64();

}  // namespace brimlox
