#pragma once

#include "base/log_sink.h"
#include "protocol/core_control.h"

namespace brimlox {

// Service mode: opens the event log as the process-wide log, runs the service
// under the Windows service host until it stops, logs the end and closes the
// log. Returns at once, logging nothing, when the event source cannot be opened.
void runService(ServiceLog& serviceLog, CoreControl& core);

// Service mode once its log is open: makes `sink` the process-wide log, runs
// the service under the Windows service host until it stops, logs the end,
// withdraws the sink from `serviceLog` and closes it. runService opens the
// event log and calls this; a test host passes a sink that also keeps a copy.
void runServiceWithLog(ServiceLog& serviceLog, LogSink& sink, CoreControl& core);

}  // namespace brimlox
