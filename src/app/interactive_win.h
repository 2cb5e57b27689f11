#pragma once

#include "base/error.h"

namespace brimlox {

// Whether the process runs interactively, from its token's groups: the first
// of Interactive (S-1-5-4) and Service (S-1-5-6) in the token's order decides,
// and neither means not interactive.
Result<bool> runningInteractively();

// Whether this process's parent is the system's service manager
// (services.exe in the system directory): the service manager's launch of
// the registered executable. Under Wine every token holds the Interactive
// group, the service's too, so the token alone cannot tell.
bool startedByServiceManager();

}  // namespace brimlox
