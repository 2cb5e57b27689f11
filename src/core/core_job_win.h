#pragma once

#include <windows.h>

#include <memory>

#include "base/error.h"
#include "base/unique_handle_win.h"
#include "core/core_platform.h"
#include "core/process_launch_win.h"

namespace brimlox {

// Whether the cores end with the process that started them. A service's
// cores do: a service that crashes, or is ended from outside, is restarted by
// the service manager knowing nothing of a core that still holds the TUN
// adapter. A core started from a console (debug mode) outlives it.
enum class CoreLifetime { OutlivesStarter, EndsWithStarter };

// The job that holds the interpreter and everything it starts, and the port
// on which the job reports that its last process has ended.
struct CoreJob {
    UniqueHandle job;
    UniqueHandle port;
};

// Puts a suspended process into a new job whose port reports its emptying.
// The port is associated before the process is assigned, or the job's
// messages about it could be lost. With EndsWithStarter, the job ends its
// processes once its last handle closes, which the system does for every
// handle when this process ends, however it ends. The text of the failure
// when it cannot; the launch goes on without the job then.
Result<CoreJob> placeInJob(HANDLE process, CoreLifetime lifetime);

// The launched interpreter as the core manager holds it: ended, asked to
// stop and waited for through its job, or alone when it has none.
std::unique_ptr<CoreProcessHandle> holdCoreProcess(LaunchedProcess launched, CoreJob job);

}  // namespace brimlox
