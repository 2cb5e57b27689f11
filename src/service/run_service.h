#pragma once

#include "base/log_sink.h"
#include "protocol/core_control.h"

namespace brimlox {

// Service mode: opens the event log as the process-wide log, runs the service
// under the Windows service host until it stops, logs the end and closes the
// log. Returns at once, logging nothing, when the event source cannot be opened.
void runService(ServiceLog& serviceLog, CoreControl& core);

}  // namespace brimlox
