/*
 * Two ways of looking at a process. The Linux side reads /proc through Wine's Z: drive:
 * numberedEntries lists process or thread ids, fileText reads each one's file, and the callers
 * match or sum what they find. The Windows side walks Toolhelp snapshots and asks for the working
 * set. Nothing is kept between calls, so every result is a fresh reading of processes that may
 * come and go meanwhile.
 */
#include "common/process_probes_win.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cctype>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/system_error_win.h"
#include "base/unique_handle_win.h"

namespace brimlox::bench {

using namespace std::chrono_literals;

namespace {

std::wstring lowered(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// A search of a folder's entries, from FindFirstFileW.
struct FindHandleTraits {
    using Value = HANDLE;
    // FindFirstFileW reports failure as INVALID_HANDLE_VALUE, not null, and its handle must be
    // closed with FindClose rather than CloseHandle.
    static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
    static bool isValid(HANDLE value) noexcept { return value != INVALID_HANDLE_VALUE; }
    static void close(HANDLE value) noexcept { ::FindClose(value); }
};
using UniqueFindHandle = UniqueAny<FindHandleTraits>;

// The Linux root as Wine maps it.
constexpr wchar_t kProcRoot[] = L"Z:\\proc\\";

// Reads to the end of the stream instead of asking for a size, since /proc files report a length
// of zero. A file that cannot be opened gives an empty string.
std::string fileText(const std::wstring& path) {
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The names of the entries of a folder that are all digits: processes in
// /proc, threads in /proc/<pid>/task.
std::vector<int> numberedEntries(const std::wstring& folder) {
    std::vector<int> found;
    WIN32_FIND_DATAW entry{};
    const UniqueFindHandle search(::FindFirstFileW((folder + L"*").c_str(), &entry));
    if (!search) return found;
    // FindFirstFileW has already filled in the first entry, so the test comes before the first
    // FindNextFileW.
    do {
        const std::wstring name = entry.cFileName;
        if (!name.empty() && name.find_first_not_of(L"0123456789") == std::wstring::npos)
            found.push_back(std::stoi(name));
    } while (::FindNextFileW(search.get(), &entry));
    return found;
}

// A command line or a part of one in one form, whichever form Wine shows:
// NULs between arguments as blanks, both slashes as '/', no Z: drive (the
// Linux root), and no letter case.
std::string comparable(std::string text) {
    for (char& c : text) {
        if (c == '\0') c = ' ';
        if (c == '\\') c = '/';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Runs after slashes and case are settled, so one pattern finds every spelling. Erasing two
    // characters keeps the slash: "Z:\opt\App.exe" becomes "z:/opt/app.exe", then "/opt/app.exe".
    for (std::size_t at; (at = text.find("z:/")) != std::string::npos;) text.erase(at, 2);
    return text;
}

}  // namespace

std::optional<int> linuxProcessWith(const std::vector<std::string>& parts) {
    std::optional<int> match;
    for (int pid : numberedEntries(kProcRoot)) {
        const std::string commandLine = comparable(fileText(kProcRoot + std::to_wstring(pid) + L"\\cmdline"));
        // Kernel threads have no command line, and a process may have ended since the listing.
        if (commandLine.empty()) continue;
        bool all = true;
        // A plain substring test: the order of the parts does not matter, and "debug" also matches
        // inside "debugger".
        for (const std::string& part : parts) all = all && commandLine.find(comparable(part)) != std::string::npos;
        if (!all) continue;
        if (match) return std::nullopt;  // not one process
        match = pid;
    }
    return match;
}

std::optional<long long> voluntaryWakeUps(int linuxPid) {
    const std::wstring tasks = kProcRoot + std::to_wstring(linuxPid) + L"\\task\\";
    const std::vector<int> threads = numberedEntries(tasks);
    if (threads.empty()) return std::nullopt;
    long long total = 0;
    for (int thread : threads) {
        std::istringstream status(fileText(tasks + std::to_wstring(thread) + L"\\status"));
        for (std::string line; std::getline(status, line);) {
            constexpr std::string_view kField = "voluntary_ctxt_switches:";
            // Matching at the line's start keeps out "nonvoluntary_ctxt_switches:", which contains
            // the same words. A thread that ended since the listing adds nothing, so a later total
            // can be lower than an earlier one.
            if (line.starts_with(kField)) total += std::stoll(line.substr(kField.size()));
        }
    }
    return total;
}

std::vector<DWORD> processesNamed(const std::string& image) {
    std::vector<DWORD> found;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return found;
    const std::wstring wanted = lowered(toWide(image));
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (lowered(entry.szExeFile) == wanted) found.push_back(entry.th32ProcessID);
    return found;
}

int threadsOf(DWORD processId) {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop. Failure gives -1, apart from a count of 0.
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == processId) ++count;
    return count;
}

double workingSetKiB(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(process, &counters, sizeof counters)) return -1;
    return static_cast<double>(counters.WorkingSetSize) / 1024.0;
}

double keptPerThreadKiB() {
    constexpr int kThreads = 200;
    // Manual-reset, so one SetEvent releases all 200 threads; an auto-reset event would free one
    // and leave the joins waiting forever.
    UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const double before = workingSetKiB(::GetCurrentProcess());
    std::vector<std::thread> waiting;
    for (int i = 0; i < kThreads; ++i)
        waiting.emplace_back([event = release.get()] { ::WaitForSingleObject(event, INFINITE); });
    // Gives the threads time to be running at once, as the per-thread figure needs a peak of
    // kThreads.
    std::this_thread::sleep_for(300ms);
    ::SetEvent(release.get());
    for (std::thread& thread : waiting) thread.join();
    std::this_thread::sleep_for(300ms);
    // A working set 3,200 KiB larger after the joins gives 3200 / 200 = 16 KiB a thread.
    return (workingSetKiB(::GetCurrentProcess()) - before) / kThreads;
}

}  // namespace brimlox::bench
