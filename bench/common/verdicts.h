#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace brimlox::bench {

// The targets a benchmark missed, by name, so that it can end saying which.
class Verdicts {
public:
    // Prints nothing; returns "met" or "MISSED" for the caller's line.
    const char* check(bool met, std::string target) {
        if (!met) missed_.push_back(std::move(target));
        return met ? "met" : "MISSED";
    }
    const std::vector<std::string>& missed() const noexcept { return missed_; }

    // Names every missed target on a line of its own; the benchmark's exit
    // status, 1 when any was missed.
    int finish() const {
        for (const std::string& target : missed_) std::printf("MISSED: %s\n", target.c_str());
        return missed_.empty() ? 0 : 1;
    }

private:
    std::vector<std::string> missed_;
};

}  // namespace brimlox::bench
