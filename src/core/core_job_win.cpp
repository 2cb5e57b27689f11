#include "core/core_job_win.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/deadline.h"
#include "base/system_clock.h"
#include "base/object_wait_win.h"
#include "base/process_image_win.h"
#include "base/system_error_win.h"
#include "base/text.h"
#include "core/console_interrupt_win.h"
#include "core/win_path.h"

namespace brimlox {
namespace {

// How long the Ctrl+C helper may take; it usually needs well under 100 ms.
constexpr std::chrono::milliseconds kInterruptHelperBound{3000};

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
    WindowsCoreProcess(std::shared_ptr<const UniqueHandle> process, DWORD id, CoreJob job)
        : process_(std::move(process)), job_(std::move(job)), id_(id) {}
    WindowsCoreProcess(const WindowsCoreProcess&) = delete;
    WindowsCoreProcess& operator=(const WindowsCoreProcess&) = delete;

    std::int64_t id() const override { return id_; }

    Error terminate() override {
        constexpr UINT kForcedExitCode = 1;
        const BOOL ended = job_.job ? ::TerminateJobObject(job_.job.get(), kForcedExitCode)
                                    : ::TerminateProcess(process_->get(), kForcedExitCode);
        return ended ? Error{} : lastSystemError();
    }

    // The interpreter's console is the core's: every process on it gets the
    // Ctrl+C. The process handle held here keeps the identifier from being
    // reused meanwhile.
    Error interrupt() override { return sendConsoleInterrupt(id_, kInterruptHelperBound); }

    Result<std::uint32_t> waitForExit() override {
        if (::WaitForSingleObject(process_->get(), INFINITE) != WAIT_OBJECT_0) return lastSystemError();
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_->get(), &code)) return lastSystemError();
        return std::uint32_t{code};
    }

    bool tellExit(ExitHandOff handOff) override {
        return job_.watched && job_.watch->tellExit(job_.watched, std::move(handOff));
    }

    bool waitForAllEnded(std::chrono::milliseconds timeout) override {
        const MonotonicTime deadline = deadlineAfter(systemClock().monotonicNow(), timeout);
        if (!job_.job) return waitForObjectUntil(process_->get(), systemClock(), deadline) == WAIT_OBJECT_0;
        // The watch marks the job emptied when the port says so; a job that
        // is empty already is seen by its count.
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (::QueryInformationJobObject(job_.job.get(), JobObjectBasicAccountingInformation, &accounting,
                                        sizeof accounting, nullptr) &&
            accounting.ActiveProcesses == 0) {
            return true;
        }
        const HANDLE emptiedOrStopped[] = {job_.watched->emptied.get(), job_.watch->stopped()};
        const DWORD first = waitForAnyUntil(emptiedOrStopped, systemClock(), deadline);
        if (first == WAIT_OBJECT_0) return true;
        if (first != WAIT_OBJECT_0 + 1) return false;
        // The watch has stopped, so the port tells no more: the interpreter's
        // end is what can still be waited for.
        return waitForObjectUntil(process_->get(), systemClock(), deadline) == WAIT_OBJECT_0;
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
        if (::WaitForSingleObject(process_->get(), 0) == WAIT_OBJECT_0) return std::string();
        return imageNameOf(id_) + " (PID " + std::to_string(id_) + ")";
    }

private:
    const std::shared_ptr<const UniqueHandle> process_;  // shared with the job's watch
    CoreJob job_;                                        // empty when the process could not be put into a job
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

Result<CoreJob> placeInJob(const std::shared_ptr<const UniqueHandle>& process, DWORD processId, CoreLifetime lifetime,
                           JobExitWatch& watch) {
    CoreJob job;
    job.job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job.job) return lastSystemError();
    if (lifetime == CoreLifetime::EndsWithStarter) {
        if (const Error limited = killOnClose(job.job.get()); limited.failed()) return limited;
    }
    Result<std::shared_ptr<WatchedJob>> watched = watch.watch(job.job.get(), process, processId);
    if (watched.failed()) return watched.error();
    job.watch = &watch;
    job.watched = std::move(*watched);
    if (!::AssignProcessToJobObject(job.job.get(), process->get())) return lastSystemError();
    return job;
}

std::unique_ptr<CoreProcessHandle> holdCoreProcess(std::shared_ptr<const UniqueHandle> process, DWORD processId,
                                                   CoreJob job) {
    return std::make_unique<WindowsCoreProcess>(std::move(process), processId, std::move(job));
}

}  // namespace brimlox
