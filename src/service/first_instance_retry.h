#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"

namespace brimlox {

// How long service start keeps trying to claim the pipe while another
// process holds its name: the previous process of this service still
// ending (a start right after a stop), or a squatter.
inline constexpr std::chrono::milliseconds kFirstInstanceRetryLimit{10000};
// The first pause between tries; each later one is twice the last.
inline constexpr std::chrono::milliseconds kFirstInstanceFirstPause{100};

// What the retry needs of the world around it.
struct FirstInstanceAttempts {
    // Tries to claim the pipe once; logs its own failure.
    std::function<Error()> attempt;
    // Whether a failure is the refusal of a name another process holds.
    std::function<bool(const Error&)> isRefusal;
    // Pauses `duration`; false when the service is stopping meanwhile.
    std::function<bool(std::chrono::milliseconds)> pause;
};

// Tries until an attempt succeeds, fails otherwise than by a refusal, the
// pauses have reached kFirstInstanceRetryLimit, or a pause is cut short by a
// stop. The pauses grow from kFirstInstanceFirstPause, each twice the last,
// and the last is cut to end at the limit. The outcome of the last attempt.
Error claimWithRetries(const FirstInstanceAttempts& attempts);

}  // namespace brimlox
