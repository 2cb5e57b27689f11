#pragma once

#include <cstdint>
#include <string>

namespace brimlox {

// "exit status N" in decimal, or "exit status 0x..." in lower-case hex for
// codes of 65536 and more.
std::string exitStatusText(std::uint32_t exitCode);

}  // namespace brimlox
