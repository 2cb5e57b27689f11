#pragma once

#include <windows.h>

namespace brimlox::testsupport {

// Wine's ntdll exports wine_get_version; Windows' does not. Tests use this to
// skip cases that rest on something Wine does not do.
inline bool runningUnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace brimlox::testsupport
