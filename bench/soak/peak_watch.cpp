// The service's threads and working set, sampled through the load.
#include "load.h"

#include "common/process_probes_win.h"
#include "service_process_win.h"

namespace brimlox::soak {

void watchPeak(Load& load, const ServiceProcess& service) {
    while (!load.over.load()) {
        const long long threads = bench::threadsOf(service.id());
        raiseTo(load.peakThreads, threads);
        // The whole-number quotient of the two durations is the index: with steps of 5 s, a sample
        // 12.3 s into the load goes to index 2.
        const auto step = static_cast<std::size_t>((Clock::now() - load.started) / kTimelineStep);
        // A late sample can skip whole steps; they stay 0, so index and time keep matching.
        if (load.threadTimeline.size() <= step) load.threadTimeline.resize(step + 1, 0);
        load.threadTimeline[step] = std::max(load.threadTimeline[step], threads);
        raiseTo(load.peakWorkingSetKiB, static_cast<long long>(bench::workingSetKiB(service.handle())));
        load.pause(100ms);
    }
}

}  // namespace brimlox::soak
