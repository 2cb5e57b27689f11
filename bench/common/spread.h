#pragma once

// How a benchmark's samples spread: the one median and percentile every
// benchmark prints, so that the same figure means the same thing in each.
#include <cstddef>
#include <vector>

namespace brimlox::bench {

struct Spread {
    std::size_t count = 0;
    double best = 0;
    // The middle sample, or the mean of the two middle ones for an even count.
    double median = 0;
    // The sample at 99% of the sorted samples' length (the worst of fewer
    // than 100).
    double p99 = 0;
    double worst = 0;
};

// All zero for no samples.
Spread spreadOf(std::vector<double> samples);

}  // namespace brimlox::bench
