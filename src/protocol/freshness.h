#pragma once

#include <chrono>
#include <cstdint>

namespace brimlox {

// How far a request's timestamp may lag behind or run ahead of the service's
// wall clock. The window is lopsided on purpose: replaying an old request is
// the risk, a client clock slightly ahead is common and harmless.
inline constexpr std::chrono::seconds kRequestMaxAge{30};
inline constexpr std::chrono::seconds kRequestMaxLead{5};

// True when now - kRequestMaxAge <= timestamp <= now + kRequestMaxLead,
// computed exactly over the whole signed 64-bit range of both values.
bool isTimestampFresh(std::int64_t timestamp, std::int64_t nowSeconds) noexcept;

}  // namespace brimlox
