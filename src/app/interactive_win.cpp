#include "app/interactive_win.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/entry.h"
#include "base/process_image_win.h"
#include "base/system_error_win.h"
#include "base/text.h"
#include "base/unique_handle_win.h"

namespace brimlox {

namespace {

Result<UniqueSid> ntAuthorityGroup(DWORD relativeId) {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    UniqueSid sid;
    if (!::AllocateAndInitializeSid(&ntAuthority, 1, relativeId, 0, 0, 0, 0, 0, 0, 0, sid.put()))
        return lastSystemError();
    return sid;
}

// The token's TOKEN_GROUPS in storage aligned for its pointers.
Result<std::vector<std::uint64_t>> tokenGroups(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    // The call above passes no buffer and is expected to fail; it only reports the size needed, so
    // a size still at zero marks a real error.
    if (size == 0) return lastSystemError();
    // Rounds up to whole 8-byte elements: 100 bytes take 13 elements, or 104 bytes.
    std::vector<std::uint64_t> storage((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!::GetTokenInformation(token, TokenGroups, storage.data(), size, &size)) return lastSystemError();
    return storage;
}

// The identifier of this process's parent, as the system recorded it at
// this process's creation.
std::optional<DWORD> parentProcessId() {
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL found = ::Process32FirstW(snapshot.get(), &entry); found;
         found = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    }
    return std::nullopt;
}

std::optional<ULONGLONG> creationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

bool startedByServiceManager() {
    const std::optional<DWORD> parentId = parentProcessId();
    if (!parentId) return false;
    UniqueHandle parent(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parentId));
    if (!parent) return false;
    // A parent that has ended may have left its identifier to a process made
    // later; the service manager runs from before any service it starts.
    const std::optional<ULONGLONG> parentCreated = creationTime(parent.get());
    const std::optional<ULONGLONG> selfCreated = creationTime(::GetCurrentProcess());
    if (!parentCreated || !selfCreated || *parentCreated > *selfCreated) return false;
    return runsSystemProgram(parent.get(), L"services.exe");
}

Result<bool> runningInteractively() {
    Result<UniqueSid> interactive = ntAuthorityGroup(SECURITY_INTERACTIVE_RID);
    if (interactive.failed()) return interactive.error();
    Result<UniqueSid> service = ntAuthorityGroup(SECURITY_SERVICE_RID);
    if (service.failed()) return service.error();

    UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return lastSystemError();
    Result<std::vector<std::uint64_t>> storage = tokenGroups(token.get());
    if (storage.failed()) return storage.error();

    // Points into storage, which must therefore outlive the loop.
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(storage->data());
    std::vector<TokenGroup> kinds;
    kinds.reserve(groups->GroupCount);
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        PSID sid = groups->Groups[i].Sid;
        if (::EqualSid(sid, interactive->get()))
            kinds.push_back(TokenGroup::Interactive);
        else if (::EqualSid(sid, service->get()))
            kinds.push_back(TokenGroup::Service);
        else
            kinds.push_back(TokenGroup::Other);
    }
    return interactiveFromGroups(kinds);
}

}  // namespace brimlox
