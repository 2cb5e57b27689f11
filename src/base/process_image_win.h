#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace brimlox {

// The full path of a process's executable, however long. The handle needs
// PROCESS_QUERY_LIMITED_INFORMATION.
Result<std::wstring> processImagePath(HANDLE process);

// The full path of a program of the system folder (System32), however long
// the folder's path. A system tool is never looked up through a search path:
// that would find a program of the same name planted in the service's folder,
// the current folder or a folder on PATH first, and run it with the
// service's rights.
Result<std::wstring> systemProgramPath(std::wstring_view fileName);

// Whether a process runs `fileName` from the system folder (System32): its
// image path and that one compared as the system compares names, without
// regard to case. False when either cannot be read.
bool runsSystemProgram(HANDLE process, std::wstring_view fileName);

}  // namespace brimlox
