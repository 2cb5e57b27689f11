#include "core/console_interrupt_win.h"

#include <cwchar>
#include <string>
#include <string_view>

#include "base/object_wait_win.h"
#include "base/own_executable_win.h"
#include "base/system_clock.h"
#include "base/system_error_win.h"
#include "base/unique_handle_win.h"

namespace brimlox {
namespace {

// A step's failure as an exit code; never 0, which means success.
DWORD failedStep() {
    const DWORD code = ::GetLastError();
    return code == 0 ? ERROR_GEN_FAILURE : code;
}

std::optional<DWORD> parseProcessId(std::wstring_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    unsigned long long value = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    if (value == 0 || value > MAXDWORD) return std::nullopt;
    return static_cast<DWORD>(value);
}

bool namesVariable(std::wstring_view entry, std::wstring_view name) {
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with the variable set to the target, so that
// the helper finds the system's folders as the service does.
std::wstring helperEnvironment(DWORD processId) {
    std::wstring block;
    if (const UniqueEnvironmentStrings own(::GetEnvironmentStringsW()); own) {
        for (const wchar_t* entry = own.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            if (namesVariable(entry, kConsoleInterruptVariable)) continue;
            block += entry;
            block.push_back(L'\0');
        }
    }
    block += kConsoleInterruptVariable;
    block += L"=" + std::to_wstring(processId);
    block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace

std::optional<DWORD> runAsConsoleInterruptHelper() {
    wchar_t value[16];
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(kConsoleInterruptVariable, value, 16);
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    const std::optional<DWORD> target =
        length < 16 ? parseProcessId(std::wstring_view(value, length)) : std::optional<DWORD>();
    if (!target) return ERROR_INVALID_PARAMETER;

    // A process attached to a console must leave it before it can attach to
    // another; under Wine even one started without a console must call this.
    // Failing here only means there was none.
    ::FreeConsole();
    if (!::AttachConsole(*target)) return failedStep();
    // The event goes to every process on the console, this one included.
    if (!::SetConsoleCtrlHandler(nullptr, TRUE) || !::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        const DWORD failure = failedStep();
        ::FreeConsole();
        return failure;
    }
    ::FreeConsole();
    return DWORD{0};
}

Error sendConsoleInterrupt(DWORD processId, std::chrono::milliseconds bound) {
    Result<std::wstring> self = ownExecutablePath();
    if (self.failed()) return self.error();
    std::wstring commandLine = L"\"" + *self + L"\"";
    std::wstring environment = helperEnvironment(processId);

    // No console of its own (it would only have to leave it, and under Wine
    // a console costs a host process), no inherited handles, and not in the
    // core's job: the helper is the service's, not the core's.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self->c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                          &info)) {
        return Error::failure("cannot start the Ctrl+C helper: " + lastSystemError().message());
    }
    const UniqueHandle helper(info.hProcess);
    const UniqueHandle thread(info.hThread);

    const DWORD waited = waitForObjectUntil(helper.get(), systemClock(), systemClock().monotonicNow() + bound);
    if (waited != WAIT_OBJECT_0) {
        ::TerminateProcess(helper.get(), ERROR_TIMEOUT);
        return Error::failure("the Ctrl+C helper did not end within " + std::to_string(bound.count()) + " ms");
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(helper.get(), &code)) return lastSystemError();
    if (code != 0) return systemError(code);
    return {};
}

}  // namespace brimlox
