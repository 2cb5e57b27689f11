#include "base/own_executable_win.h"

#include <windows.h>

#include "base/system_error_win.h"

namespace brimlox {

Result<std::wstring> ownExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return lastSystemError();
        // A path that fills the buffer may have been cut: try a larger one.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace brimlox
