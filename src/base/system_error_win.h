#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace brimlox {

// The system's message text for an error code: US English where the system
// has it, otherwise its default language, trailing line ends removed;
// "winapi error #N" where it has none.
std::string systemMessage(DWORD code);

// An Error carrying the system's text and code.
Error systemError(DWORD code);
// The same for GetLastError(), read first thing.
Error lastSystemError();

// UTF-8 <-> UTF-16 on the Windows side (wchar_t is 16 bits there).
std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view wide);

}  // namespace brimlox
