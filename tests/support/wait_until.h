#pragma once

#include <chrono>
#include <thread>

namespace brimlox::testsupport {

// The bound for a wait on something that only has to happen eventually (a
// log line, an answer, a process's end), as opposed to a check of when it
// happens. With every core busy running other tests, Wine has been seen to
// take several seconds for what takes milliseconds alone: this is generous
// enough for that and still well inside a test's own time-out.
inline constexpr std::chrono::seconds kEventually{30};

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
