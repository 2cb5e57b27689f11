#pragma once

// The load of one round: its parts, the state they share, and the tasks
// that drive each part (one file each).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "client/pipe_client_win.h"
#include "soak_common.h"
#include "tally.h"

namespace brimlox::soak {

class ServiceProcess;
class Scene;

// The parts of the load a run drives, and the wave of expiries after the
// rounds; all by default. Leaving parts out shows which of them a figure
// comes from.
class Parts {
public:
    static constexpr const char* kNames = "idle|hammer|non-readers|trickle|bursts|cores|expiry";

    bool has(const std::string& name) const { return std::find(left_.begin(), left_.end(), name) == left_.end(); }
    // False for a name that is no part.
    bool leaveOut(const std::wstring& name) {
        const std::string narrow(name.begin(), name.end());
        if (("|" + std::string(kNames) + "|").find("|" + narrow + "|") == std::string::npos) return false;
        left_.push_back(narrow);
        return true;
    }
    const std::vector<std::string>& leftOut() const { return left_; }

private:
    std::vector<std::string> left_;
};

struct Load {
    std::string pipe = std::string(kPipeName);
    Clock::time_point started = Clock::now();
    Clock::time_point idleDropAt;
    std::atomic<bool> over{false};
    Answers answers;
    CoreCommands coreCommands;

    // Idle connections: how many to hold.
    int idleWanted = kDefaultIdleConnections;
    std::atomic<int> idleOpened{0};
    std::atomic<Clock::time_point> idleAllOpenAt{Clock::time_point::max()};
    // Clients that never read: connections the service closed.
    std::atomic<int> nonReaderClosures{0};
    std::mutex nonReaderMutex;
    std::vector<HANDLE> nonReaderHandles;  // guarded by nonReaderMutex
    // The client writing a byte a second: how long each connection lasted.
    std::atomic<int> tricklerClosures{0};
    std::atomic<long long> tricklerShortestMs{0};
    std::atomic<long long> tricklerLongestMs{0};
    // Bursts.
    std::atomic<int> bursts{0};
    std::atomic<int> burstBusy{0};
    std::string busyPerBurst;  // written by the one burst task only
    std::atomic<int> burstOtherFailures{0};
    // Core cycles.
    std::mutex cyclesMutex;
    std::map<std::string, std::map<std::string, int>> cycles;  // kind -> what happened -> count; guarded
    std::atomic<long long> longestStopMs{0};
    std::atomic<long long> mostCoresAfterAStop{0};
    // The service's peak.
    std::atomic<long long> peakThreads{0};
    std::atomic<long long> peakWorkingSetKiB{0};
    // The most threads seen in each kTimelineStep of the load; the peak
    // watcher's own.
    std::vector<long long> threadTimeline;

    void pause(std::chrono::milliseconds length) const {
        const auto until = Clock::now() + length;
        while (!over.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
    }
    void count(const std::string& kind, const std::string& what) {
        std::lock_guard lock(cyclesMutex);
        ++cycles[kind][what];
    }
};

std::optional<PipeClient> connectFor(Load& load, std::chrono::milliseconds patience = 30s);

// The load's tasks, each run on a thread of its own until load.over.
void hammer(Load& load, int index);
void holdIdle(Load& load, int share);
void neverRead(Load& load);
void trickle(Load& load);
void bursts(Load& load);
void cycleCores(Load& load, const Scene& scene);
void watchPeak(Load& load, const ServiceProcess& service);

}  // namespace brimlox::soak
