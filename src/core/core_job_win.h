#pragma once

#include <windows.h>

#include <memory>
#include <utility>

#include "base/error.h"
#include "base/unique_handle_win.h"
#include "core/core_platform.h"
#include "core/job_exit_watch_win.h"

namespace brimlox {

// Whether the cores end with the process that started them. A service's
// cores do: a service that crashes, or is ended from outside, is restarted by
// the service manager knowing nothing of a core that still holds the TUN
// adapter. A core started from a console (debug mode) outlives it.
enum class CoreLifetime { OutlivesStarter, EndsWithStarter };

// The job that holds the interpreter and everything it starts, as the watch
// of every core's job (JobExitWatch) knows it. Its holder lets the watch go
// of it when it goes.
struct CoreJob {
    CoreJob() = default;
    CoreJob(CoreJob&& other) noexcept = default;
    CoreJob& operator=(CoreJob&& other) noexcept {
        releaseWatch();
        job = std::move(other.job);
        watch = other.watch;
        watched = std::move(other.watched);
        return *this;
    }
    ~CoreJob() { releaseWatch(); }

    UniqueHandle job;
    JobExitWatch* watch = nullptr;  // outlives every job it watches
    std::shared_ptr<WatchedJob> watched;

private:
    void releaseWatch() noexcept {
        if (watched) watch->release(std::exchange(watched, nullptr));
    }
};

// Puts a suspended process into a new job that `watch` watches. The job is
// watched before the process is assigned, or the job's messages about it
// could be lost. With EndsWithStarter, the job ends its processes once its
// last handle closes, which the system does for every handle when this
// process ends, however it ends. The text of the failure when it cannot; the
// launch goes on without the job then.
Result<CoreJob> placeInJob(const std::shared_ptr<const UniqueHandle>& process, DWORD processId, CoreLifetime lifetime,
                           JobExitWatch& watch);

// The launched interpreter as the core manager holds it: ended, asked to
// stop and waited for through its job, or alone when it has none.
std::unique_ptr<CoreProcessHandle> holdCoreProcess(std::shared_ptr<const UniqueHandle> process, DWORD processId,
                                                   CoreJob job);

}  // namespace brimlox
