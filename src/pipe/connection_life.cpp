#include "pipe/connection_life.h"

#include <cstdio>
#include <cstdlib>

namespace brimlox {

void turnUsedAfterHandOff() noexcept {
    std::fputs("a connection was reached through a turn that had been handed on\n", stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace brimlox
