#include "core/core_job_win.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/process_image_win.h"
#include "base/system_error_win.h"
#include "base/text.h"
#include "core/console_interrupt_win.h"
#include "core/win_path.h"

namespace brimlox {
namespace {

// How long the Ctrl+C helper may take; it usually needs well under 100 ms.
constexpr std::chrono::milliseconds kInterruptHelperBound{3000};

// The key under which the job reports on its completion port.
constexpr ULONG_PTR kJobKey = 1;

// A wait of at most `timeout` as the system takes it; kNoTimeLimit is INFINITE.
DWORD systemTimeout(std::chrono::milliseconds timeout) {
    if (timeout == kNoTimeLimit) return INFINITE;
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1));
}

// The most processes a message names; a job holding more is counted.
constexpr DWORD kMostNamedProcesses = 16;

// A process's full image path; empty when it cannot be read.
std::wstring imagePathOf(DWORD id) {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) return std::wstring();
    Result<std::wstring> path = processImagePath(process.get());
    return path.ok() ? std::move(*path) : std::wstring();
}

// Whether the process is the system's console host (conhost.exe of the
// system folder).
bool isConsoleHost(DWORD id) {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    return process && runsSystemProgram(process.get(), L"conhost.exe");
}

// A process's image name, without its folder; "?" when it cannot be read.
std::string imageNameOf(DWORD id) {
    const std::wstring path = imagePathOf(id);
    if (path.empty()) return "?";
    return pathBaseName(fromWide(path));
}

// The identifiers of a job's processes, at most kMostNamedProcesses of them,
// and how many it holds in all.
struct JobProcesses {
    std::vector<DWORD> ids;
    DWORD total = 0;
};

JobProcesses jobProcesses(HANDLE job) {
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[kMostNamedProcesses - 1];
    } buffer{};
    buffer.list.NumberOfAssignedProcesses = kMostNamedProcesses;
    JobProcesses processes;
    // A list too long for the buffer still fills it, and says how long it is.
    if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &buffer, sizeof buffer, nullptr) &&
        ::GetLastError() != ERROR_MORE_DATA) {
        return processes;
    }
    for (DWORD i = 0; i < buffer.list.NumberOfProcessIdsInList; ++i)
        processes.ids.push_back(static_cast<DWORD>(buffer.list.ProcessIdList[i]));
    processes.total = std::max<DWORD>(buffer.list.NumberOfAssignedProcesses, buffer.list.NumberOfProcessIdsInList);
    return processes;
}

// The processes of a job, as a message names them.
std::string describeJobProcesses(HANDLE job) {
    const JobProcesses processes = jobProcesses(job);
    std::string text;
    for (const DWORD id : processes.ids) {
        if (!text.empty()) text += ", ";
        text += imageNameOf(id) + " (PID " + std::to_string(id) + ")";
    }
    if (processes.total > processes.ids.size())
        text += " and " + std::to_string(processes.total - processes.ids.size()) + " more";
    return text;
}

// The interpreter and what it runs, held in one job object, so a forced
// termination ends the core and its children along with the interpreter,
// and a stop can tell when the last of them has ended. Whether closing the
// job ends them too is the launch's CoreLifetime.
class WindowsCoreProcess final : public CoreProcessHandle {
public:
    WindowsCoreProcess(LaunchedProcess launched, CoreJob job)
        : process_(std::move(launched.process)), job_(std::move(job)), id_(launched.id) {}

    std::int64_t id() const override { return id_; }

    Error terminate() override {
        constexpr UINT kForcedExitCode = 1;
        const BOOL ended = job_.job ? ::TerminateJobObject(job_.job.get(), kForcedExitCode)
                                    : ::TerminateProcess(process_.get(), kForcedExitCode);
        return ended ? Error{} : lastSystemError();
    }

    // The interpreter's console is the core's: every process on it gets the
    // Ctrl+C. The process handle held here keeps the identifier from being
    // reused meanwhile.
    Error interrupt() override { return sendConsoleInterrupt(id_, kInterruptHelperBound); }

    Result<std::uint32_t> waitForExit() override {
        if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return lastSystemError();
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return lastSystemError();
        return std::uint32_t{code};
    }

    bool waitForAllEnded(std::chrono::milliseconds timeout) override {
        if (!job_.job) return ::WaitForSingleObject(process_.get(), systemTimeout(timeout)) == WAIT_OBJECT_0;
        const ULONGLONG start = ::GetTickCount64();
        for (;;) {
            // The port says nothing about a job that was empty already, so
            // the count comes first.
            JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
            if (::QueryInformationJobObject(job_.job.get(), JobObjectBasicAccountingInformation, &accounting,
                                            sizeof accounting, nullptr) &&
                accounting.ActiveProcesses == 0) {
                return true;
            }
            DWORD wait = INFINITE;
            if (timeout != kNoTimeLimit) {
                const auto elapsed = static_cast<std::chrono::milliseconds::rep>(::GetTickCount64() - start);
                if (elapsed >= timeout.count()) return false;
                wait = systemTimeout(timeout - std::chrono::milliseconds(elapsed));
            }
            DWORD message = 0;
            ULONG_PTR key = 0;
            LPOVERLAPPED detail = nullptr;
            if (::GetQueuedCompletionStatus(job_.port.get(), &message, &key, &detail, wait)) {
                if (key == kJobKey && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return true;
            } else if (detail == nullptr && ::GetLastError() != WAIT_TIMEOUT) {
                // The port itself failed: the interpreter's end is what can
                // still be waited for.
                return ::WaitForSingleObject(process_.get(), wait) == WAIT_OBJECT_0;
            }
        }
    }

    // Counted from the job's list of processes rather than its count of
    // active ones: under Wine that count still holds the interpreter for a
    // while after its end. The console's host is no leftover: the system
    // starts it for the core's console (under Wine inside the job), and it
    // ends by itself once the console's last process has gone.
    int endLeftovers() override {
        if (!job_.job) return 0;  // without a job, nothing it started can be found
        const JobProcesses processes = jobProcesses(job_.job.get());
        const auto others = static_cast<DWORD>(std::count_if(
            processes.ids.begin(), processes.ids.end(), [this](DWORD id) { return id != id_ && !isConsoleHost(id); }));
        const DWORD left = others + (processes.total - static_cast<DWORD>(processes.ids.size()));
        if (left == 0) return 0;
        constexpr UINT kForcedExitCode = 1;
        ::TerminateJobObject(job_.job.get(), kForcedExitCode);
        return static_cast<int>(left);
    }

    std::string stillRunning() override {
        if (job_.job) return describeJobProcesses(job_.job.get());
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return std::string();
        return imageNameOf(id_) + " (PID " + std::to_string(id_) + ")";
    }

private:
    UniqueHandle process_;
    CoreJob job_;  // empty when the process could not be put into a job
    const DWORD id_;
};

// Makes the job end its processes when its last handle closes.
Error killOnClose(HANDLE job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return lastSystemError();
    return {};
}

}  // namespace

Result<CoreJob> placeInJob(HANDLE process, CoreLifetime lifetime) {
    CoreJob job;
    job.job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job.job) return lastSystemError();
    job.port.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!job.port) return lastSystemError();
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = reinterpret_cast<PVOID>(kJobKey);
    association.CompletionPort = job.port.get();
    if (!::SetInformationJobObject(job.job.get(), JobObjectAssociateCompletionPortInformation, &association,
                                   sizeof association)) {
        return lastSystemError();
    }
    if (lifetime == CoreLifetime::EndsWithStarter) {
        if (const Error limited = killOnClose(job.job.get()); limited.failed()) return limited;
    }
    if (!::AssignProcessToJobObject(job.job.get(), process)) return lastSystemError();
    return job;
}

std::unique_ptr<CoreProcessHandle> holdCoreProcess(LaunchedProcess launched, CoreJob job) {
    return std::make_unique<WindowsCoreProcess>(std::move(launched), std::move(job));
}

}  // namespace brimlox
