/*
 * Walks toolhelp snapshots to find processes and count threads, and asks psapi for working sets.
 * Every call reads afresh and keeps nothing for the next. The snapshot and memory readers report
 * failure as an empty list or -1, and the per-thread estimate is the difference of two memory
 * readings.
 */
#include "common/process_probes_win.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <cwctype>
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

}  // namespace

// Both sides are lowercased, so case is ignored; an empty result means no match or a failed
// snapshot.
std::vector<DWORD> processesNamed(const std::string& image) {
    std::vector<DWORD> found;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return found;
    const std::wstring wanted = lowered(toWide(image));
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set first.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (lowered(entry.szExeFile) == wanted) found.push_back(entry.th32ProcessID);
    return found;
}

// The snapshot holds the whole system's threads, hence the owner check; -1 means no snapshot.
int threadsOf(DWORD processId) {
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
    // Manual reset, so one SetEvent releases all the threads.
    UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const double before = workingSetKiB(::GetCurrentProcess());
    std::vector<std::thread> waiting;
    for (int i = 0; i < kThreads; ++i)
        waiting.emplace_back([event = release.get()] { ::WaitForSingleObject(event, INFINITE); });
    // Gives the threads time to exist together before any is released.
    std::this_thread::sleep_for(300ms);
    ::SetEvent(release.get());
    for (std::thread& thread : waiting) thread.join();
    std::this_thread::sleep_for(300ms);
    // All threads have ended here: growth of 3200 KiB gives 16 per thread.
    return (workingSetKiB(::GetCurrentProcess()) - before) / kThreads;
}

}  // namespace brimlox::bench
