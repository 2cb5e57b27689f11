/*
 * Sorts its own copy of the samples and reads the figures off by position.
 */
#include "common/spread.h"

#include <algorithm>

namespace brimlox::bench {

Spread spreadOf(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    const std::size_t count = samples.size();
    const std::size_t middle = count / 2;
    const double median = count % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
    // With 200 samples the p99 index is 198, the second largest.
    return {count, samples.front(), median, samples[std::min(count - 1, count * 99 / 100)], samples.back()};
}

}  // namespace brimlox::bench
