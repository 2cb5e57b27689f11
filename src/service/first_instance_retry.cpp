#include "service/first_instance_retry.h"

#include <algorithm>

namespace brimlox {

Error claimWithRetries(const FirstInstanceAttempts& attempts) {
    std::chrono::milliseconds paused{0};
    std::chrono::milliseconds next = kFirstInstanceFirstPause;
    for (;;) {
        Error outcome = attempts.attempt();
        if (outcome.ok() || !attempts.isRefusal(outcome) || paused >= kFirstInstanceRetryLimit) return outcome;
        const std::chrono::milliseconds pause = std::min(next, kFirstInstanceRetryLimit - paused);
        if (!attempts.pause(pause)) return outcome;
        paused += pause;
        next *= 2;
    }
}

}  // namespace brimlox
