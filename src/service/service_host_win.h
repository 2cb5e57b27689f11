#pragma once

#include <string_view>

#include "base/error.h"
#include "service/service_session.h"

namespace brimlox {

// The service's own logic, run from its start to its stop.
using ServiceLogic = ServiceSession::Logic;

// Runs the service `name` in this process under the Windows service host:
// holds the calling thread until the service has stopped, then returns
// success; returns the dispatcher's error at once when the service manager
// did not start this process. `logic` runs on the thread the dispatcher
// starts for the service; the start arguments the service manager passes are
// not used.
// Only one host can run in a process at a time.
Error runServiceHost(std::string_view name, ServiceLogic logic);

}  // namespace brimlox
