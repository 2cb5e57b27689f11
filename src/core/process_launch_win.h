#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_handle_win.h"

namespace brimlox {

// The three standard handles a child receives; they are the only handles it
// inherits. Each must be inheritable. Output and error may be the same handle.
struct ChildStandardHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

struct LaunchedProcess {
    UniqueHandle process;
    UniqueHandle thread;
    DWORD id = 0;
};

// systemProgramPath (base/process_image_win.h) for a name in UTF-8.
Result<std::wstring> systemProgramPath(std::string_view fileName);

// The null device, opened for reading and inheritable, for a child's input.
Result<UniqueFileHandle> openNullInput();

// A Unicode environment block: each entry NUL-terminated, one more NUL last.
std::wstring environmentBlock(const std::vector<std::string>& environment);

// CreateProcessW with an explicit inherit list, so that a launch never hands
// the child a handle that another thread happens to hold inheritable.
// `environment` null means this process's own; `workingDirectory` empty means
// this process's own.
Result<LaunchedProcess> createProcessWithStandardHandles(const std::wstring& application, std::wstring commandLine,
                                                         const std::wstring* environment,
                                                         const std::wstring& workingDirectory,
                                                         const ChildStandardHandles& handles, DWORD creationFlags);

}  // namespace brimlox
