#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace brimlox {

// The full path of a process's executable, however long. The handle needs
// PROCESS_QUERY_LIMITED_INFORMATION.
Result<std::wstring> processImagePath(HANDLE process);

// Whether a process runs `fileName` from the system folder (System32): its
// image path and that one compared as the system compares names, without
// regard to case. False when either cannot be read.
bool runsSystemProgram(HANDLE process, std::wstring_view fileName);

}  // namespace brimlox
