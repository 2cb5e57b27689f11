#pragma once

#include <string_view>

#include "base/log_sink.h"
#include "pipe/pipe_instance_win.h"
#include "protocol/core_control.h"

namespace brimlox {

// Creates the named pipe and serves clients for the rest of the process's
// life, one detached task per connection. Returns only when the first pipe
// instance cannot be created (after logging that as an Error line).
void runPipeServer(std::string_view pipePath, LogSink& log, CoreControl& core);

// runPipeServer with the way instances are made given, so that tests can make
// instance creation fail and see the server recover.
void runPipeServerWith(std::string_view pipePath, LogSink& log, CoreControl& core, PipeInstanceFactory makeInstance);

}  // namespace brimlox
