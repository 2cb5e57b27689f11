#pragma once

#include <string_view>
#include <vector>
#include <string>

#include "core/core_platform.h"

namespace brimlox {

// Runs a program of the system directory with the given arguments and no
// input, and collects what it writes to either stream, in the order written,
// with its exit code.
ToolRun runSystemTool(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace brimlox
