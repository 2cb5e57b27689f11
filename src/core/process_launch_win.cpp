#include "core/process_launch_win.h"

#include "base/process_image_win.h"
#include "base/system_error_win.h"

namespace brimlox {

Result<std::wstring> systemProgramPath(std::string_view fileName) { return systemProgramPath(toWide(fileName)); }

Result<UniqueFileHandle> openNullInput() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueFileHandle device(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device) return lastSystemError();
    return device;
}

// "A=1" and "B=2" become A=1, NUL, B=2, NUL, NUL; the reader takes the empty entry as the end.
std::wstring environmentBlock(const std::vector<std::string>& environment) {
    std::wstring block;
    for (const std::string& entry : environment) {
        block += toWide(entry);
        block.push_back(L'\0');
    }
    // An empty block still needs its two terminating NULs.
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

Result<LaunchedProcess> createProcessWithStandardHandles(const std::wstring& application, std::wstring commandLine,
                                                         const std::wstring* environment,
                                                         const std::wstring& workingDirectory,
                                                         const ChildStandardHandles& handles, DWORD creationFlags) {
    std::vector<HANDLE> inherited{handles.input, handles.output};
    if (handles.error != handles.output) inherited.push_back(handles.error);

    // The first call is expected to fail; it only reports how many bytes the list needs.
    SIZE_T attributeSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<char> attributeStorage(attributeSize);
    auto* storage = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
    if (!::InitializeProcThreadAttributeList(storage, 1, 0, &attributeSize)) return lastSystemError();
    const InitializedAttributeList attributes(storage);
    // The list keeps a pointer to `inherited` rather than a copy, so that vector must live until
    // CreateProcessW has returned.
    if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        return lastSystemError();
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles.input;
    startup.StartupInfo.hStdOutput = handles.output;
    startup.StartupInfo.hStdError = handles.error;
    startup.lpAttributeList = attributes.get();

    DWORD flags = creationFlags | EXTENDED_STARTUPINFO_PRESENT;
    void* environmentBlockPointer = nullptr;
    if (environment != nullptr) {
        // Without this flag the system would read the wide block as ANSI text.
        flags |= CREATE_UNICODE_ENVIRONMENT;
        environmentBlockPointer = const_cast<wchar_t*>(environment->c_str());
    }
    PROCESS_INFORMATION info{};
    // Inheritance must be TRUE for the handle list to work. The command line is taken by value
    // because CreateProcessW may write into its buffer.
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                          environmentBlockPointer, workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                          &startup.StartupInfo, &info)) {
        return lastSystemError();
    }
    return LaunchedProcess{UniqueHandle(info.hProcess), UniqueHandle(info.hThread), info.dwProcessId};
}

}  // namespace brimlox
