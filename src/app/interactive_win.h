#pragma once

#include "base/error.h"

namespace brimlox {

// Whether the process runs interactively, from its token's groups: the first
// of Interactive (S-1-5-4) and Service (S-1-5-6) in the token's order decides,
// and neither means not interactive.
Result<bool> runningInteractively();

}  // namespace brimlox
