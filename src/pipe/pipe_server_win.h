#pragma once

#include <string_view>

#include "base/log_sink.h"
#include "pipe/pipe_server.h"
#include "pipe/pipe_instance_win.h"
#include "protocol/core_control.h"

namespace brimlox {

// runPipeServer with the way instances are made given, so that tests can make
// instance creation fail and see the server recover.
void runPipeServerWith(std::string_view pipePath, LogSink& log, CoreControl& core, PipeInstanceFactory makeInstance);

}  // namespace brimlox
