#pragma once

#include <windows.h>

#include "base/unique_any.h"

namespace brimlox {

// Releases a value with `Close` and keeps the thread's last error, so a
// failure code read after a handle went out of scope is still the one of the
// call that failed. Null is the empty value.
template <typename T, auto Close>
struct NullIsEmptyTraits {
    using Value = T;
    static constexpr T empty() noexcept { return nullptr; }
    static bool isValid(T value) noexcept { return value != nullptr; }
    static void close(T value) noexcept {
        const DWORD lastError = ::GetLastError();
        Close(value);
        ::SetLastError(lastError);
    }
};

// Files and pipe instances from CreateFileW / CreateNamedPipeW, whose empty
// value is INVALID_HANDLE_VALUE; a null handle is not valid either.
struct FileHandleTraits {
    using Value = HANDLE;
    static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool isValid(HANDLE value) noexcept { return value != INVALID_HANDLE_VALUE && value != nullptr; }
    static void close(HANDLE value) noexcept { NullIsEmptyTraits<HANDLE, ::CloseHandle>::close(value); }
};

// Processes, threads, events, jobs, tokens.
using UniqueHandle = UniqueAny<NullIsEmptyTraits<HANDLE, ::CloseHandle>>;
using UniqueFileHandle = UniqueAny<FileHandleTraits>;
using UniqueServiceHandle = UniqueAny<NullIsEmptyTraits<SC_HANDLE, ::CloseServiceHandle>>;
using UniqueKey = UniqueAny<NullIsEmptyTraits<HKEY, ::RegCloseKey>>;
using UniqueEventSource = UniqueAny<NullIsEmptyTraits<HANDLE, ::DeregisterEventSource>>;
using UniqueSid = UniqueAny<NullIsEmptyTraits<PSID, ::FreeSid>>;

// Memory the system allocated for the caller with LocalAlloc: the text of
// FormatMessageW, the array of CommandLineToArgvW.
template <typename T>
using UniqueLocalMemory = UniqueAny<NullIsEmptyTraits<T, ::LocalFree>>;

// The block GetEnvironmentStringsW returns.
using UniqueEnvironmentStrings = UniqueAny<NullIsEmptyTraits<wchar_t*, ::FreeEnvironmentStringsW>>;

// An attribute list set up by InitializeProcThreadAttributeList in storage
// the caller keeps: the owner undoes the set-up, not the allocation.
using InitializedAttributeList =
    UniqueAny<NullIsEmptyTraits<LPPROC_THREAD_ATTRIBUTE_LIST, ::DeleteProcThreadAttributeList>>;

}  // namespace brimlox
