#pragma once

// Under Wine a file's or folder's access list follows its Unix mode: the
// "other" bits become Everyone's entry. These helpers change that mode with
// the host's own chmod, so a test can give Everyone write access as an
// ordinary Unix user would.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"

namespace brimlox::testsupport {

// The host path of a Windows path, from Wine's own export; nothing outside Wine.
inline std::optional<std::string> wineUnixPath(const std::string& windowsPath) {
    using Convert = char*(CDECL*)(LPCWSTR);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) return std::nullopt;
    char* const unixPath = convert(toWide(windowsPath).c_str());
    if (unixPath == nullptr) return std::nullopt;
    std::string path(unixPath);
    ::HeapFree(::GetProcessHeap(), 0, unixPath);
    return path;
}

// The object's owner and access list as the system writes them, or empty.
inline std::string descriptorText(const std::string& path) {
    UniqueFileHandle object(::CreateFileW(toWide(path).c_str(), READ_CONTROL,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!object) return {};
    UniqueLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (::GetSecurityInfo(object.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, nullptr, nullptr, descriptor.put()) != ERROR_SUCCESS) {
        return {};
    }
    UniqueLocalMemory<wchar_t*> text;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.get(), SDDL_REVISION_1,
                                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                                text.put(), nullptr)) {
        return {};
    }
    return fromWide(text.get());
}

// Runs the host's chmod with `mode` ("o+w") on the path, and waits until Wine
// shows a changed descriptor: a host program's end cannot be waited for from
// the Windows side. Whether the descriptor changed within 10 seconds.
inline bool changeUnixMode(const std::string& windowsPath, const std::string& mode) {
    const std::optional<std::string> unixPath = wineUnixPath(windowsPath);
    if (!unixPath) return false;
    const std::string before = descriptorText(windowsPath);
    std::wstring commandLine = L"chmod " + toWide(mode) + L" \"" + toWide(*unixPath) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(L"Z:\\bin\\chmod", commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &started)) {
        return false;
    }
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (descriptorText(windowsPath) != before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace brimlox::testsupport
