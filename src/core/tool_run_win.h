#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_platform.h"

namespace brimlox {

// Runs a program of the system directory with the given arguments and no
// input, and collects what it writes to either stream, in the order written,
// with its exit code. A program still running after `timeLimit` is ended,
// and the run is marked timedOut with what it had written by then.
ToolRun runSystemTool(std::string_view program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeLimit);

}  // namespace brimlox
