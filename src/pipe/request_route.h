#pragma once

#include <cstdint>
#include <string_view>

namespace brimlox {

// Where a complete request line is answered. Lines that reach the core
// manager wait on the one command thread, since the manager serialises them
// anyway and a stop can take seconds; everything else (get_version and every
// refusal) is answered at once on the thread that read the line.
enum class RequestRoute { Immediate, CoreCommand };

// Decides the route the same way the line will be judged when answered: only
// a request that decodes, is fresh by nowSeconds and names a command that
// calls the core goes to the command thread.
RequestRoute routeOf(std::string_view line, std::int64_t nowSeconds);

}  // namespace brimlox
