#pragma once

// Where the benchmarks find the test core, the stand-in core the tests use.
#include <string>

namespace brimlox::bench {

// The test core's executable as this program sees it (under Wine, on the Z:
// drive). Benchmarks copy it under an image name of their own, so that their
// leftovers are found by a name nobody else uses.
std::string testCorePath();

}  // namespace brimlox::bench
