#pragma once

#include <string>
#include <vector>

#include "core/core_platform.h"

namespace brimlox {

// Decodes text that console programs write to a pipe, in the OEM code page.
const OemTextDecoder& windowsOemDecoder();

// This process's environment, one "NAME=value" entry each, in UTF-8.
std::vector<std::string> currentEnvironment();

}  // namespace brimlox
