#pragma once

#include "base/log_sink.h"
#include "core/core_manager.h"

namespace brimlox {

// The two process-wide objects. serviceLog is empty until service mode or
// debug mode installs its sink, before any concurrent task starts.
// coreManager is in its zero state from program start and never replaced.
// Everything below the entry receives them as parameters.
extern ServiceLog serviceLog;
extern CoreManager coreManager;

}  // namespace brimlox
