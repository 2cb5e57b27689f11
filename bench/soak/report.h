#pragma once

// What a round showed, printed with a verdict for every target; the targets
// missed are collected by name, so that the soak can end saying which.
#include <string>
#include <vector>

#include "common/verdicts.h"
#include "load.h"

namespace brimlox::soak {

// The service's process as seen from outside at one moment.
struct Snapshot {
    int threads = 0;
    double workingSetKiB = 0;
};

struct Baseline {
    Snapshot idle;
    double keptPerThreadKiB = 0;
};

// What was measured after a round's load had gone.
struct Aftermath {
    double loadSeconds = 0;
    std::string finalStop;
    std::size_t leftoverCores = 0;
    Snapshot settled;
    double settledSeconds = 0;
    bool answering = false;
};

// Targets by name as they are missed, each counted once per round.
using bench::Verdicts;

void reportRound(int round, const Load& load, const Aftermath& after, const Baseline& baseline, Verdicts& verdicts);

}  // namespace brimlox::soak
