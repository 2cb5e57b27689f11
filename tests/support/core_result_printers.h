#pragma once

#include <ostream>

#include "protocol/records.h"

namespace brimlox {

// A record in a failed comparison reads as the client would see it.
inline void PrintTo(const ClashStatus& status, std::ostream* out) { *out << encodeClashStatus(status).text(); }
inline void PrintTo(StopOutcome outcome, std::ostream* out) { *out << encodeStopOutcome(outcome).text(); }

}  // namespace brimlox
