#pragma once

#include "base/error.h"

namespace brimlox {

// The four command-line actions on the installed service. Each prints nothing
// on success (the entry prints the outcome) and returns the failure otherwise.
Error installService();
Error uninstallService();
Error startService();
Error stopService();

}  // namespace brimlox
