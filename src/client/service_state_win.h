#pragma once

#include "client/status_report.h"

namespace brimlox {

// What the service manager says of the installed service: its state and
// process, "not_installed", or "unknown" with the reason it could not be
// asked. Every user may ask.
ServiceState queryServiceState();

}  // namespace brimlox
