#include "protocol/freshness.h"

#include <limits>

namespace brimlox {

bool isTimestampFresh(std::int64_t timestamp, std::int64_t nowSeconds) noexcept {
    using Limits = std::numeric_limits<std::int64_t>;
    constexpr std::int64_t maxAge = kRequestMaxAge.count();
    constexpr std::int64_t maxLead = kRequestMaxLead.count();
    // Each bound is tested only where it lies inside the range; a bound that
    // would fall outside it lets every timestamp on that side through.
    const bool notTooOld = nowSeconds < Limits::min() + maxAge || timestamp >= nowSeconds - maxAge;
    const bool notTooNew = nowSeconds > Limits::max() - maxLead || timestamp <= nowSeconds + maxLead;
    return notTooOld && notTooNew;
}

}  // namespace brimlox
