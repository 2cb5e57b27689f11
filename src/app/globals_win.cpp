// The process-wide objects, in one translation unit so that their order of
// construction is the order written here: the log first, since the manager
// keeps a reference to it.
#include "app/globals_win.h"

#include "base/system_clock.h"
#include "core/core_platform_win.h"

namespace brimlox {

namespace {
// Stateless; it only has to outlive the manager, which it does by being
// constructed before it in this same unit.
SystemClock managerClock;
}  // namespace

ServiceLog serviceLog;
CoreManager coreManager{windowsCorePlatform(), serviceLog, managerClock};

}  // namespace brimlox
