#pragma once

#include <chrono>
#include <thread>

namespace brimlox::testsupport {

// Polls `condition` until it holds or `timeout` has passed; returns whether it
// held. Tests wait for the state they need to see, never for a fixed time:
// a loaded machine then costs time, not a failure.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace brimlox::testsupport
