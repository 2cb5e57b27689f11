#pragma once

// The wave of expiries: a crowd of connections that never send a line,
// opened as fast as the service takes them, so that the service's line
// deadline passes for all of them within a few seconds of each other, while
// a few busy clients ask get_version without pause. The busy clients' round
// trips while the service closes the crowd show whether acting on that many
// passed deadlines holds everyone else up.
#include <string>

#include "common/spread.h"
#include "common/verdicts.h"

namespace brimlox::soak {

// What the wave showed. Times are seconds from the crowd's first open; round
// trips are in milliseconds.
struct ExpiryWave {
    int wanted = 0;
    int opened = 0;
    double openedWithin = 0;  // the last open
    int closedByService = 0;  // the service ended them: a read saw the pipe broken
    int endedOtherwise = 0;   // data arrived, or the read failed some other way
    double firstClosed = 0;
    double lastClosed = 0;
    double windowFrom = 0;        // the busy clients' round trips of the expiry are those sent from here
    double windowTo = 0;          // to here: the last closure, or when the soak gave up waiting
    bench::Spread whileHeld;      // sent with the whole crowd open, before its first deadline
    bench::Spread whileExpiring;  // sent in the window
    std::string openFailure;      // why the crowd fell short, if it did
    long long busyFailures = 0;   // requests failed, or answered wrongly, at any time of the wave
    std::string firstFailure;
};

ExpiryWave runExpiryWave(int crowd);
void reportExpiryWave(const ExpiryWave& wave, bench::Verdicts& verdicts);

}  // namespace brimlox::soak
